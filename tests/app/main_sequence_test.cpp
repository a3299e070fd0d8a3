// The narrowing of the wide command line and the word dump.
#include "access/layout.h"
#include "app/main_sequence.h"
#include "app/options.h"
#include "flashdrv/chip.h"
#include "image/actions.h"
#include "image/backup.h"
#include "platform/console.h"
#include "platform/host/host.h"
#include "platform/physmem.h"
#include "sim/board.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

class MainSequence : public ::testing::Test {
  protected:
    void SetUp() override {
        options_power_on();
        console_power_on();
        main_sequence_power_on();
    }
};

struct narrow_case {
    const char* name;
    std::wstring wide;
    std::int32_t result;
    std::string narrow; // command_line afterwards
    std::string output;
};

void PrintTo(const narrow_case& row, std::ostream* out) {
    *out << row.name;
}

class MainSequenceNarrow : public MainSequence,
                           public ::testing::WithParamInterface<narrow_case> {};

TEST_P(MainSequenceNarrow, NarrowsOrRefuses) {
    ::testing::internal::CaptureStdout();
    const std::int32_t result = narrow_command_line(GetParam().wide.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().output);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(std::string(options.command_line), GetParam().narrow);
    EXPECT_EQ(run_failed(), result != 0);
}

const narrow_case narrow_cases[] = {
    {"empty", L"", 0, "", ""},
    {"options", L"/DA \"/Fa b\"", 0, "/DA \"/Fa b\"", ""},
    {"bytes_up_to_ff", L"/F\u00e9\u0080\u00ff", 0, "/F\xE9\x80\xFF", ""},
    {"longest", std::wstring(255, L'a'), 0, std::string(255, 'a'), ""},
    {"one_too_long", std::wstring(256, L'a'), -1, "",
     "Command Line too long: 256 characters, at most 255\n\r"},
    {"character_above_ff", L"/F\u0100x", -1, "",
     "Command Line character 0x100 has no 8-bit form\n\r"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainSequenceNarrow, ::testing::ValuesIn(narrow_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(MainSequence, MissingCommandLineStaysEmpty) {
    EXPECT_EQ(narrow_command_line(nullptr), 0);
    EXPECT_STREQ(options.command_line, "");
}

TEST_F(MainSequence, RefusedLineIsNotCutIntoTheBuffer) {
    ASSERT_EQ(narrow_command_line(L"/Q"), 0);
    EXPECT_EQ(narrow_command_line(std::wstring(300, L'/').c_str()), -1);
    EXPECT_STREQ(options.command_line, "/Q");
}

std::string line_start(const std::uint8_t* p) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "\n\r %08" PRIxPTR " ",
                  reinterpret_cast<std::uintptr_t>(p));
    return text.data();
}

TEST_F(MainSequence, WordDumpShowsLittleEndianWordsAndPrintableBytes) {
    std::array<std::uint8_t, 48> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    bytes[0] = 0x1F; // last below the printable range
    bytes[1] = 0x20;
    bytes[2] = 0x7F; // last printable
    bytes[3] = 0x80;
    bytes[47] = 0xFF;
    verbosity = 0xFFFF;
    ::testing::internal::CaptureStdout();
    dump_words(bytes.data(), 48);
    const std::string expected =
        line_start(bytes.data()) + "807f201f 17161514 1b1a1918 1f1e1d1c . \x7F" +
        std::string(13, '.') + line_start(bytes.data() + 16) +
        "23222120 27262524 2b2a2928 2f2e2d2c  !\"#$%&'()*+,-./" + line_start(bytes.data() + 32) +
        "33323130 37363534 3b3a3938 ff3e3d3c 0123456789:;<=>.";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST_F(MainSequence, WordDumpPrintsWholeLinesOnlyAndOnlyAtClass0x80) {
    std::array<std::uint8_t, 48> bytes{};
    bytes.fill('A');
    verbosity = 0x80;
    ::testing::internal::CaptureStdout();
    dump_words(bytes.data(), 40);
    const std::string two_lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(two_lines, line_start(bytes.data()) + "41414141 41414141 41414141 41414141 " +
                             std::string(16, 'A') + line_start(bytes.data() + 16) +
                             "41414141 41414141 41414141 41414141 " + std::string(16, 'A'));
    verbosity = 0x7F;
    ::testing::internal::CaptureStdout();
    dump_words(bytes.data(), 48);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Without a board nothing can be mapped: window 0 is missing. The run says so
// once and touches no flash: no device dump, no action, no registry erase.
class MainSequenceNoFlash : public MainSequence {
  protected:
    void SetUp() override {
        MainSequence::SetUp();
        sim::board_power_on();
        host_power_on();
        layout_power_on();
        physmem_power_on();
        flash16_power_on();
        flash32_power_on();
        image_power_on();
    }
};

TEST_F(MainSequenceNoFlash, RunSaysSoOnceAndFails) {
    test::temp_dir dir;
    const std::wstring file = L"/F" + (dir / "dump.img").wstring();
    const std::wstring line = L"/V4 /Y /Q /DA " + file;
    ::testing::internal::CaptureStdout();
    const std::int32_t result = main_sequence(line.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Xscale Memctrlr...32Bit Bootwidth\n\r"
                                                        "Cannot map Flash, no Flash access\n\r");
    EXPECT_EQ(result, status_unchanged);
    EXPECT_FALSE(std::filesystem::exists(dir / "dump.img"));
    EXPECT_EQ(options.cmd_word_count, 0);
}

TEST_F(MainSequenceNoFlash, EraseIsNeitherAskedNorDone) {
    ::testing::internal::CaptureStdout();
    const std::int32_t result = main_sequence(L"/EA /Q /V1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Xscale Memctrlr...32Bit Bootwidth\n\r"
                                                        "Cannot map Flash, no Flash access\n\r");
    EXPECT_EQ(result, status_unchanged);
}

// What a dry run says in place of the backup, at class 0x08, and that it
// writes none.
TEST_F(MainSequence, BackupOfADryRunIsOnlyALine) {
    struct dry_case {
        backup_span span;
        std::uint32_t mask;
        std::string line;
    };
    const dry_case cases[] = {
        {{0x100000, 0x60000, true},
         verbosity_initial,
         "Backup 0x00100000 Size 0x60000 to b.img not written: dry Run\n\r"},
        {{0x100000, 0x60000, true},
         msg_progress,
         "Backup 0x00100000 Size 0x60000 to b.img not written: dry Run\n\r"},
        {{0x100000, 0x60000, true}, 0x7F & ~msg_progress, ""},
        {{0, 0, true}, verbosity_initial, "Backup not needed: no Block changes\n\r"},
        {{0, 0, false}, verbosity_initial, ""},
    };
    for (const auto& c : cases) {
        backup_power_on();
        verbosity = c.mask;
        ::testing::internal::CaptureStdout();
        report_backup_dry_run("b.img", c.span);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_FALSE(backup_attempted());
        EXPECT_FALSE(run_failed());
    }
}

TEST_F(MainSequence, BoardIdentificationIsZero) {
    EXPECT_EQ(query_board_id(), 0u);
}

} // namespace
