// The estimate of how long the model's operations take on the real parts.
#include "sim/part_timing.h"
#include "tests/sim/rig.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using simtest::rig;
using simtest::uniform_chip;

sim::chip_config part(std::uint16_t code) {
    sim::chip_config c = uniform_chip();
    c.device_code = code;
    c.locks = sim::lock_model::none;
    return c;
}

// Waits until the bank is ready again (the model may stay busy a few reads).
void settle(rig& r) {
    for (int i = 0; i < 100 && (r.status() & 0x00800080) != 0x00800080; ++i) {
    }
    r.command(0, 0x50);
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(PartTiming, CountsEachChipAndAPairTakesItsSlowerChip) {
    struct row {
        std::uint16_t low, high;
        const char* total;
    };
    // One block erase and two buffer programs in each chip: J3 1.0 s +
    // 2 x 218 us, P30 1.2 s + 2 x 440 us.
    const row rows[] = {
        {0x0018, 0x0018, "total 1.000 s"},
        {0x0018, 0x8821, "total 1.201 s"},
        {0x8821, 0x0018, "total 1.201 s"},
        {0x0018, 0x8801, "total unknown"}, // a part without datasheet times
    };
    for (const row& c : rows) {
        rig r(2, part(c.low), part(c.high));
        r.erase(0);
        settle(r);
        r.buffer(0x100, 0x100, {0x11111111, 0x22222222});
        settle(r);
        r.buffer(0x200, 0x200, {0x33333333});
        settle(r);
        const std::string text = sim::timing_text(r.bank());
        EXPECT_EQ(first_line(text), c.total) << text;
        EXPECT_NE(text.find("1 block erases, 2 buffer programs, 0 word programs"),
                  std::string::npos)
            << text;
    }
}

// A P30 erases a 32 KB parameter block in 0.4 s, a 128 KB main block in
// 1.2 s; the estimate counts each at its own time, on one chip and on a pair.
TEST(PartTiming, AParameterBlockErasesInItsOwnTime) {
    struct row {
        int chips;
        std::vector<std::uint32_t> erased; // flash addresses of the blocks
        const char* total;
        const char* counted;
    };
    const row rows[] = {
        {1, {0x0}, "total 0.400 s", "1 block erases"},
        {1, {0x0, 0x8000, 0x18000}, "total 1.200 s", "3 block erases"},
        {1, {0x20000}, "total 1.200 s", "1 block erases"},
        {1, {0x18000, 0x20000}, "total 1.600 s", "2 block erases"},
        {2, {0x0, 0x40000}, "total 1.600 s", "2 block erases"},
    };
    for (const row& c : rows) {
        sim::chip_config chip = simtest::boot_chip();
        chip.locks = sim::lock_model::none;
        rig r(c.chips, chip, chip);
        for (const std::uint32_t at : c.erased) {
            r.erase(at);
            settle(r);
        }
        const std::string text = sim::timing_text(r.bank());
        EXPECT_EQ(first_line(text), c.total) << text;
        EXPECT_NE(text.find(c.counted), std::string::npos) << text;
    }
}

TEST(PartTiming, TypicalTimesOfTheTwoPartClasses) {
    const sim::part_times* j3 = sim::find_part_times(0x0018);
    const sim::part_times* p30 = sim::find_part_times(0x881B);
    ASSERT_NE(j3, nullptr);
    ASSERT_NE(p30, nullptr);
    EXPECT_EQ(sim::find_part_times(0x8801), nullptr);
    sim::op_counters n{};
    n.block_erases = 2;
    n.word_programs = 10;
    EXPECT_DOUBLE_EQ(sim::estimate_us(n, *j3), 2 * j3->block_erase + 10 * j3->word_program);
}

// timing.txt is written only when its text changes: a run that counts the
// same keeps the file (the same inode: no new file renamed over it).
TEST(PartTiming, SavedOnlyWhenTheTextChanges) {
    test::temp_dir dir;
    const std::string file = (dir / "timing.txt").string();
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    rig r(2, part(0x0018), part(0x0018));
    std::string error;
    ASSERT_TRUE(sim::save_timing(dir.path(), r.bank(), error)) << error;
    const auto first = inode();
    ASSERT_TRUE(sim::save_timing(dir.path(), r.bank(), error)) << error;
    EXPECT_EQ(inode(), first);

    r.erase(0);
    settle(r);
    ASSERT_TRUE(sim::save_timing(dir.path(), r.bank(), error)) << error;
    EXPECT_EQ(test::read_file(file), sim::timing_text(r.bank()));
    EXPECT_NE(test::read_file(file).find("1 block erases"), std::string::npos);
}

} // namespace
