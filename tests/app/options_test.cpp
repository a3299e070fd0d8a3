// Splitting of the command line into words and interpretation of the options.
#include "access/layout.h"
#include "app/options.h"
#include "platform/console.h"
#include "tests/support/help_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

words split(const std::string& text) {
    EXPECT_EQ(split_command_line(text.c_str()), 1);
    words result;
    for (std::int32_t i = 1; i < options.cmd_word_count; ++i) {
        result.emplace_back(options.cmd_words[i]);
    }
    return result;
}

class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        options_power_on();
        console_power_on();
    }
    void TearDown() override { release_command_line(); }
};

// ------------------------------------------------------------------ splitting

struct split_case {
    const char* name;
    std::string text;
    words expected;
};

void PrintTo(const split_case& row, std::ostream* out) {
    *out << row.name;
}

class OptionsSplit : public Options, public ::testing::WithParamInterface<split_case> {};

TEST_P(OptionsSplit, YieldsTheWords) {
    EXPECT_EQ(split(GetParam().text), GetParam().expected);
    EXPECT_EQ(options.cmd_word_count, static_cast<std::int32_t>(GetParam().expected.size()) + 1);
}

const split_case split_cases[] = {
    {"empty", "", {}},
    {"only_blanks", "  \t ", {}},
    {"one_word", "/DA", {"/DA"}},
    {"blank_runs", "  /DA   /Q  ", {"/DA", "/Q"}},
    {"every_blank_separates", "a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
    {"high_bytes_are_no_blanks",
     "a\xA0"
     "b\x85"
     "c",
     {"a\xA0"
      "b\x85"
      "c"}},
    {"quoted_path_with_space",
     "/DA \"/F\\Storage Card\\my image.img\"",
     {"/DA", "/F\\Storage Card\\my image.img"}},
    {"quotes_inside_a_word", "\"ab c\"d", {"ab cd"}},
    {"quote_pairs_join", "a\"\"b", {"ab"}},
    {"empty_quotes_alone_give_no_word", "\"\"", {}},
    {"empty_quotes_between_words", "a \"\" b", {"a", "b"}},
    {"quoted_blank_starts_a_word", "\" a\"", {" a"}},
    {"unterminated_quote_runs_to_the_end", "/Q \"/Fa b", {"/Q", "/Fa b"}},
    {"escaped_quote_is_literal", "a\\\"b c", {"a\"b", "c"}},
    {"escaped_quote_does_not_toggle", "\\\"a b\\\"", {"\"a", "b\""}},
    {"escaped_quote_inside_quotes", "\"a\\\" b\"", {"a\" b"}},
    {"two_backslashes_give_one", "a\\\\b", {"a\\b"}},
    {"backslash_before_other_is_kept", "\\Storage\\x", {"\\Storage\\x"}},
    {"backslash_at_the_end_stays", "/Fab\\", {"/Fab\\"}},
    {"backslash_pair_then_quote_toggles", "\\\\\"a b\"", {"\\a b"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OptionsSplit, ::testing::ValuesIn(split_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Options, TextHoldsPlaceholderAndAZeroPerBlank) {
    ASSERT_EQ(split_command_line("a  b"), 1);
    // n + 2 bytes: the placeholder, a, two zeros for two blanks, b, the final zero.
    EXPECT_EQ(std::string(options.cmd_text, 6), std::string("Xa\0\0b\0", 6));
    EXPECT_EQ(options.cmd_words[0], options.cmd_text);
    EXPECT_EQ(options.cmd_words[1], options.cmd_text + 1);
    EXPECT_EQ(options.cmd_words[2], options.cmd_text + 4);
}

TEST_F(Options, ReleaseFreesTheWordsAndMayRunTwice) {
    ASSERT_EQ(split_command_line("/DA /Q"), 1);
    release_command_line();
    EXPECT_EQ(options.cmd_text, nullptr);
    EXPECT_EQ(options.cmd_words, nullptr);
    EXPECT_EQ(options.cmd_word_count, 0);
    release_command_line();
    EXPECT_EQ(options.cmd_word_count, 0);
    EXPECT_TRUE(interpret_options_for(nullptr));
}

// ------------------------------------------------------------- interpretation

// A layout whose every partition field differs, so a letter that reads the
// wrong field shows.
flash_layout test_layout() {
    flash_layout layout{};
    layout.flash_size = 0x4000000;
    layout.boot_base = 0x1100;
    layout.boot_size = 0x1200;
    layout.os_base = 0x2100;
    layout.os_size = 0x2200;
    layout.psm_base = 0x3100;
    layout.psm_size = 0x3200;
    layout.reg_base = 0x4100;
    layout.reg_size = 0x4200;
    layout.rsv_base = 0x5100;
    layout.rsv_size = 0x5200;
    return layout;
}

struct option_state {
    std::int32_t action = action_none;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t raw = 0;
    std::uint32_t flags = 0;
    std::uint32_t mask = verbosity_initial;
    std::int32_t reset = reset_none;
    std::uint32_t registry = 0;
    std::uint32_t quiet_flag = 0;
    std::uint32_t keep = 0;
    std::uint32_t dry = 0;
    std::string path = default_image_path;
    bool all_interpreted = true;

    bool operator==(const option_state&) const = default;
};

std::ostream& operator<<(std::ostream& out, const option_state& s) {
    return out << std::hex << "{action " << s.action << " address 0x" << s.address << " size 0x"
               << s.size << " raw " << s.raw << " flags 0x" << s.flags << " verbosity 0x" << s.mask
               << " reset " << s.reset << " registry " << s.registry << " quiet " << s.quiet_flag
               << " keep " << s.keep << " dry " << s.dry << " path \"" << s.path << "\" all "
               << s.all_interpreted << "}";
}

option_state with(void (*change)(option_state&)) {
    option_state s;
    change(s);
    return s;
}

struct option_case {
    const char* name;
    std::string text;
    option_state expected;
    std::string output; // everything printed
};

void PrintTo(const option_case& row, std::ostream* out) {
    *out << row.name;
}

// What the option record and the console's mask hold now.
option_state recorded(bool all_interpreted) {
    option_state seen;
    seen.all_interpreted = all_interpreted;
    seen.action = options.action;
    seen.address = options.action_address;
    seen.size = options.action_size;
    seen.raw = options.raw_dump;
    seen.flags = options.boot_flags;
    seen.mask = verbosity;
    seen.reset = options.reset_kind;
    seen.registry = options.registry_erase;
    seen.quiet_flag = options.quiet;
    seen.keep = options.keep_unchanged;
    seen.dry = options.dry_run;
    seen.path = options.image_path;
    return seen;
}

class OptionsOne : public Options, public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionsOne, RecordsTheChoices) {
    const flash_layout layout = test_layout();
    ASSERT_EQ(split_command_line(GetParam().text.c_str()), 1);
    ::testing::internal::CaptureStdout();
    const bool all_interpreted = interpret_options_for(&layout);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorded(all_interpreted), GetParam().expected);
    EXPECT_EQ(output, GetParam().output);
}

// clang-format off
const option_case option_cases[] = {
    {"no_words", "", {}, ""},
    {"unknown_words_are_ignored", "/Z DA -DA / /R /Rx", {}, ""},
    // Dump and its partition letters.
    {"dump_whole_flash", "/DA", with([](option_state& s) { s.action = action_dump; s.size = 0x4000000; }), ""},
    {"raw_dump_whole_flash", "/dA", with([](option_state& s) { s.action = action_dump; s.size = 0x4000000; s.raw = 1; }), ""},
    {"dump_boot", "/DB", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    {"dump_os", "/DO", with([](option_state& s) { s.action = action_dump; s.address = 0x2100; s.size = 0x2200; }), ""},
    {"dump_psm", "/DP", with([](option_state& s) { s.action = action_dump; s.address = 0x3100; s.size = 0x3200; }), ""},
    {"dump_registry", "/DR", with([](option_state& s) { s.action = action_dump; s.address = 0x4100; s.size = 0x4200; }), ""},
    {"dump_reserved", "/DX", with([](option_state& s) { s.action = action_dump; s.address = 0x5100; s.size = 0x5200; }), ""},
    {"letter_is_case_exact", "/Da", {}, ""},
    {"lower_letter_keeps_raw_flag", "/da", with([](option_state& s) { s.raw = 1; }), ""},
    {"bare_dump_is_no_action", "/D", {}, ""},
    {"last_dump_decides_raw", "/dA /DB", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    // Update and erase.
    {"update_sets_only_the_address", "/UO", with([](option_state& s) { s.action = action_update; s.address = 0x2100; }), ""},
    {"update_keeps_an_earlier_size", "/DB /UO", with([](option_state& s) { s.action = action_update; s.address = 0x2100; s.size = 0x1200; }), ""},
    {"erase_registry_partition", "/ER", with([](option_state& s) { s.action = action_erase; s.address = 0x4100; s.size = 0x4200; }), ""},
    {"unknown_letter_cancels", "/DA /EZ", with([](option_state& s) { s.size = 0x4000000; }), ""},
    {"lower_case_prefix", "/uB", with([](option_state& s) { s.action = action_update; s.address = 0x1100; }), ""},
    // Explicit ranges.
    {"range_address_and_size", "/ES1F80000,80000", with([](option_state& s) { s.action = action_erase; s.address = 0x1F80000; s.size = 0x80000; }), ""},
    {"range_address_only", "/DS1000", with([](option_state& s) { s.action = action_dump; s.address = 0x1000; }), ""},
    {"range_prefixes_and_cases", "/DS0x10,0Xab", with([](option_state& s) { s.action = action_dump; s.address = 0x10; s.size = 0xAB; }), ""},
    {"range_lower_digits", "/DSabc,def", with([](option_state& s) { s.action = action_dump; s.address = 0xABC; s.size = 0xDEF; }), ""},
    {"range_largest", "/DSFFFFFFFF,ffffffff", with([](option_state& s) { s.action = action_dump; s.address = 0xFFFFFFFF; s.size = 0xFFFFFFFF; }), ""},
    {"range_leading_zeros_fit", "/DS000000000001,0000000002", with([](option_state& s) { s.action = action_dump; s.address = 1; s.size = 2; }), ""},
    {"range_trailing_text_ignored", "/DS10,5xyz", with([](option_state& s) { s.action = action_dump; s.address = 0x10; s.size = 5; }), ""},
    {"range_without_comma", "/DB /DS10;5", with([](option_state& s) { s.action = action_dump; s.address = 0x10; s.size = 0x1200; }), ""},
    {"address_too_wide_keeps_both", "/DB /DS100000000,10", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    {"size_too_wide_keeps_size", "/DB /DS10,100000000", with([](option_state& s) { s.action = action_dump; s.address = 0x10; s.size = 0x1200; }), ""},
    {"no_digits_keeps_both", "/DB /DS,5", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    {"prefix_without_digits", "/DB /DS0x,5", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    {"no_sign_accepted", "/DB /DS-1,5", with([](option_state& s) { s.action = action_dump; s.address = 0x1100; s.size = 0x1200; }), ""},
    {"update_range_reads_address_only", "/US80000,1000", with([](option_state& s) { s.action = action_update; s.address = 0x80000; }), ""},
    // An update or erase whose range cannot be read sets no action and is
    // reported once all words are read.
    {"bare_erase_range", "/DB /ES", with([](option_state& s) { s.address = 0x1100; s.size = 0x1200; }), "Cannot read Address in /ES\n\r"},
    {"blank_after_update_s", "/US 80000", {}, "Cannot read Address in /US\n\r"},
    {"update_address_with_trailing_text", "/US80000x", {}, "Cannot read Address in /US80000x\n\r"},
    {"update_address_too_wide", "/US100000000", {}, "Cannot read Address in /US100000000\n\r"},
    {"erase_without_address", "/ES,80000", {}, "Cannot read Address in /ES,80000\n\r"},
    {"erase_without_comma", "/ESF80000.80000", {}, "Cannot read Size in /ESF80000.80000\n\r"},
    {"erase_without_size", "/DB /ES80000", with([](option_state& s) { s.address = 0x1100; s.size = 0x1200; }), "Cannot read Size in /ES80000\n\r"},
    {"erase_size_with_trailing_text", "/ES10,20x", {}, "Cannot read Size in /ES10,20x\n\r"},
    {"erase_prefix_without_digits", "/ES0x,10", {}, "Cannot read Address in /ES0x,10\n\r"},
    {"refusal_under_a_later_silence", "/ES,1 /V0", with([](option_state& s) { s.mask = 0; }), ""},
    {"first_refusal_is_reported", "/US /ES1", {}, "Cannot read Address in /US\n\r"},
    {"later_action_is_dropped_too", "/US,1 /UO", with([](option_state& s) { s.address = 0x2100; }), "Cannot read Address in /US,1\n\r"},
    {"refusal_drops_registry_erase_and_reset", "/Y /RW /ES1 /RC", {}, "Cannot read Size in /ES1\n\r"},
    {"help_ends_before_the_report", "/ES, /?", with([](option_state& s) { s.all_interpreted = false; }), test::help_text},
    // Boot flags.
    {"boot_flags_gather", "/BC /BR", with([](option_state& s) { s.flags = 0xA0; }), ""},
    {"boot_flag_psm", "/bP", with([](option_state& s) { s.flags = 0x40; }), ""},
    {"boot_flag_letter_is_case_exact", "/Bc", {}, "Unknown add. Bootflag c\n\r"},
    {"boot_flag_unknown_under_silence", "/V0 /Bx", with([](option_state& s) { s.mask = 0; }), "Unknown add. Bootflag x\n\r"},
    {"bare_boot_flag_prints_its_zero", "/B", {}, std::string("Unknown add. Bootflag \0\n\r", 25)},
    // Verbosity.
    {"level_0", "/V0", with([](option_state& s) { s.mask = 0; }), ""},
    {"level_1", "/V1", with([](option_state& s) { s.mask = 0x4; }), ""},
    {"level_2_lower_case", "/v2", with([](option_state& s) { s.mask = 0x4E; }), ""},
    {"level_3", "/V3", with([](option_state& s) { s.mask = 0x7E; }), ""},
    {"level_4", "/V4", with([](option_state& s) { s.mask = 0xFFFF; }), ""},
    {"unknown_levels_ignored", "/V9 /V /V:", {}, ""},
    {"last_level_wins", "/V4 /V1", with([](option_state& s) { s.mask = 0x4; }), ""},
    // Reset, registry, quiet, file.
    {"warm_then_cold", "/RW /RC", with([](option_state& s) { s.reset = reset_cold; }), ""},
    {"cold_then_warm", "/rc /rw", with([](option_state& s) { s.reset = reset_warm; }), ""},
    {"longer_reset_word", "/RWX", with([](option_state& s) { s.reset = reset_warm; }), ""},
    {"registry_erase", "/Yes", with([](option_state& s) { s.registry = 1; }), ""},
    {"quiet", "/Qx", with([](option_state& s) { s.quiet_flag = 1; }), ""},
    {"keep_unchanged", "/kx", with([](option_state& s) { s.keep = 1; }), ""},
    {"keep_with_update", "/UO /K", with([](option_state& s) { s.action = action_update; s.address = 0x2100; s.keep = 1; }), ""},
    {"dry_run", "/nx", with([](option_state& s) { s.dry = 1; }), ""},
    {"dry_run_with_erase", "/EP /N /K", with([](option_state& s) { s.action = action_erase; s.address = 0x3100; s.size = 0x3200; s.dry = 1; s.keep = 1; }), ""},
    {"file", "\"/F\\Storage Card\\a.img\"", with([](option_state& s) { s.path = "\\Storage Card\\a.img"; }), ""},
    {"bare_file_is_empty", "/F", with([](option_state& s) { s.path = ""; }), ""},
    {"last_file_wins", "/fa /Fb", with([](option_state& s) { s.path = "b"; }), ""},
    // Help ends the interpretation.
    {"help_first", "/? /DA", with([](option_state& s) { s.all_interpreted = false; }), test::help_text},
    {"help_after_dump", "/DA /? /Q", with([](option_state& s) { s.action = action_dump; s.size = 0x4000000; s.all_interpreted = false; }), test::help_text},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, OptionsOne, ::testing::ValuesIn(option_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Options, LettersNeedALayout) {
    ASSERT_EQ(split_command_line("/DA /ES10,20"), 1);
    EXPECT_TRUE(interpret_options_for(nullptr));
    EXPECT_EQ(options.action, action_erase);
    EXPECT_EQ(options.action_address, 0x10u);
    EXPECT_EQ(options.action_size, 0x20u);
    release_command_line();
    ASSERT_EQ(split_command_line("/ES10,20 /DB"), 1);
    EXPECT_TRUE(interpret_options_for(nullptr));
    EXPECT_EQ(options.action, action_none);
}

TEST_F(Options, FilePointsIntoTheWords) {
    ASSERT_EQ(split_command_line("\"/Fmy file\""), 1);
    EXPECT_TRUE(interpret_options_for(nullptr));
    EXPECT_EQ(options.image_path, options.cmd_words[1] + 2);
    EXPECT_STREQ(options.image_path, "my file");
}

// /W names the backup's file, the rest of its word; /RW stays the reset.
TEST_F(Options, BackupPathIsTheRestOfTheWord) {
    struct backup_case {
        const char* text;
        const char* path; // null: no backup
        std::int32_t reset;
    };
    const backup_case cases[] = {
        {"/UO", nullptr, reset_none},
        {"/UO /Wb.img", "b.img", reset_none},
        {"/wlower", "lower", reset_none},
        {"/W", "", reset_none},
        {"/Wa /Wlast", "last", reset_none},
        {"/RW", nullptr, reset_warm},
        {"\"/W\\Storage Card\\old.img\" /RC", "\\Storage Card\\old.img", reset_cold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        options_power_on();
        ASSERT_EQ(split_command_line(c.text), 1);
        EXPECT_TRUE(interpret_options_for(nullptr));
        if (c.path == nullptr) {
            EXPECT_EQ(options.backup_path, nullptr);
        } else {
            EXPECT_STREQ(options.backup_path, c.path);
        }
        EXPECT_EQ(options.reset_kind, c.reset);
    }
    options_power_on();
    EXPECT_EQ(options.backup_path, nullptr);
}

TEST_F(Options, PowerOnForgetsTheLineTheWordsAndEveryChoice) {
    const flash_layout layout = test_layout();
    std::strcpy(options.command_line, "/dB /BC /RC /Y /Q /K /N /Fa");
    ASSERT_EQ(split_command_line(options.command_line), 1);
    EXPECT_TRUE(interpret_options_for(&layout));
    ASSERT_NE(recorded(true), option_state{});
    options_power_on();
    EXPECT_EQ(recorded(true), option_state{});
    EXPECT_STREQ(options.command_line, "");
    EXPECT_EQ(options.cmd_text, nullptr);
    EXPECT_EQ(options.cmd_words, nullptr);
    EXPECT_EQ(options.cmd_word_count, 0);
}

} // namespace
