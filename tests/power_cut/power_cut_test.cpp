// Power cuts end to end: the cut as the user's shell and the board's files
// see it, the journal, and the cut-point harness over every scenario (a
// subset of its points; the tool romwarden-power-cuts runs any count).
#include "tests/power_cut/harness.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Cuts per scenario in CI (the small one takes every access). Under the
// sanitizers each run of the utility takes several times as long: there the
// small scenario takes every eighth access, and the others fewer points, so
// that the three test runs of CI together stay within their time.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
constexpr std::uint64_t ci_cuts = sanitized ? 10 : 30;
constexpr std::uint64_t every_nth = sanitized ? 8 : 1;
// Complete backups put back on a copy of the board, per scenario with /W
// (the others are compared with the backup of a run without a cut).
constexpr std::uint64_t ci_restores = sanitized ? 2 : 5;

class Harness : public ::testing::TestWithParam<cut::scenario> {};

TEST_P(Harness, EveryCutLeavesTheFlashWholeAfterTheRerun) {
    const cut::scenario& s = GetParam();
    cut::harness h(s, ci_restores);
    ASSERT_GT(h.accesses(), 0u);
    const bool every = std::string(s.name) == "small";
    cut::cut_result result;
    // The first block's erase confirm, lock-bit change and first and last
    // buffers, then seeded random points.
    for (const std::uint64_t n : h.operation_points(true)) {
        h.cut_at(n, result);
    }
    for (const std::uint64_t n : cut::cut_points(h.accesses(), every ? h.accesses() : ci_cuts,
                                                 static_cast<std::uint32_t>(h.accesses()))) {
        if (!every || n % every_nth == 1 % every_nth) {
            h.cut_at(n, result);
        }
    }
    for (std::size_t i = 0; i < result.failures.size() && i < 10; ++i) {
        ADD_FAILURE() << result.failures[i];
    }
    EXPECT_TRUE(result.failures.empty()) << result.failures.size() << " failures";
    // Most cuts come after the journal was first written.
    // Most cuts come after the journal was first written (the registry erase
    // alone writes none), and some after a complete backup.
    if (s.image != cut::image_kind::registry) {
        EXPECT_GT(result.journal_lines, result.cuts / 2);
    }
    if (s.backup) {
        EXPECT_GT(result.restores, 0u);
    }
    std::printf("%s: %llu accesses, %llu cuts, %llu reruns named the journal, %llu restores\n",
                s.name, static_cast<unsigned long long>(h.accesses()),
                static_cast<unsigned long long>(result.cuts),
                static_cast<unsigned long long>(result.journal_lines),
                static_cast<unsigned long long>(result.restores));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Harness, ::testing::ValuesIn(cut::scenarios()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace

namespace {

using test::read_file;
using test::run_romwarden;
using test::write_file;

// A 16-bit board whose operations take time, an image of two blocks and a
// half, and the cut of `cut` (0: none).
class CutBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        test::make_board(dir(), "", 0);
        std::filesystem::create_directories(dir() / "Storage Card");
        set_cut(0);
        write_file(dir() / "flash.bin", std::string(0x400000, '\x5A'));
        std::string image(0x50000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 7 + i / 251);
        }
        write_file(dir() / "Storage Card" / "os.bin", image);
    }
    std::filesystem::path dir() const { return tmp_.path() / "board"; }
    std::filesystem::path journal() const { return dir() / "Storage Card" / "Romwarden.jnl"; }
    void set_cut(std::uint64_t cut, const std::string& seed = {}) const {
        std::string toml = "bus_width = 16\ndevice_code = 0x0016\n";
        if (cut != 0) {
            toml += "[faults]\npower_cut_after = " + std::to_string(cut) + "\n" + seed;
        }
        write_file(dir() / "board.toml",
                   toml + "[timing]\nfactor = 0\nerase_us = 300\nbuffer_program_us = 20\n");
    }
    test::run_result update(const std::vector<std::string>& more = {}, const std::string& in = {}) {
        std::vector<std::string> words = {"/US40000", "/F\\Storage Card\\os.bin"};
        words.insert(words.end(), more.begin(), more.end());
        return run_romwarden(dir(), words, in);
    }
    // The accesses of the command (the update by default) without a cut.
    std::uint64_t accesses(const std::vector<std::string>& words = {}) {
        set_cut(0xFFFFFFFF);
        const std::string flash = read_file(dir() / "flash.bin");
        if (words.empty()) {
            (void)update({"/Q"});
        } else {
            (void)run_romwarden(dir(), words);
        }
        const std::string events = read_file(dir() / "events.log");
        write_file(dir() / "flash.bin", flash);
        write_file(dir() / "events.log", "");
        const std::size_t at = events.find("not reached: ");
        return at == std::string::npos ? 0 : std::strtoull(events.c_str() + at + 13, nullptr, 10);
    }

  private:
    test::temp_dir tmp_;
};

// The cut ends the process as SIGKILL does, the console stops where the cut
// came, events.log names the access and what was torn, and the same cut and
// seed leave the same flash while another seed leaves another.
TEST_F(CutBoard, ThePowerFailsAtTheChosenAccess) {
    const std::string flash = read_file(dir() / "flash.bin");
    const std::uint64_t total = accesses();
    ASSERT_GT(total, 1000u);
    set_cut(0);
    const std::string whole = update({"/Q"}).out;
    std::vector<std::string> left;
    for (const std::string seed : {"", "", "power_cut_seed = 5\n"}) {
        write_file(dir() / "flash.bin", flash);
        write_file(dir() / "events.log", "");
        std::filesystem::remove(journal());
        set_cut(total / 2, seed);
        const test::run_result cut = update({"/Q"});
        EXPECT_EQ(cut.exit_code, 128 + 9);
        EXPECT_LT(cut.out.size(), whole.size());
        EXPECT_EQ(whole.compare(0, cut.out.size(), cut.out), 0) << cut.out;
        const std::string events = read_file(dir() / "events.log");
        EXPECT_EQ(events.rfind("power cut after access " + std::to_string(total / 2) + "\n", 0), 0u)
            << events;
        EXPECT_NE(events.find("\ntorn buffer program at 0x000"), std::string::npos) << events;
        left.push_back(read_file(dir() / "flash.bin"));
    }
    EXPECT_EQ(left[0], left[1]);
    EXPECT_NE(left[0], left[2]);
    const test::run_result shown =
        test::run_program(test::program_path("romwarden-board"), {"show", dir().string()});
    EXPECT_NE(shown.out.find("power_cut     the power fails after flash access " +
                             std::to_string(total / 2) + " (seed 5)"),
              std::string::npos)
        << shown.out;
}

// A journal stays through a declined question and through a different run,
// which only shows its line; the same run removes it.
TEST_F(CutBoard, OnlyTheRunThatRedidTheJournalRemovesIt) {
    const std::uint64_t total = accesses();
    set_cut(total / 2);
    ASSERT_EQ(update({"/Q"}).exit_code, 128 + 9);
    set_cut(0);
    ASSERT_TRUE(std::filesystem::exists(journal()));
    const std::string text = read_file(journal());
    const std::size_t at = text.find("\nblock 0x");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line =
        "Interrupted: /US40000 \\Storage Card\\os.bin at 0x00040000, Block 0x" +
        text.substr(at + 9, 8) + " not complete\n\r";

    const test::run_result declined = update({}, "n");
    EXPECT_NE(declined.out.find(line), std::string::npos) << declined.out;
    EXPECT_TRUE(std::filesystem::exists(journal()));

    // An erase elsewhere: the line, and the journal kept as it was.
    const test::run_result other = run_romwarden(dir(), {"/ES300000,20000", "/K", "/Q"});
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_NE(other.out.find(line), std::string::npos) << other.out;
    EXPECT_EQ(read_file(journal()), text);

    const test::run_result same = update({"/K", "/Q"});
    EXPECT_EQ(same.exit_code, 0);
    EXPECT_NE(same.out.find(line), std::string::npos) << same.out;
    EXPECT_FALSE(std::filesystem::exists(journal()));
    const test::run_result clean = update({"/K", "/Q"});
    EXPECT_EQ(clean.out.find("Interrupted"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("Kept 3 of 3 Blocks"), std::string::npos) << clean.out;
}

// The journal names the backup of /W, and a dry run of the same update
// plans the journal's block as "redo" (written whatever it holds) and
// leaves the journal for the run that redoes it.
TEST_F(CutBoard, TheDryRunPlansTheJournalsBlockAsRedo) {
    const std::uint64_t total = accesses();
    set_cut(total / 2);
    ASSERT_EQ(update({"/Q", "/W\\Storage Card\\old.img"}).exit_code, 128 + 9);
    set_cut(0);
    const std::string text = read_file(journal());
    EXPECT_NE(text.find("\nbackup \\Storage Card\\old.img\n"), std::string::npos) << text;
    const std::size_t at = text.find("\nblock 0x");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string block = text.substr(at + 9, 8);

    const test::run_result dry = update({"/K", "/N"});
    EXPECT_EQ(dry.exit_code, 0) << dry.out;
    const std::size_t line = dry.out.find("\rN:0x" + block + ",0x");
    ASSERT_NE(line, std::string::npos) << dry.out;
    const std::size_t action = dry.out.find(':', line + 4);
    EXPECT_EQ(dry.out.substr(action, 6), ":redo ") << dry.out;
    EXPECT_EQ(dry.out.find(":redo ", action + 1), std::string::npos) << dry.out;
    EXPECT_TRUE(std::filesystem::exists(journal()));

    // Even a block that reads right is redone.
    const test::run_result same = update({"/K", "/Q"});
    EXPECT_EQ(same.exit_code, 0) << same.out;
    EXPECT_NE(same.out.find("E:0x" + block), std::string::npos) << same.out;
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

// An interrupted erase: the same erase under /N /K plans the journal's
// block as "redo 0" even where it reads erased, and the run redoes it.
TEST_F(CutBoard, TheDryRunOfAnInterruptedEraseRedoesItsBlock) {
    const std::vector<std::string> erase{"/ES40000,60000", "/F\\Storage Card\\os.bin"};
    set_cut(0xFFFFFFFF);
    const std::string flash = read_file(dir() / "flash.bin");
    (void)run_romwarden(dir(), {erase[0], erase[1], "/Q"});
    const std::string events = read_file(dir() / "events.log");
    const std::size_t at = events.find("not reached: ");
    ASSERT_NE(at, std::string::npos) << events;
    const std::uint64_t total = std::strtoull(events.c_str() + at + 13, nullptr, 10);
    write_file(dir() / "flash.bin", flash);
    set_cut(total / 2);
    ASSERT_EQ(run_romwarden(dir(), {erase[0], erase[1], "/Q"}).exit_code, 128 + 9);
    set_cut(0);
    const std::string text = read_file(journal());
    const std::size_t block_at = text.find("\nblock 0x");
    ASSERT_NE(block_at, std::string::npos) << text;
    const std::string block = text.substr(block_at + 9, 8);

    const test::run_result dry = run_romwarden(dir(), {erase[0], erase[1], "/K", "/N"});
    EXPECT_EQ(dry.exit_code, 0) << dry.out;
    const std::size_t line = dry.out.find("\rN:0x" + block + ",0x");
    ASSERT_NE(line, std::string::npos) << dry.out;
    const std::size_t action = dry.out.find(':', line + 4);
    EXPECT_EQ(dry.out.substr(action, 8), ":redo 0 ") << dry.out;
    EXPECT_TRUE(std::filesystem::exists(journal()));
}

// An erase cut in a block that then reads erased (its erase had all but
// finished): the same erase with /K plans that block as a redo, backs it
// up with /W, and erases it again, keeping only the blocks before it.
TEST_F(CutBoard, AnInterruptedErasesBlockIsErasedAgainThoughItReadsErased) {
    const std::vector<std::string> erase = {"/ES40000,60000", "/Q"};
    const std::uint64_t total = accesses(erase);
    set_cut(total / 2);
    ASSERT_EQ(run_romwarden(dir(), erase).exit_code, 128 + 9);
    set_cut(0);
    const std::string text = read_file(journal());
    const std::size_t at = text.find("\nblock 0x");
    ASSERT_NE(at, std::string::npos) << text;
    const std::uint32_t block =
        static_cast<std::uint32_t>(std::stoul(text.substr(at + 9, 8), nullptr, 16));
    ASSERT_GT(block, 0x40000u);
    std::string flash = read_file(dir() / "flash.bin");
    flash.replace(block, 0x20000, std::string(0x20000, '\xFF'));
    write_file(dir() / "flash.bin", flash);
    const std::string name = text.substr(at + 9, 8);
    const unsigned before = (block - 0x40000) / 0x20000;

    const test::run_result dry = run_romwarden(dir(), {"/ES40000,60000", "/K", "/N"});
    EXPECT_EQ(dry.exit_code, 0) << dry.out;
    EXPECT_NE(dry.out.find("\rN:0x" + name + ",0x20000:redo 0 "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Plan: erase " + std::to_string(3 - before) + ", keep " +
                           std::to_string(before) + " of 3 Blocks"),
              std::string::npos)
        << dry.out;
    EXPECT_TRUE(std::filesystem::exists(journal()));

    const test::run_result same =
        run_romwarden(dir(), {"/ES40000,60000", "/K", "/Q", "/W\\Storage Card\\old.img"});
    EXPECT_EQ(same.exit_code, 0) << same.out;
    EXPECT_NE(same.out.find("Backup 0x" + name + " Size 0x"), std::string::npos) << same.out;
    EXPECT_NE(same.out.find("Kept " + std::to_string(before) + " of 3 Blocks"), std::string::npos)
        << same.out;
    EXPECT_EQ(read_file(dir() / "flash.bin").substr(0x40000, 0x60000),
              std::string(0x60000, '\xFF'));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

} // namespace
