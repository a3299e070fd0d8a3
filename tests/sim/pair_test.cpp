// Two chips on a 32-bit bus: each chip keeps its own state, codes, locks,
// busy time and faults; the storage interleaves them unit by unit.
#include "tests/sim/rig.h"

#include <gtest/gtest.h>

namespace {

using simtest::kb;
using simtest::rig;
using simtest::uniform_chip;

constexpr std::uint32_t both_ready = 0x00800080;

TEST(PairLayout, ChipsInterleaveInFlashAddressOrder) {
    rig r(2, uniform_chip(), uniform_chip());
    EXPECT_EQ(r.bank().flash_size(), 1024 * kb);
    EXPECT_EQ(r.bank().bus_width(), 32);
    r.program(0x40, 0x12345678);
    EXPECT_EQ(r.status(), both_ready);
    const std::uint8_t expected[] = {0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.window()[0x40 + i], expected[i]);
    }
    EXPECT_EQ(r.stored(0, 0x20), 0x5678);
    EXPECT_EQ(r.stored(1, 0x20), 0x1234);
    EXPECT_TRUE(r.bank().plain_reads());
    EXPECT_EQ(r.r32(0x40), 0x12345678u);
}

TEST(PairIdentity, EachChipAnswersWithItsOwnCodes) {
    sim::chip_config low = uniform_chip();
    sim::chip_config high = uniform_chip();
    high.device_code = 0x0016;
    high.buffer_code = 6;
    rig r(2, low, high);
    r.command(0, 0x90);
    EXPECT_EQ(r.r32(0), 0x00890089u);
    EXPECT_EQ(r.r32(4), 0x00160018u);
    EXPECT_EQ(r.r32(168), 0x00060005u);
    EXPECT_EQ(r.r16(4), 0x0018);
    EXPECT_EQ(r.r16(6), 0x0016);
}

TEST(PairAccess, A16BitAccessReachesTheChipThatBit1Selects) {
    rig r(2, uniform_chip(), uniform_chip());
    r.w16(0x102, 0x0040);
    r.w16(0x102, 0x1234);
    EXPECT_FALSE(r.bank().plain_reads());
    EXPECT_EQ(r.r16(0x100), 0xFFFF) << "the low chip stays in read-array mode";
    EXPECT_EQ(r.r16(0x102), 0x0080);
    r.w16(0x102, 0x00FF);
    EXPECT_TRUE(r.bank().plain_reads());
    EXPECT_EQ(r.stored(1, 0x80), 0x1234);
    EXPECT_EQ(r.stored(0, 0x80), 0xFFFF);
    EXPECT_EQ(r.r32(0x100), 0x1234FFFFu);
}

TEST(PairLocks, OneChipLockedRefusesAlone) {
    rig r(2, uniform_chip(), uniform_chip());
    r.bank().set_lock_bits({0, 0, 0, 0, 0, 1, 0, 0}); // the high chip's block 1
    r.command(0, 0x90);
    EXPECT_EQ(r.r32(0x40008), 0x00010000u);
    r.command(0, 0xFF);
    r.program(0x40010, 0x00000000);
    EXPECT_EQ(r.status(), 0x00920080u);
    EXPECT_EQ(r.stored(0, 0x20008), 0x0000);
    EXPECT_EQ(r.stored(1, 0x20008), 0xFFFF);
    r.command(0, 0x50);
    r.store(0, 0x20008, 0x0000);
    r.erase(0x40000);
    EXPECT_EQ(r.status(), 0x00A20080u);
    EXPECT_EQ(r.stored(0, 0x20008), 0xFFFF);
    // The doubled clear-lock clears the high chip's bits (J3: all of them).
    r.unlock(0x40000);
    EXPECT_EQ(r.bank().lock_bits(), std::vector<std::uint8_t>(8, 0));
}

TEST(PairLocks, LockBitsListTheLowChipFirstAndRoundTrip) {
    rig r(2, simtest::boot_chip(), simtest::boot_chip());
    EXPECT_EQ(r.bank().lock_bits(), std::vector<std::uint8_t>(14, 1));
    std::vector<std::uint8_t> bits(14, 0);
    bits[2] = 1;
    bits[7 + 5] = 1;
    r.bank().set_lock_bits(bits);
    EXPECT_EQ(r.bank().lock_bits(), bits);
    EXPECT_EQ(r.bank().lock_index(1, 0x40000), 7u + 5u);
    r.command(0, 0x90);
    EXPECT_EQ(r.r32(0x20008), 0x00000001u);
    EXPECT_EQ(r.r32(0x80008), 0x00010000u);
}

TEST(PairBusy, StatusIsReadyOnlyWhenEachChipIs) {
    sim::chip_config high = uniform_chip();
    high.busy_polls = 2;
    rig r(2, uniform_chip(), high);
    r.program(0x40, 0x00000000);
    EXPECT_EQ(r.r32(0x40), 0x00000080u);
    EXPECT_EQ(r.r32(0x40), 0x00000080u);
    EXPECT_EQ(r.r32(0x40), both_ready);
    r.command(0, 0xFF);
    EXPECT_EQ(r.r32(0x40), 0x00000000u);
}

TEST(PairFaults, BelongToOneChip) {
    sim::chip_config low = uniform_chip();
    sim::chip_config high = uniform_chip();
    high.program_fails = {0x20000};
    rig r(2, low, high);
    r.program(0x40000, 0);
    EXPECT_EQ(r.status(), 0x00900080u);
    EXPECT_EQ(r.stored(0, 0x20000), 0x0000);
    EXPECT_EQ(r.stored(1, 0x20000), 0xFFFF);

    sim::chip_config stuck = uniform_chip();
    stuck.never_ready = true;
    rig s(2, stuck, uniform_chip());
    s.erase(0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(s.r32(0), 0x00800000u);
    }
}

TEST(PairBuffer, EachChipTakesItsOwnCountAndRegion) {
    rig r(2, uniform_chip(), uniform_chip());
    std::vector<std::uint32_t> units;
    for (std::uint32_t i = 0; i < 16; ++i) {
        units.push_back((0x2000 + i) << 16 | (0x100 + i));
    }
    r.buffer(0x40000, 0x40040, units); // per chip: 32 bytes at 0x20020
    EXPECT_EQ(r.r32(0x40000), both_ready);
    r.command(0, 0xFF);
    for (std::uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(r.r32(0x40040 + 4 * i), units[i]) << i;
    }
    // Per chip the data at 0x20010 crosses the 32-byte boundary at 0x20020.
    r.buffer(0x40000, 0x40020, units);
    EXPECT_EQ(r.status(), 0x00B000B0u);
    EXPECT_EQ(r.r32(0x40020), 0xFFFFFFFFu);

    // Each chip takes its own count: the high chip's 16 units program, the
    // low chip's count of 17 is too large and its sequence fails.
    r.command(0, 0x50);
    r.command(0x40000, 0xE8);
    r.w32(0x40000, 0x000F0010);
    for (std::uint32_t i = 0; i < 16; ++i) {
        r.w32(0x40080 + 4 * i, 0x12345678);
    }
    r.command(0x40000, 0xD0); // the high chip's confirm, the low chip's 17th unit
    EXPECT_EQ(r.status(), 0x008000B0u) << "the low chip took 0x70 as its confirm";
    EXPECT_EQ(r.r32(0x40080), 0x1234FFFFu);
    EXPECT_EQ(r.r32(0x400BC), 0x1234FFFFu);
}

TEST(PairGeometry, ChipsOfDifferentSizesUseTheSmaller) {
    sim::chip_config low;
    low.device_code = 0x0016; // 4 MB
    low.locks = sim::lock_model::persistent;
    sim::chip_config high;
    high.device_code = 0x0018; // 16 MB
    high.locks = sim::lock_model::persistent;
    rig r(2, low, high);
    EXPECT_EQ(r.bank().flash_size(), 8u * 1024 * kb);
    EXPECT_EQ(r.bank().block_count(1), 32u);
    r.command(0, 0x90);
    EXPECT_EQ(r.r32(4), 0x00180016u);
}

TEST(PairPowerOn, EveryChipBackInReadArray) {
    rig r(2, uniform_chip(), uniform_chip());
    r.w16(0, 0x0090);
    r.w16(2, 0x0020);
    r.w16(2, 0x00FF);
    r.bank().power_on();
    EXPECT_TRUE(r.bank().plain_reads());
    EXPECT_EQ(r.status(), both_ready);
}

} // namespace
