// The power cut in the NOR model: which accesses count, and what an erase, a
// program or a lock-bit change that runs at the cut leaves.
#include "sim/clock.h"
#include "sim/power_cut.h"
#include "tests/sim/rig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace {

using simtest::kb;
using simtest::rig;

// The cut as the test sees it: the handler throws instead of ending the
// process.
struct cut_seen {
    std::uint64_t access;
    std::vector<sim::torn_operation> torn;
};

void throw_cut(std::uint64_t access, const std::vector<sim::torn_operation>& torn) {
    throw cut_seen{access, torn};
}

constexpr std::uint64_t us = 1000; // ns

sim::chip_config timed_chip() {
    sim::chip_config c = simtest::uniform_chip();
    c.locks = sim::lock_model::none;
    c.times.erase = 1000 * us;
    c.times.buffer_program = 1000 * us;
    c.times.word_program = 1000 * us;
    c.times.lock_set = 1000 * us;
    c.times.lock_clear = 1000 * us;
    return c;
}

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::clock_power_on({250, 0}); // bus accesses take no time: the test sets it
        sim::set_power_cut_handler(throw_cut);
    }
    void TearDown() override {
        sim::set_power_cut_handler(nullptr);
        sim::clock_power_on();
    }
};

// Runs `action`, which must meet the cut, and gives what the cut reported.
template <class Action> cut_seen expect_cut(Action&& action) {
    try {
        action();
    } catch (const cut_seen& seen) {
        return seen;
    }
    ADD_FAILURE() << "no power cut";
    return {};
}

int ones(std::uint16_t unit) {
    return std::popcount(unit);
}

// Counted are the accesses that reach the model; the reads of the array are
// loads of memory and are not. The cut comes after access N has reached the
// chip: a word program whose data write is access 2 lands at a cut after 2,
// not at a cut after 1.
TEST_F(PowerCut, ComesAfterTheNthAccessThatReachesTheModel) {
    struct row {
        std::uint64_t after;
        std::uint16_t stored; // the unit at 0x40 after the cut
    };
    for (const row c : {row{1, 0xFFFF}, row{2, 0x1234}}) {
        sim::chip_config chip = simtest::uniform_chip();
        chip.locks = sim::lock_model::none;
        rig r(chip);
        r.bank().arm_power_cut(c.after, 7);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(r.r16(0x40), 0xFFFF); // not counted
        }
        const cut_seen seen = expect_cut([&] {
            r.program(0x40, 0x1234); // two writes
            r.r16(0x40);             // a status read: counted
        });
        EXPECT_EQ(seen.access, c.after);
        EXPECT_EQ(r.stored(0, 0x40), c.stored) << "cut after " << c.after;
        EXPECT_TRUE(seen.torn.empty()); // nothing took time
    }
}

// An erase cut at a share of its time: each bit that was 0 reads 1 with that
// chance. The chip comes back in read-array mode with its status clear, and
// no other block changes.
TEST_F(PowerCut, AnErasedBlockMovesTowards0xFFWithTheShareOfItsTime) {
    constexpr std::uint32_t block = 0x20000;
    constexpr std::uint32_t block_bytes = 128 * kb;
    std::vector<int> set_bits;
    for (const std::uint64_t elapsed : {0 * us, 100 * us, 500 * us, 900 * us}) {
        rig r(timed_chip());
        for (std::uint32_t at = 0; at < 3 * block_bytes; at += 2) {
            r.store(0, at, 0x0000);
        }
        r.erase(block);
        sim::clock_advance_ns(elapsed);
        r.bank().arm_power_cut(1, 99);
        const cut_seen seen = expect_cut([&] { r.command(0, 0x70); });
        int bits = 0;
        for (std::uint32_t at = block; at < block + block_bytes; at += 2) {
            bits += ones(r.stored(0, at));
        }
        const double share = static_cast<double>(bits) / (block_bytes * 8.0);
        EXPECT_NEAR(share, static_cast<double>(elapsed) / (1000.0 * us), 0.01);
        set_bits.push_back(bits);
        for (const std::uint32_t other : {0u, block - 2, 2 * block_bytes}) {
            EXPECT_EQ(r.stored(0, other), 0x0000) << std::hex << other;
        }
        ASSERT_EQ(seen.torn.size(), 1u);
        EXPECT_STREQ(seen.torn[0].what, "erase");
        EXPECT_EQ(seen.torn[0].address, block);
        EXPECT_EQ(seen.torn[0].percent_done, elapsed / (10 * us));
        // Power-on: the array reads as memory, the status is clear.
        EXPECT_TRUE(r.bank().plain_reads());
        EXPECT_EQ(r.status(), 0x80u);
    }
    EXPECT_EQ(set_bits[0], 0);
    EXPECT_LT(set_bits[1], set_bits[2]);
    EXPECT_LT(set_bits[2], set_bits[3]);
}

// The same seed and cut give the same block; another seed another mix.
TEST_F(PowerCut, TheMixIsTheSeedsAlone) {
    const auto torn_block = [](std::uint32_t seed) {
        rig r(timed_chip());
        for (std::uint32_t at = 0; at < 128 * kb; at += 2) {
            r.store(0, at, 0x0000);
        }
        r.erase(0);
        sim::clock_advance_ns(500 * us);
        r.bank().arm_power_cut(1, seed);
        (void)expect_cut([&] { r.command(0, 0x70); });
        std::vector<std::uint16_t> units;
        for (std::uint32_t at = 0; at < 128 * kb; at += 2) {
            units.push_back(r.stored(0, at));
        }
        sim::clock_power_on({250, 0});
        return units;
    };
    EXPECT_EQ(torn_block(5), torn_block(5));
    EXPECT_NE(torn_block(5), torn_block(6));
}

// A buffer program cut half-way: about half the bits that were to become 0
// have; bits that were to stay 1 and units beside the buffer are untouched.
// On a pair each chip tears its own half of the bus.
TEST_F(PowerCut, ABufferProgramLeavesAShareOfItsZeroBits) {
    for (const int chips : {1, 2}) {
        rig r(chips, timed_chip(), timed_chip());
        const std::uint32_t unit_bytes = chips == 2 ? 4 : 2;
        const std::vector<std::uint32_t> data(16, 0x0F0F0F0F);
        r.buffer(0x100, 0x100, data);
        sim::clock_advance_ns(500 * us);
        r.bank().arm_power_cut(1, 3);
        const cut_seen seen = expect_cut([&] { r.command(0, 0x70); });
        int cleared = 0;
        for (int chip = 0; chip < chips; ++chip) {
            for (std::uint32_t i = 0; i < 16; ++i) {
                const std::uint16_t unit = r.stored(chip, 0x100 / unit_bytes * 2 + 2 * i);
                EXPECT_EQ(unit & 0x0F0F, 0x0F0F);
                cleared += 8 - ones(unit & 0xF0F0);
            }
            EXPECT_EQ(r.stored(chip, 0x100 / unit_bytes * 2 + 32), 0xFFFF);
            EXPECT_EQ(r.stored(chip, 0x100 / unit_bytes * 2 - 2), 0xFFFF);
        }
        const int to_clear = chips * 16 * 8;
        EXPECT_GT(cleared, to_clear / 4) << chips;
        EXPECT_LT(cleared, to_clear * 3 / 4) << chips;
        ASSERT_EQ(seen.torn.size(), static_cast<std::size_t>(chips));
        EXPECT_STREQ(seen.torn[0].what, "buffer program");
        EXPECT_EQ(seen.torn[0].address, 0x100u);
        if (chips == 2) {
            EXPECT_EQ(seen.torn[1].address, 0x102u);
        }
    }
}

// A lock-bit change cut short ends either way, by the seed, and the report
// says which.
TEST_F(PowerCut, ALockBitChangeEndsEitherWay) {
    int locked = 0;
    constexpr int seeds = 32;
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
        sim::chip_config chip = timed_chip();
        chip.locks = sim::lock_model::persistent; // kept over the power-on
        rig r(chip);
        r.lock(0x20000);
        sim::clock_advance_ns(10 * us);
        r.bank().arm_power_cut(1, seed);
        const cut_seen seen = expect_cut([&] { r.command(0, 0x70); });
        ASSERT_EQ(seen.torn.size(), 1u);
        EXPECT_STREQ(seen.torn[0].what, "lock set");
        const bool is_locked = r.bank().lock_bits()[1] != 0;
        EXPECT_EQ(seen.torn[0].lock_result, is_locked ? "locked" : "unlocked");
        locked += is_locked ? 1 : 0;
        sim::clock_power_on({250, 0});
    }
    EXPECT_GT(locked, 0);
    EXPECT_LT(locked, seeds);
}

// An operation whose time has passed is done at the cut, whole, even though
// no status read has shown it yet.
TEST_F(PowerCut, AnOperationThatHasDoneItsTimeIsWhole) {
    rig r(timed_chip());
    r.store(0, 0x20010, 0x0000);
    r.erase(0x20000);
    sim::clock_advance_ns(1000 * us);
    r.bank().arm_power_cut(1, 1);
    const cut_seen seen = expect_cut([&] { r.command(0, 0x70); });
    EXPECT_TRUE(seen.torn.empty());
    EXPECT_EQ(r.stored(0, 0x20010), 0xFFFF);
}

TEST(PowerCutLines, NameTheAccessAndEachTornOperation) {
    const std::vector<sim::torn_operation> torn = {
        {"erase", 0x40000, 37, {}},
        {"lock clear", 0x20000, 0, "61 of 128 blocks unlocked"},
    };
    const std::vector<std::string> expected = {
        "power cut after access 1234",
        "torn erase at 0x00040000: 37% done",
        "torn lock clear at 0x00020000: 61 of 128 blocks unlocked",
    };
    EXPECT_EQ(sim::power_cut_lines(1234, torn), expected);
}

} // namespace
