// The fast window of the host bus against the routed path: the same driver
// work, once with every access routed through the region table and once
// through the fast window, must reach the model with the same accesses in the
// same order (offset, width, direction, value, as a digest), leave the same
// flash, lock bits and operation counts, give the drivers the same answers
// and print the same.
#include "flashdrv/chip.h"
#include "flashdrv/flash16.h"
#include "flashdrv/flash32.h"
#include "platform/console.h"
#include "sim/bus_router.h"
#include "sim/clock.h"
#include "sim/flash_bank.h"
#include "tests/flashdrv/flash_board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using flashdrv_test::chip;
using flashdrv_test::kib;
using flashdrv_test::pattern;

// The bench's board with its trace stopped, so that the fast window may take
// it, and a digest of the accesses that reach the model instead.
class digest_board {
  public:
    digest_board(int chips, const sim::chip_config& low, const sim::chip_config& high)
        : board_(chips == 2 ? flashdrv_test::flash_board(low, high)
                            : flashdrv_test::flash_board(low)) {
        board_.stop_trace();
        board_.bank().set_digest(&digest_);
    }

    flash_ptr at(std::uint32_t offset) const { return board_.at(offset); }
    sim::flash_bank& bank() { return board_.bank(); }
    const sim::access_digest& digest() const { return digest_; }
    std::vector<std::uint8_t> flash() const {
        return {board_.base(), board_.base() + board_.size()};
    }

  private:
    flashdrv_test::flash_board board_;
    sim::access_digest digest_;
};

// What a run leaves to compare.
struct outcome {
    std::uint64_t digest = 0;
    std::uint64_t accesses = 0;
    std::vector<std::int64_t> answers; // the drivers' return values and reads
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> locks;
    std::vector<std::uint64_t> operations; // each chip's counts, as timing.txt takes them
    std::string printed;
    std::uint64_t cut_accesses = 0; // counted towards an armed power cut
    bool fast_window_used = false;
};

// The work of a scenario: the attached driver, the board, and where the
// answers go.
using work = std::function<void(chip_desc&, digest_board&, std::vector<std::int64_t>&)>;

struct scenario {
    const char* name;
    int chips;
    sim::chip_config config; // both chips of a pair, but for `high`
    std::function<void(sim::chip_config& low, sim::chip_config& high)> faults;
    work steps;
};

sim::chip_config small(std::uint16_t device_code) {
    return chip(device_code, 1024 * kib);
}

// Reads through the accessors, as the identify and dump code does: every
// width the bus has, at even and odd units.
void read_range(digest_board& b, int chips, std::uint32_t from, std::uint32_t length,
                std::vector<std::int64_t>& answers) {
    std::uint64_t sum = 0;
    for (std::uint32_t at = from; at < from + length; at += chips == 2 ? 4 : 2) {
        sum = sum * 31 + (chips == 2 ? bus_read32(b.at(at)) : bus_read16(b.at(at)));
    }
    sum = sum * 31 + bus_read16(b.at(from + 2));
    answers.push_back(static_cast<std::int64_t>(sum));
}

void write_lengths(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    // Odd lengths at places between buffers, a buffer's end and a block's end
    // crossed; and one destination between two bus units, which the driver
    // refuses.
    const std::uint32_t block = d.sector_size;
    answers.push_back(d.ops.erase_range(b.at(0), b.at(3 * block - 1)));
    const std::uint32_t lengths[] = {1, 3, 37, 64, 65, 0x1001, block + 5};
    std::uint32_t at = 12;
    std::uint8_t seed = 1;
    for (const std::uint32_t length : lengths) {
        const std::vector<std::uint8_t> data = pattern(length, seed++);
        answers.push_back(d.ops.write_buffer(data.data(), b.at(at), length));
        at = (at + length + 7) / 4 * 4;
    }
    const std::vector<std::uint8_t> data = pattern(8, 40);
    answers.push_back(d.ops.write_buffer(data.data(), b.at(at + 1), 8));
}

void erase_and_dump(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    const std::uint32_t block = d.sector_size;
    const std::vector<std::uint8_t> data = pattern(std::size_t{2} * block, 9);
    answers.push_back(d.ops.write_buffer(data.data(), b.at(block), 2 * block));
    read_range(b, b.bank().chips(), block - 64, 256, answers);
    answers.push_back(d.ops.erase_block(b.at(2 * block)));
    answers.push_back(d.ops.erase_range(b.at(block / 2), b.at(block + 1)));
    read_range(b, b.bank().chips(), 0, 3 * block, answers);
    answers.push_back(static_cast<std::int64_t>(d.ops.read_status()));
}

void single_programs(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    answers.push_back(d.ops.erase_block(b.at(0)));
    answers.push_back(d.ops.program_unit(b.at(6), 0x1234));
    answers.push_back(d.ops.program_word(b.at(8), 0xA5A5C3C3));
    answers.push_back(d.ops.program_word(b.at(8), 0x0F0F0F0F)); // clears more bits
    answers.push_back(static_cast<std::int64_t>(d.ops.read_status()));
    answers.push_back(static_cast<std::int64_t>(d.ops.identify(b.at(0))));
    answers.push_back(d.ops.read_aux_id(b.at(0)));
    answers.push_back(static_cast<std::int64_t>(d.ops.set_read_config(1)));
    read_range(b, b.bank().chips(), 0, 64, answers);
}

void everything(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    write_lengths(d, b, answers);
    erase_and_dump(d, b, answers);
    single_programs(d, b, answers);
}

// One write of the bus width: 32 bits on a pair, 16 on a single chip.
void write_unit(digest_board& b, std::uint32_t at, std::uint32_t value) {
    if (b.bank().chips() == 2) {
        bus_write32(b.at(at), value);
    } else {
        bus_write16(b.at(at), static_cast<std::uint16_t>(value));
    }
}

// Write-to-buffer sequences on the bus itself, as no driver sends them: the
// data of one broken off by a unit outside its region (a sequence error at
// the confirm), then a short one that programs.
void broken_buffer(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    const bool pair = b.bank().chips() == 2;
    const std::uint32_t unit = pair ? 4 : 2;
    const auto write = [&](std::uint32_t at, std::uint32_t value) { write_unit(b, at, value); };
    const auto command = [&](std::uint32_t at, std::uint32_t code) {
        write(at, pair ? code << 16 | code : code);
    };
    const auto status = [&](std::uint32_t at) {
        answers.push_back(pair ? bus_read32(b.at(at)) : bus_read16(b.at(at)));
    };
    answers.push_back(d.ops.erase_block(b.at(0)));
    const std::uint32_t region = 0x40 * unit;
    command(region, 0xE8);
    status(region);
    command(region, 15);
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t at = i == 5 ? region + 0x100 * unit : region + i * unit;
        write(at, 0x12345678 + i * 0x01010101);
    }
    command(region, 0xD0);
    status(region);
    command(region, 0x50);
    command(region, 0xE8);
    command(region, 3);
    for (std::uint32_t i = 0; i < 4; ++i) {
        write(region + i * unit, 0xA5C3F00F - i);
    }
    command(region, 0xD0);
    status(region);
    command(region, 0xFF);
    read_range(b, b.bank().chips(), region - 16, 128, answers);
}

// Commands that only choose a read mode or clear the status, each followed by
// reads: to idle chips, with different bytes for the two chips of a pair, of
// half the width of a pair's bus or twice a chip's, in the middle of a
// buffer request and while a program waits for its data.
void mode_commands(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    const bool pair = b.bank().chips() == 2;
    const auto wide = [&](std::uint32_t at, std::uint32_t value) {
        bus_write32(b.at(at), value);
        answers.push_back(bus_read32(b.at(at)));
        answers.push_back(bus_read16(b.at(at + 2)));
    };
    const auto narrow = [&](std::uint32_t at, std::uint16_t value) {
        bus_write16(b.at(at), value);
        answers.push_back(bus_read32(b.at(at & ~3u)));
    };
    answers.push_back(d.ops.erase_block(b.at(0)));
    for (const std::uint32_t code : {0x70u, 0x90u, 0x98u, 0x50u, 0xFFu, 0x1270u}) {
        wide(0x40, pair ? code << 16 | code : code);
    }
    wide(0x40, 0x00FF0070);
    wide(0x40, 0x00700090);
    narrow(0x42, 0x70);
    narrow(0x40, 0x90);
    narrow(0x40, 0xFF);
    narrow(0x42, 0xFF);
    // A buffer request, then a mode command: a sequence is open.
    wide(0x80, pair ? 0x00E800E8 : 0xE8);
    wide(0x80, pair ? 0x00FF00FF : 0xFF);
    // A word program waiting for its data takes the command as its data.
    wide(0xC0, pair ? 0x00400040 : 0x40);
    wide(0xC0, pair ? 0x00700070 : 0x70);
    wide(0xC0, pair ? 0x00FF00FF : 0xFF);
    read_range(b, b.bank().chips(), 0, 256, answers);
}

// Write-to-buffer sequences whose writes differ between the two chips of a
// pair (a request to one chip only, counts that differ, a confirm to one
// chip only), then one that both take alike; on a single chip the same
// writes reach its one chip.
void split_buffer(chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
    const bool pair = b.bank().chips() == 2;
    const std::uint32_t unit = pair ? 4 : 2;
    const auto write = [&](std::uint32_t at, std::uint32_t value) { write_unit(b, at, value); };
    const auto status = [&](std::uint32_t at) {
        answers.push_back(pair ? bus_read32(b.at(at)) : bus_read16(b.at(at)));
    };
    const auto program = [&](std::uint32_t region, std::uint32_t request, std::uint32_t count,
                             std::uint32_t units, std::uint32_t confirm) {
        write(region, request);
        status(region);
        write(region, count);
        for (std::uint32_t i = 0; i < units; ++i) {
            write(region + i * unit, 0x0F1E2D3C ^ (i * 0x11111111) ^ region);
            status(region + 4 * unit);
        }
        write(region, confirm);
        status(region);
        write(region, 0x00500050);
        write(region, 0x00FF00FF);
    };
    answers.push_back(d.ops.erase_block(b.at(0)));
    program(0x20 * unit, 0x00FF00E8, 0x000F000F, 16, 0x00D000D0);
    program(0x40 * unit, 0x00E800E8, 0x0007000F, 16, 0x00D000D0);
    program(0x60 * unit, 0x00E800E8, 0x00030003, 4, 0x00FF00D0);
    program(0x80 * unit, 0x00E800E8, 0x00000000, 1, 0x00D000D0);
    program(0xA0 * unit, 0x00E800E8, 0x00070007, 8, 0x00D000D0);
    read_range(b, b.bank().chips(), 0, 0xC0 * unit, answers);
}

// A cut armed far beyond the run: every access takes the routed path and is
// counted, the same on both paths.
work with_power_cut_armed(const work& steps) {
    return [steps](chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
        b.bank().arm_power_cut(std::uint64_t{1} << 40, 7);
        steps(d, b, answers);
    };
}

// Erased blocks, then block 1 locked in the given chips: the buffer programs
// that reach it are refused (the write does not unlock).
work locked_block(const std::vector<int>& chips) {
    return [chips](chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
        const std::uint32_t block = d.sector_size;
        answers.push_back(d.ops.erase_range(b.at(0), b.at(3 * block - 1)));
        std::vector<std::uint8_t> bits = b.bank().lock_bits();
        for (const int k : chips) {
            bits[b.bank().lock_index(k, block / b.bank().chips())] = 1;
        }
        b.bank().set_lock_bits(bits);
        const std::vector<std::uint8_t> data = pattern(std::size_t{2} * block, 5);
        answers.push_back(d.ops.write_buffer(data.data(), b.at(block - 64), block));
        answers.push_back(static_cast<std::int64_t>(d.ops.read_status()));
        answers.push_back(d.ops.write_buffer(data.data(), b.at(2 * block), 256));
        read_range(b, b.bank().chips(), block - 256, 1024, answers);
        read_range(b, b.bank().chips(), 2 * block, 512, answers);
    };
}

// The parts' times on the board's clock, with or without a wait for the
// buffer after its request.
void timed(sim::chip_config& c, std::uint64_t buffer_request) {
    c.times = {200'000, 50'000, 20'000, 2'000, 100'000, 10'000, buffer_request};
}

const auto no_faults = [](sim::chip_config&, sim::chip_config&) {};

std::vector<scenario> scenarios() {
    const std::uint32_t j3_block = 128 * kib;
    return {
        {"J3 chip", 1, small(0x0018), no_faults, everything},
        {"J3 pair", 2, small(0x0018), no_faults, everything},
        {"P30 chip, parameter blocks, locked at power-on", 1, small(0x8820), no_faults, everything},
        {"P30 pair", 2, small(0x881C), no_faults, everything},
        {"C3 top boot chip, no write buffer", 1, small(0x88C4), no_faults, everything},
        {"S3 chip, 64 KB blocks", 1, small(0x00D4), no_faults, everything},
        {"J3 pair, busy for 3 polls", 2, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config& hi) { lo.busy_polls = hi.busy_polls = 3; },
         everything},
        {"J3 chip, busy for 2 polls", 1, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config&) { lo.busy_polls = 2; }, everything},
        {"J3 pair, high chip never ready", 2, small(0x0018),
         [](sim::chip_config&, sim::chip_config& hi) { hi.never_ready = true; },
         [](chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
             const std::vector<std::uint8_t> data = pattern(64, 3);
             answers.push_back(d.ops.write_buffer(data.data(), b.at(0x40000), 64));
             answers.push_back(static_cast<std::int64_t>(d.ops.read_status()));
         }},
        {"J3 chip, never ready", 1, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config&) { lo.never_ready = true; },
         [](chip_desc& d, digest_board& b, std::vector<std::int64_t>& answers) {
             answers.push_back(d.ops.erase_block(b.at(0x20000)));
         }},
        {"J3 pair, an erase fails in the low chip", 2, small(0x0018),
         [=](sim::chip_config& lo, sim::chip_config&) { lo.erase_fails = {j3_block}; }, everything},
        {"J3 chip, a program fails", 1, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config&) { lo.program_fails = {0}; }, everything},
        {"P30 pair, high chip's voltage low", 2, small(0x8821),
         [](sim::chip_config&, sim::chip_config& hi) { hi.vpp_low = true; }, everything},
        {"J3 pair, a buffer's data broken off", 2, small(0x0018), no_faults, broken_buffer},
        {"J3 chip, a buffer's data broken off", 1, small(0x0018), no_faults, broken_buffer},
        {"J3 pair, mode commands", 2, small(0x0018), no_faults, mode_commands},
        {"J3 chip, mode commands", 1, small(0x0018), no_faults, mode_commands},
        {"P30 pair, mode commands", 2, small(0x881C), no_faults, mode_commands},
        {"J3 pair, every block locked", 2, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config& hi) {
             lo.locks = hi.locks = sim::lock_model::power_on_locked;
         },
         everything},
        {"J3 pair, writes that differ between the chips", 2, small(0x0018), no_faults,
         split_buffer},
        {"J3 chip, the same writes", 1, small(0x0018), no_faults, split_buffer},
        {"C3 chip, the same writes to a part without a buffer", 1, small(0x88C4), no_faults,
         split_buffer},
        {"J3 pair, the high chip's buffer smaller", 2, small(0x0018),
         [](sim::chip_config&, sim::chip_config& hi) { hi.buffer_code = 4; }, everything},
        {"J3 pair, the high chip busy for 2 polls", 2, small(0x0018),
         [](sim::chip_config&, sim::chip_config& hi) { hi.busy_polls = 2; }, everything},
        {"J3 pair, a block of the high chip locked", 2, small(0x0018), no_faults,
         locked_block({1})},
        {"J3 pair, a block locked in both chips", 2, small(0x0018), no_faults,
         locked_block({0, 1})},
        {"J3 chip, a block locked", 1, small(0x0018), no_faults, locked_block({0})},
        {"J3 pair, the parts' times", 2, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config& hi) {
             timed(lo, 1'000);
             timed(hi, 1'000);
         },
         everything},
        {"J3 chip, the parts' times, the buffer at once", 1, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config&) { timed(lo, 0); }, everything},
        {"J3 pair, the parts' times, the buffer at once", 2, small(0x0018),
         [](sim::chip_config& lo, sim::chip_config& hi) {
             timed(lo, 0);
             timed(hi, 0);
         },
         everything},
        {"J3 pair, a power cut armed", 2, small(0x0018), no_faults,
         with_power_cut_armed(everything)},
        {"J3 chip, a power cut armed", 1, small(0x0018), no_faults,
         with_power_cut_armed(everything)},
    };
}

void drivers_power_on() {
    flash16_power_on();
    flash32_power_on();
    console_power_on();
    verbosity = 0;
}

outcome run(const scenario& s, bool fast) {
    drivers_power_on();
    sim::bus_set_fast_path(fast);
    sim::clock_power_on();
    sim::chip_config low = s.config;
    sim::chip_config high = s.config;
    s.faults(low, high);
    outcome out;
    {
        digest_board b(s.chips, low, high);
        ::testing::internal::CaptureStdout();
        chip_desc* d = s.chips == 2 ? attach_flash32(b.at(0)) : attach_flash16(b.at(0));
        if (d != nullptr) {
            s.steps(*d, b, out.answers);
        }
        out.printed = ::testing::internal::GetCapturedStdout();
        out.answers.push_back(d != nullptr ? 1 : 0);
        out.digest = b.digest().value;
        out.accesses = b.digest().count;
        out.flash = b.flash();
        out.locks = b.bank().lock_bits();
        for (int k = 0; k < s.chips; ++k) {
            const sim::op_counters n = b.bank().chip_counters(k);
            out.operations.insert(out.operations.end(),
                                  {n.block_erases, n.buffer_programs, n.buffer_units,
                                   n.word_programs, n.unlocks, n.lock_sets});
        }
        out.cut_accesses = b.bank().power_cut_accesses();
        out.fast_window_used = sim::bus_fast_window_bound();
    }
    sim::bus_set_fast_path(true);
    drivers_power_on();
    return out;
}

TEST(FastWindow, ReachesTheModelAsTheRoutedPathDoes) {
    for (const scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        const outcome routed = run(s, false);
        const outcome fast = run(s, true);
        EXPECT_FALSE(routed.fast_window_used);
        EXPECT_TRUE(fast.fast_window_used);
        EXPECT_GT(routed.accesses, 20u);
        EXPECT_EQ(fast.accesses, routed.accesses);
        EXPECT_EQ(fast.digest, routed.digest);
        EXPECT_EQ(fast.answers, routed.answers);
        EXPECT_TRUE(fast.flash == routed.flash);
        EXPECT_EQ(fast.locks, routed.locks);
        EXPECT_EQ(fast.operations, routed.operations);
        EXPECT_EQ(fast.printed, routed.printed);
        EXPECT_EQ(fast.cut_accesses, routed.cut_accesses);
    }
}

// A trace takes a bank off the fast window, so that every read is recorded;
// without it the window comes back.
TEST(FastWindow, TracedBankTakesTheRoutedPath) {
    drivers_power_on();
    digest_board b(2, small(0x0018), small(0x0018));
    (void)bus_read32(b.at(0x100));
    EXPECT_TRUE(sim::bus_fast_window_bound());
    std::vector<sim::bus_access> trace;
    b.bank().set_trace(&trace);
    EXPECT_FALSE(sim::bus_fast_window_bound());
    (void)bus_read32(b.at(0x100));
    EXPECT_FALSE(sim::bus_fast_window_bound());
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].offset, 0x100u);
    b.bank().set_trace(nullptr);
    (void)bus_read32(b.at(0x100));
    EXPECT_TRUE(sim::bus_fast_window_bound());
}

} // namespace
