// The time limits of the status polls, on both bus widths: no poll gives up
// before the part's maximum time for its operation with the margin has
// passed on the simulated clock, and a chip that never gets ready is given up
// by the later of the end of the poll's count and four times that maximum.
// The waits spin no steps (the simulated clock still moves by their units),
// so that polls over many simulated seconds take little wall time.
#include "flashdrv/flash16.h"
#include "flashdrv/flash32.h"
#include "sim/bus_router.h"
#include "sim/clock.h"
#include "tests/flashdrv/flash_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace flashdrv_test {
namespace {

constexpr std::uint64_t us = 1000; // ns
constexpr std::uint64_t ms = 1000 * us;
constexpr std::uint64_t s = 1000 * ms;

// The operations whose status the drivers poll, and the command write that
// starts each on the chip.
enum class op { lock_clear, main_erase, parameter_erase, word_program, buffer_program, request };

// The flash as the driver sees it, with a chip that shows busy, after the
// write that starts the operation `held`, until the simulated clock reaches
// its end: every status read until then has the ready bits cleared. The
// chips themselves finish at once; only the first such operation is held.
// Not for the buffer request: the model grants it at once and takes the
// driver's repeated request for the count.
class timed_flash final : public sim::bus_device {
  public:
    timed_flash(sim::flash_bank& bank, std::uint32_t ready_bits)
        : bank_(bank), ready_bits_(ready_bits) {}

    void hold(op held, std::uint64_t ns) {
        held_ = held;
        hold_ns_ = ns;
        waiting_ = true;
    }

    std::uint32_t bus_read(std::uint32_t offset, int width) override {
        const std::uint32_t value = bank_.bus_read(offset, width);
        return holding_ && sim::clock_now_ns() < until_ns_ ? value & ~ready_bits_ : value;
    }
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override {
        bank_.bus_write(offset, width, value);
        const std::uint32_t cmd = value & 0xFF;
        if (waiting_ && starts_held(cmd)) {
            waiting_ = false;
            holding_ = true;
            until_ns_ = sim::clock_now_ns() + hold_ns_;
        }
        previous_ = cmd;
    }
    bool plain_reads() const override { return false; }

  private:
    [[nodiscard]] bool starts_held(std::uint32_t cmd) const {
        const bool confirm = cmd == 0xD0;
        switch (held_) {
        case op::lock_clear:
            return confirm && previous_ == 0x60;
        case op::main_erase:
        case op::parameter_erase:
            return confirm && previous_ == 0x20;
        case op::word_program:
            return previous_ == 0x40; // the data after the program command
        case op::buffer_program:
            return confirm && previous_ != 0x20 && previous_ != 0x60;
        case op::request:
            break;
        }
        return false;
    }

    sim::flash_bank& bank_;
    std::uint32_t ready_bits_;
    op held_ = op::request;
    std::uint64_t hold_ns_ = 0;
    bool waiting_ = false; // for the write that starts the held operation
    bool holding_ = false;
    std::uint64_t until_ns_ = 0;
    std::uint32_t previous_ = 0;
};

// One width: how its board is built and its operations called.
struct width {
    const char* name;
    std::uint32_t chips;
    std::uint32_t unit;
    void (*power_on)();
    chip_desc* (*attach)(flash_ptr);
    std::int32_t (*unlock)(flash_ptr);
    std::int32_t (*erase)(flash_ptr);
    std::int32_t (*program)(flash_ptr, std::uint32_t);
    std::int32_t (*write)(const void*, flash_ptr, std::uint32_t);
};

const width single{
    "single chip",
    1,
    2,
    flash16_power_on,
    attach_flash16,
    [](flash_ptr b) { return flash16::unlock_block(b); },
    [](flash_ptr b) { return flash16::erase_block(b); },
    [](flash_ptr a, std::uint32_t v) {
        return flash16::steps::program(a, static_cast<std::uint16_t>(v));
    },
    [](const void* src, flash_ptr dst, std::uint32_t n) {
        return flash16::write_buffer(src, dst, n);
    },
};
const width pair{
    "pair",
    2,
    4,
    flash32_power_on,
    attach_flash32,
    [](flash_ptr b) { return flash32::unlock_block(b); },
    [](flash_ptr b) { return flash32::erase_block(b); },
    [](flash_ptr a, std::uint32_t v) { return flash32::steps::program(a, v); },
    [](const void* src, flash_ptr dst, std::uint32_t n) {
        return flash32::write_buffer(src, dst, n);
    },
};

// A board of one part at the given width, its flash seen through timed_flash.
struct bench {
    bench(const width& of, const sim::chip_config& config)
        : w(of), board(of.chips == 1 ? std::make_unique<flash_board>(config)
                                     : std::make_unique<flash_board>(config, config)),
          flash(board->bank(), of.chips == 1 ? 0x80 : 0x00800080) {
        w.power_on();
        (void)w.attach(board->base());
        // Parts that lock every block at power-on start unlocked here.
        sim::flash_bank& bank = board->bank();
        bank.set_lock_bits(std::vector<std::uint8_t>(bank.lock_bits().size(), 0));
        sim::bus_unbind_region(board->base());
        sim::bus_bind_region(board->base(), board->size(), &flash, 0);
        // No countdown steps; the clock moves by the units all the same.
        set_spin_steps(0);
        board->stop_trace();
    }

    // Runs the operation; its result.
    std::int32_t run(op what) {
        const std::uint32_t block = 128 * kib * w.chips;
        const std::vector<std::uint8_t> data = pattern(std::size_t{16} * w.unit, 3);
        switch (what) {
        case op::lock_clear: {
            const std::uint32_t b = 2 * block;
            for (int c = 0; c < static_cast<int>(w.chips); ++c) {
                board->set_locked(c, b / w.chips, true);
            }
            return w.unlock(board->at(b));
        }
        case op::main_erase:
            return w.erase(board->at(2 * block));
        case op::parameter_erase:
            return w.erase(board->at(block / 4)); // the second boot block
        case op::word_program:
            return w.program(board->at(block + w.unit), 0x12345678);
        case op::buffer_program:
        case op::request:
            return w.write(data.data(), board->at(block), 16 * w.unit);
        }
        return -2;
    }

    const width& w;
    std::unique_ptr<flash_board> board;
    timed_flash flash;
};

struct row {
    const char* name;
    std::uint16_t device_code;
    op what;
    std::uint64_t max_ns; // the datasheet's maximum
    std::int32_t done;    // the result of the operation that ends in time
};

// Datasheet maxima: J3 290667, P30 306666. The buffer request waits for the
// buffer that the last buffer program frees, so it counts at that time.
const row rows[] = {
    {"J3 lock clear", 0x0018, op::lock_clear, 700 * ms, 0},
    {"J3 erase", 0x0018, op::main_erase, 5 * s, 0},
    {"J3 word program", 0x0018, op::word_program, 630 * us, 0},
    {"J3 buffer program", 0x0018, op::buffer_program, 654 * us, 1},
    {"J3 buffer request", 0x0018, op::request, 654 * us, 1},
    {"P30 main erase", 0x881B, op::main_erase, 4 * s, 0},
    {"P30 parameter erase", 0x881B, op::parameter_erase, 2500 * ms, 0},
    {"P30 word program", 0x881B, op::word_program, 200 * us, 0},
    {"P30 buffer program", 0x881B, op::buffer_program, 880 * us, 1},
};

const width* const widths[] = {&single, &pair};

class PollTime : public driver_test {
  protected:
    void SetUp() override {
        driver_test::SetUp();
        sim::clock_power_on();
    }

    static void expect_in_time();
    static void expect_given_up_in_bound();

    // Simulated time the operation takes on a fresh bench, and its result.
    struct timed {
        std::int32_t result;
        std::uint64_t ns;
    };
    static timed time_of(const width& w, const row& r, const sim::chip_config& config,
                         std::uint64_t hold_ns, bool limits) {
        bench b(w, config);
        set_poll_time_limits(limits);
        if (r.what != op::request) {
            b.flash.hold(r.what, hold_ns);
        }
        const std::uint64_t start = sim::clock_now_ns();
        const std::int32_t result = b.run(r.what);
        return {result, sim::clock_now_ns() - start};
    }
};

// Both tests run at the default clock, and at one where a wait unit takes
// 10 ns, so that every count ends before the time limit and the limit alone
// keeps the poll going.
constexpr std::uint32_t clocks_ns[] = {250, 10};

// A chip that stays busy until just before the margin over the maximum has
// passed still ends its operation in time, on both widths.
TEST_F(PollTime, NoPollGivesUpBeforeThePartsMaximumWithItsMargin) {
    for (const std::uint32_t unit_ns : clocks_ns) {
        sim::clock_power_on({.spin_unit_ns = unit_ns});
        SCOPED_TRACE(std::to_string(unit_ns) + " ns a unit");
        expect_in_time();
    }
}

void PollTime::expect_in_time() {
    for (const width* w : widths) {
        for (const row& r : rows) {
            if (r.what == op::request) {
                continue; // held by the model only: the never-ready test
            }
            const std::uint64_t hold = r.max_ns * poll_time_margin - us;
            const timed t = time_of(*w, r, chip(r.device_code), hold, true);
            EXPECT_EQ(t.result, r.done) << w->name << ", " << r.name;
            EXPECT_GE(t.ns, hold) << w->name << ", " << r.name;
        }
    }
}

// A chip that never gets ready is given up, not before the margin over the
// maximum, and no later than the later of the end of the count alone and
// four times the maximum (the wait after a failed buffer program aside). The
// chip is held busy forever from the write that starts the operation, so
// that the buffer program's own poll is reached too; the buffer request is
// the model's never-ready chip, whose buffer never becomes available.
TEST_F(PollTime, NeverReadyGivesUpWithinItsBound) {
    for (const std::uint32_t unit_ns : clocks_ns) {
        sim::clock_power_on({.spin_unit_ns = unit_ns});
        SCOPED_TRACE(std::to_string(unit_ns) + " ns a unit");
        expect_given_up_in_bound();
    }
}

void PollTime::expect_given_up_in_bound() {
    constexpr std::uint64_t forever = ~std::uint64_t{0} / 2;
    const std::uint64_t failure_wait_ns =
        std::uint64_t{flashdrv::buffer_failure_wait} * sim::clock_rates_in_use().spin_unit_ns;
    for (const width* w : widths) {
        for (const row& r : rows) {
            sim::chip_config config = chip(r.device_code);
            config.never_ready = r.what == op::request;
            const timed counts = time_of(*w, r, config, forever, false);
            const timed t = time_of(*w, r, config, forever, true);
            const std::uint64_t after = r.what == op::buffer_program ? failure_wait_ns : 0;
            const std::string where = std::string(w->name) + ", " + r.name;
            EXPECT_EQ(t.result, -1) << where;
            EXPECT_EQ(counts.result, -1) << where;
            // The clock the drivers read counts whole microseconds.
            EXPECT_GE(t.ns + us, r.max_ns * poll_time_margin + after) << where;
            EXPECT_LE(t.ns, std::max(counts.ns, 4 * r.max_ns + after)) << where;
        }
    }
}

// A clock that never moves holds no poll for ever: a chip that never gets
// ready is given up at the end of the count (ctest's time-out catches a hang).
TEST_F(PollTime, StoppedClockStillGivesUp) {
    sim::clock_power_on({.spin_unit_ns = 0, .bus_cycle_ns = 0});
    for (const width* w : widths) {
        for (const row& r : rows) {
            sim::chip_config config = chip(r.device_code);
            config.never_ready = r.what == op::request;
            const timed t = time_of(*w, r, config, ~std::uint64_t{0} / 2, true);
            EXPECT_EQ(t.result, -1) << w->name << ", " << r.name;
            EXPECT_EQ(t.ns, 0U) << w->name << ", " << r.name;
        }
    }
}

// What the limits are for: the pair's erase counts 5,000 polls of 1,000
// units, 1.25 s at the default clock, and a J3 at its datasheet maximum of
// 5 s outlasts them; the limit waits for it.
TEST_F(PollTime, PairEraseAtTheJ3MaximumNeedsTheTimeLimit) {
    const row& erase = rows[1];
    ASSERT_EQ(erase.what, op::main_erase);
    const sim::chip_config j3 = chip(0x0018);
    EXPECT_EQ(time_of(pair, erase, j3, 5 * s, false).result, -1);
    EXPECT_EQ(time_of(pair, erase, j3, 5 * s, true).result, 0);
}

// Every part the drivers know has maxima no shorter than its typical times.
TEST(PartTimes, MaximaAreNoShorterThanTypicalTimes) {
    for (const std::uint32_t key : {0x00180018U, 0x881B881BU, 0x88C488C4U, 0x12345678U}) {
        const part_times& t = part_times_of(key);
        for (const op_time& o : {t.main_erase, t.parameter_erase, t.buffer_program, t.word_program,
                                 t.lock_clear, t.lock_set}) {
            EXPECT_GT(o.max_us, 0U) << std::hex << key;
            EXPECT_GE(o.max_us, o.typical_us) << std::hex << key;
        }
    }
}

} // namespace
} // namespace flashdrv_test
