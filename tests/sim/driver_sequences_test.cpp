// The command sequences the chip drivers send, step by step, against chips
// that take a few status reads to finish: identification, unlock, erase,
// single-unit and buffered programming, read configuration.
#include "tests/sim/rig.h"

#include <gtest/gtest.h>

namespace {

using simtest::erase_sequence;
using simtest::kb;
using simtest::rig;

// The drivers' view of one bus: unit width, doubled commands, ready mask.
class driver {
  public:
    // The chip count fixes the mode for the driver's lifetime: 2 means two 16-bit chips side by
    // side on a 32-bit bus, and other values are treated as a single chip.
    explicit driver(rig& r, int chips) : r_(r), pair_(chips == 2) {}

    std::uint32_t unit_bytes() const { return pair_ ? 4 : 2; }
    void cmd(std::uint32_t at, std::uint8_t code) { r_.command(at, code); }
    bool ready(std::uint32_t status) const {
        // Each chip reports ready in bit 7 of its own 16-bit half. A pair counts as ready only
        // when both bits are set, so 0x00000080 still means waiting.
        const std::uint32_t mask = pair_ ? 0x00800080 : 0x80;
        return (status & mask) == mask;
    }
    // Reads the status at `at` until ready, at most `limit` reads.
    bool poll(std::uint32_t at, int limit) {
        for (int i = 0; i < limit; ++i) {
            if (ready(r_.read(at))) {
                return true;
            }
        }
        return false;
    }

    // The device code sits one bus unit in, at byte 2 for a single chip and byte 4 for a pair. The
    // closing 0xFF returns the chips to array reads.
    std::uint32_t identify() {
        cmd(0, 0xFF);
        cmd(0, 0x90);
        r_.read(0);
        const std::uint32_t device = r_.read(unit_bytes());
        r_.read(0x2A * unit_bytes());
        cmd(0, 0xFF);
        return device;
    }
    std::uint32_t read_status() {
        cmd(0, 0xFF);
        cmd(0, 0x70);
        const std::uint32_t status = r_.read(0);
        cmd(0, 0xFF);
        return status;
    }
    // The lock state is in unit 2 of the block, bit 0 for each chip, so a pair's second chip shows
    // in bit 16.
    std::uint32_t read_lock_status(std::uint32_t block) {
        cmd(block, 0xFF);
        cmd(block, 0x90);
        r_.read(block);
        r_.read(block + unit_bytes());
        const std::uint32_t lock = r_.read(block + 2 * unit_bytes());
        cmd(block, 0xFF);
        return lock;
    }
    bool unlock_block(std::uint32_t block) {
        if ((read_lock_status(block) & 1) == 0) {
            return true;
        }
        cmd(block, 0x60);
        cmd(block, 0xD0);
        const bool done = poll(block, 1201);
        read_status();
        // 0x50 clears the latched status bits, so it comes after the status has been read.
        cmd(block, 0x50);
        cmd(block, 0xFF);
        return done;
    }
    bool erase_block(std::uint32_t block) {
        for (const std::uint8_t code : erase_sequence) {
            cmd(block, code);
        }
        // A timeout returns before the 0xFF, leaving the chips out of array reads.
        if (!poll(block, 5000)) {
            return false;
        }
        cmd(0, 0xFF);
        return true;
    }
    bool program(std::uint32_t at, std::uint32_t value) {
        // The write right after 0x40 is taken as data, so nothing may come between the two.
        cmd(at, 0x40);
        r_.write(at, value);
        const bool done = poll(at, 50000);
        cmd(0, 0xFF);
        return done;
    }
    // One buffered chunk as the drivers send it (the block start carries the
    // commands and the count).
    bool buffered(std::uint32_t block, std::uint32_t at, const std::vector<std::uint32_t>& units) {
        cmd(block, 0x50);
        cmd(block, 0xFF);
        cmd(block, 0xE8);
        // The chip must report its buffer available before it takes the count.
        if (!poll(block, 20001)) {
            return false;
        }
        // The chip expects the number of units less one, in each half for a pair: 16 units give
        // 15, sent as 0x000F000F. `units` must not be empty, or the subtraction wraps.
        const auto count = static_cast<std::uint32_t>(units.size() - 1);
        r_.write(block, pair_ ? (count << 16 | count) : count);
        for (std::size_t i = 0; i < units.size(); ++i) {
            r_.write(at + static_cast<std::uint32_t>(i) * unit_bytes(), units[i]);
        }
        cmd(block, 0xD0);
        // No 0xFF follows, so the caller must restore array reads; in the test read_status() does
        // it.
        return poll(block, 26001);
    }

  private:
    rig& r_;
    bool pair_;
};

struct sequence_case {
    const char* name;
    int chips;
    std::uint16_t device_code;
    // For a pair this spans both chips: 0x40000 on the bus is 0x20000 in each.
    std::uint32_t block;        // a main block, in flash bytes
    std::uint32_t buffer_units; // bus units per buffered chunk
};

class DriverSequences : public ::testing::TestWithParam<sequence_case> {};

TEST_P(DriverSequences, AreAcceptedAndDoTheirWork) {
    const sequence_case& c = GetParam();
    sim::chip_config config;
    ASSERT_TRUE(sim::chip_defaults(c.device_code, config));
    config.device_code = c.device_code;
    // Makes operations stay busy for a few status reads, so the polling loops really loop.
    config.busy_polls = 2;
    rig r(c.chips, config, config);
    driver d(r, c.chips);
    const std::uint32_t code =
        c.chips == 2 ? (std::uint32_t{c.device_code} << 16 | c.device_code) : c.device_code;
    EXPECT_EQ(d.identify(), code);

    const std::uint32_t block = c.block;
    // Zeros make the later all-ones check prove the erase. Offsets here are per chip, hence the
    // division; with one chip both stores hit chip 0.
    for (std::uint32_t at = 0; at < 0x100; at += 2) {
        r.store(0, block / c.chips + at, 0x0000);
        r.store(c.chips - 1, block / c.chips + at, 0x0000);
    }
    EXPECT_TRUE(d.unlock_block(block));
    EXPECT_EQ(d.read_lock_status(block) & 0x00010001, 0u);
    EXPECT_TRUE(d.erase_block(block));
    EXPECT_EQ(r.read(block), c.chips == 2 ? 0xFFFFFFFF : 0xFFFF);

    EXPECT_TRUE(d.program(block, 0x12345678 & (c.chips == 2 ? 0xFFFFFFFF : 0xFFFF)));
    std::vector<std::uint32_t> units(c.buffer_units);
    for (std::uint32_t i = 0; i < c.buffer_units; ++i) {
        // The halves differ, as in 0xA0035003 for i = 3, so swapped chips would be noticed.
        units[i] = c.chips == 2 ? (0xA000 + i) << 16 | (0x5000 + i) : 0x5000 + i;
    }
    const std::uint32_t chunk = c.buffer_units * d.unit_bytes();
    // Starting one full chunk in keeps the buffer aligned and clear of the unit programmed at the
    // block start.
    EXPECT_TRUE(d.buffered(block, block + chunk, units));
    EXPECT_TRUE(d.ready(d.read_status()));
    EXPECT_EQ(d.read_status() & 0x00300030, 0u) << "no error bit";
    EXPECT_EQ(r.read(block), c.chips == 2 ? 0x12345678 : 0x5678);
    for (std::uint32_t i = 0; i < c.buffer_units; ++i) {
        ASSERT_EQ(r.read(block + chunk + i * d.unit_bytes()), units[i]) << i;
    }
    EXPECT_TRUE(r.bank().plain_reads());
    const sim::op_counters n = r.bank().counters();
    // Counters add up over the chips: a pair counts 2 erases for one block, and 64 buffered units
    // for a chunk of 32.
    EXPECT_EQ(n.block_erases, std::uint64_t(c.chips));
    EXPECT_EQ(n.buffer_units, std::uint64_t(c.chips) * c.buffer_units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverSequences,
    ::testing::Values(sequence_case{"j3_single", 1, 0x0018, 0x20000, 16},
                      sequence_case{"p30_single", 1, 0x881B, 0x20000, 32},
                      sequence_case{"p30_single_parameter_block", 1, 0x881B, 0x8000, 32},
                      sequence_case{"j3_pair", 2, 0x0018, 0x40000, 16},
                      sequence_case{"p30_pair", 2, 0x891C, 0x40000, 32},
                      sequence_case{"p30_pair_parameter_block", 2, 0x891C, 0x10000, 32}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(DriverSequencesPair, ReadConfigurationGoesByTheAddressLines) {
    sim::chip_config config;
    ASSERT_TRUE(sim::chip_defaults(0x891C, config));
    config.device_code = 0x891C;
    rig r(2, config, config);
    r.command(0, 0xFF);
    r.command(0, 0x60);
    // The value travels on the address lines, not the data: bus address 0x20000 over 4 bytes per
    // unit is 0x8000. Unit 5 of the identifier space then reads it back from both chips.
    r.command(0x20000, 0x03);
    EXPECT_TRUE(r.bank().plain_reads());
    r.command(0, 0x90);
    EXPECT_EQ(r.r32(5 * 4), 0x80008000u);
}

} // namespace
