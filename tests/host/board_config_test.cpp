// board.toml: what a board file may say, the messages for what it may not,
// and the defaults that fill in the rest.
#include "sim/board.h"
#include "sim/board_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* source = "/boards/test/board.toml";

struct bad_file {
    const char* text;
    const char* key;  // the key the message names
    const char* what; // and what it says about it
};

// Every line of the table is refused with one message that names the file
// and the key; none of them may crash or be taken.
const bad_file bad_files[] = {
    {"colour = 3\n", "unknown key 'colour'", ""},
    {"[faults]\nslow = 1\n", "unknown key 'faults.slow'", ""},
    {"[extra]\nx = 1\n", "unknown key 'extra'", ""},
    {"bus_width = \"32\"\n", "'bus_width'", "integer"},
    {"bus_width = 32.0\n", "'bus_width'", "integer"},
    {"bus_width = 24\n", "'bus_width'", "out of range"},
    {"device_code = 0x10000\n", "'device_code'", "out of range"},
    {"device_code = -1\n", "'device_code'", "out of range"},
    {"manufacturer_code = true\n", "'manufacturer_code'", "integer"},
    {"buffer_code = 11\n", "'buffer_code'", "out of range"},
    {"board_library = 1\n", "'board_library'", "true or false"},
    {"hal_reboot = \"no\"\n", "'hal_reboot'", "true or false"},
    {"lock_model = \"sometimes\"\n", "'lock_model'", "not one of"},
    {"lock_model = 1\n", "'lock_model'", "must be one of"},
    {"sdram_config = 0x100000000\n", "'sdram_config'", "out of range"},
    {"serial_iobase = [1]\n", "'serial_iobase'", "integer"},
    {"chip_size = 0x3000\n", "'chip_size'", "power of two"},
    {"chip_size = 0x4000000\n", "'chip_size'", "larger than"},
    {"block_size = 0x40000\n", "'block_size'", "exceed"},
    {"device_code = 0x1234\n", "'device_code'", "known geometry"},
    {"device_code_high = 0x001D\n", "'device_code_high'", "one size"},
    {"faults = 3\n", "'faults'", "table"},
    {"[faults]\nnever_ready = \"middle\"\n", "'faults.never_ready'", "not one of"},
    {"bus_width = 16\n[faults]\nnever_ready = \"high\"\n", "'faults.never_ready'", "one chip"},
    {"[faults]\nerase_fails = 0x100\n", "'faults.erase_fails'", "array"},
    {"[faults]\nprogram_fails = [\"0x100\"]\n", "'faults.program_fails'", "integer"},
    {"[faults]\nerase_fails = [0x2000000]\n", "'faults.erase_fails'", "beyond the flash"},
    {"[faults]\nvpp_low = [0x2000000]\n", "'faults.vpp_low'", "beyond the flash"},
    {"[faults]\nstuck_bits = [0x2000000]\n", "'faults.stuck_bits'", "beyond the flash"},
    {"bus_width = 16\n[faults]\nstuck_bits = [0x1000000]\n", "'faults.stuck_bits'",
     "beyond the flash"},
    {"[faults]\nbusy_polls = -2\n", "'faults.busy_polls'", "out of range"},
    // A key of the other table, however the table is written.
    {"busy_polls = 3\n", "unknown key 'busy_polls'", ""},
    {"bus_width = 16\nnever_ready = \"low\"\n", "unknown key 'never_ready'", ""},
    {"erase_fails = [0x0]\n", "unknown key 'erase_fails'", ""},
    {"[faults]\nbus_width = 16\n", "unknown key 'faults.bus_width'", ""},
    {"faults.device_code = 0x18\n", "unknown key 'faults.device_code'", ""},
    {"faults = {busy_polls = 1, lock_model = \"none\"}\n", "unknown key 'faults.lock_model'", ""},
    // [timing]: each key in its range, in its own table.
    {"timing = 3\n", "'timing'", "table"},
    {"[timing]\nslow = 1\n", "unknown key 'timing.slow'", ""},
    {"[timing]\nbusy_polls = 1\n", "unknown key 'timing.busy_polls'", ""},
    {"factor = 2\n", "unknown key 'factor'", ""},
    {"[faults]\nerase_us = 5\n", "unknown key 'faults.erase_us'", ""},
    {"[timing]\nfactor = 1001\n", "'timing.factor'", "1001 is out of range (0x0 to 0x3E8)"},
    {"[timing]\nfactor = 1.5\n", "'timing.factor'", "integer"},
    {"[timing]\nerase_us = 100000001\n", "'timing.erase_us'", "out of range"},
    {"[timing]\nparameter_erase_us = -1\n", "'timing.parameter_erase_us'", "out of range"},
    {"[timing]\nbuffer_program_us = 100000001\n", "'timing.buffer_program_us'", "out of range"},
    {"[timing]\nword_program_us = 100000001\n", "'timing.word_program_us'", "out of range"},
    {"[timing]\nlock_clear_us = 100000001\n", "'timing.lock_clear_us'", "out of range"},
    {"[timing]\nlock_set_us = 100000001\n", "'timing.lock_set_us'", "out of range"},
    {"[timing]\nbuffer_request_us = 100000001\n", "'timing.buffer_request_us'", "out of range"},
    {"[timing]\nspin_unit_ns = 0\n", "'timing.spin_unit_ns'", "out of range (0x1 to 0x186A0)"},
    {"[timing]\nbus_cycle_ns = 100001\n", "'timing.bus_cycle_ns'", "out of range"},
    // A chip smaller than its part would show the part's start again past its end.
    {"bus_width = 16\nchip_size = 0x100000\n", "'chip_size'",
     "0x100000 is smaller than device_code 0x18, a part of 0x1000000 bytes"},
    {"device_code = 0x881B\nchip_size = 0x800000\n", "'chip_size'", "device_code 0x881B"},
    {"device_code = 0x0017\ndevice_code_high = 0x0018\nchip_size = 0x800000\n", "'chip_size'",
     "0x800000 is smaller than device_code_high 0x18, a part of 0x1000000 bytes"},
    // Refused before the parser reads them (the key column: the line).
    {"[a.b.c.d.e.f.g.h.i]\n", ":1:", "nested deeper than 8 levels"},
    {"bus_width = 16\nx = {a = {b = {c = [[[[[1]]]]]}}}\n", ":2:", "nested deeper"},
    {"bus_width = 16\n\xCD\x87 = 1\n",
     ":2:", "a byte that is not ASCII outside a comment (0xCD in column 1)"},
    {"s = \"\"\"\\\n\xC2\xA7\"\"\"\n",
     ":2:", "a byte that is not ASCII in a string (0xC2 in column 1)"},
    {"bus_width = 16 \x80\n", ":1:", "outside a comment (0x80 in column 16)"},
    {"s = '\xFF'\n", ":1:", "in a string (0xFF in column 6)"},
    // A byte-order mark only where an editor writes it: at the very start.
    {"\xEF\xBB\xBF\xEF\xBB\xBF", ":1:", "outside a comment (0xEF in column 1)"},
    {"bus_width = 16\n\xEF\xBB\xBF\n", ":2:", "outside a comment (0xEF in column 1)"},
    {" \xEF\xBB\xBF"
     "bus_width = 16\n",
     ":1:", "outside a comment (0xEF in column 2)"},
    {"\xEF\xBB"
     "bus_width = 16\n",
     ":1:", "outside a comment (0xEF in column 1)"},
    {"\xBB\xBF"
     "bus_width = 16\n",
     ":1:", "outside a comment (0xBB in column 1)"},
    {"\xEF\xBB\xBF"
     "s = \"\xEF\xBB\xBF\"\n",
     ":1:", "in a string (0xEF in column 6)"},
    // Each string ends where the parser ends it, so that the key on the next
    // line is counted: a multi-line string may end in four or five quotes, a
    // backslash escapes in basic strings only, and each kind of quote ends
    // its own kind of string.
    {"x = '''a''''\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = '''a'''''\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"\"\"a\"\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"\"\"a\"\"\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = ''''''\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"\"\"\"a\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = '''a''b'''\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"\"\"a\\\\\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"\"\"a\\\"\"\"\n\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":3:", "nested deeper"},
    {"x = \"\"\"a\\\n  b\"\"\"\na.b.c.d.e.f.g.h.i = 1\n", ":3:", "nested deeper"},
    {"x = '''a\\'''\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = 'a\\'\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"a\\\\\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"a\\\"'\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"'''\"\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = '\"\"\"'\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"\"a.b\".c.d.e.f.g.h.i.j = 1\n", ":1:", "nested deeper"},
    {"x = ['''a''''', [[[[[[[[1]]]]]]]]]\n", ":1:", "nested deeper"},
    {"x = [\"\"\"a\"\"\"\"\", [[[[[[[[1]]]]]]]]]\n", ":1:", "nested deeper"},
    // A string left open at the end of its line ends there, as the parser
    // ends it: the next line is counted as one of its own.
    {"x = 'abc\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = \"abc\\\na.b.c.d.e.f.g.h.i = 1\n", ":2:", "nested deeper"},
    {"x = [\"]\", '}',\n[[[[[[[[1]]]]]]]]]\n", ":2:", "nested deeper"},
};

TEST(BoardConfig, RefusesBadFilesNamingTheKeyAndTheFile) {
    for (const bad_file& bad : bad_files) {
        SCOPED_TRACE(bad.text);
        sim::board_config config;
        sim::board_desc desc;
        std::string error;
        const bool ok = sim::parse_board_config(bad.text, source, config, error) &&
                        sim::resolve_board(config, source, desc, error);
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(source), std::string::npos) << error;
        EXPECT_NE(error.find(bad.key), std::string::npos) << error;
        EXPECT_NE(error.find(bad.what), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// Comments may hold any text, and nesting up to the limit reaches the parser.
TEST(BoardConfig, CommentsHoldAnyTextAndShallowNestingIsRead) {
    sim::board_config config;
    std::string error;
    EXPECT_TRUE(sim::parse_board_config(
        "# J\xC3\xBCrgen's board \xE2\x80\x9C"
        "16-bit\xE2\x80\x9D [a.b.c.d.e.f.g.h.i]\n"
        "bus_width = 16 # \xCD\x87\n[faults]\nerase_fails = [0x0, 0x20000] # [[[[[[[[[\n",
        source, config, error))
        << error;
    EXPECT_EQ(config.faults.erase_fails.size(), 2U);
    EXPECT_FALSE(sim::parse_board_config("a.b.c.d.e.f.g = {h = [1]}\n", source, config, error));
    EXPECT_NE(error.find("unknown key 'a'"), std::string::npos) << error;
}

// Strings that end in four or five quotes, hold escapes or the other quote,
// and a leading byte-order mark reach the parser as they are: the message
// about the value shows what the parser read.
TEST(BoardConfig, StringsOfEveryFormAndALeadingByteOrderMarkReachTheParser) {
    struct read_case {
        const char* text;
        const char* message; // "": the text is a board
    };
    const read_case cases[] = {
        {"lock_model = '''none''''\n", "\"none'\" is not one of"},
        {"lock_model = '''none'''''\n", "\"none''\" is not one of"},
        {"lock_model = \"\"\"none\"\"\"\"\n", "\"none\"\" is not one of"},
        {"lock_model = \"\"\"none\"\"\"\"\"\n", "\"none\"\"\" is not one of"},
        {"lock_model = \"\"\"\"none\"\"\"\n", "\"\"none\" is not one of"},
        {"lock_model = '''\nno''ne'''\n", "\"no''ne\" is not one of"},
        {"lock_model = 'no\\'\n", "\"no\\\" is not one of"},
        {"lock_model = \"no\\\"'\\\\\"\n", "\"no\"'\\\" is not one of"},
        {"lock_model = \"\"\"\\\n    none\"\"\"\nbus_width = 16\n", ""},
        {"\xEF\xBB\xBF"
         "bus_width = 16\n",
         ""},
        {"\xEF\xBB\xBF"
         "# J\xC3\xBCrgen\r\nbus_width = 16\r\n[faults]\r\nbusy_polls = 2\r\n",
         ""},
        {"\xEF\xBB\xBF", ""},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::board_config config;
        sim::board_desc desc;
        std::string error;
        const bool ok = sim::parse_board_config(c.text, source, config, error) &&
                        sim::resolve_board(config, source, desc, error);
        if (*c.message == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(desc.chips, config.bus_width ? 1 : 2);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(std::string(source) + ": key 'lock_model': " + c.message),
                      std::string::npos)
                << error;
        }
    }
}

TEST(BoardConfig, SyntaxErrorNamesTheFileAndLine) {
    sim::board_config config;
    std::string error;
    EXPECT_FALSE(sim::parse_board_config("bus_width = 32\ndevice_code =\n", source, config, error));
    EXPECT_EQ(error.rfind(std::string(source) + ":2:", 0), 0u) << error;
}

TEST(BoardConfig, EmptyFileIsTheDefaultBoard) {
    sim::board_config config;
    sim::board_desc desc;
    std::string error;
    ASSERT_TRUE(sim::parse_board_config("", source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    EXPECT_EQ(desc.chips, 2);
    EXPECT_EQ(desc.flash_size(), 0x2000000u);
    EXPECT_EQ(desc.low.device_code, 0x0018);
    EXPECT_EQ(desc.high.device_code, 0x0018);
    EXPECT_EQ(desc.low.manufacturer_code, 0x0089);
    EXPECT_EQ(desc.low.block_size, 0x20000u);
    EXPECT_EQ(desc.low.locks, sim::lock_model::persistent);
    EXPECT_EQ(desc.family, sim::cpu_family::xscale);
    EXPECT_FALSE(desc.serial_iobase);
    EXPECT_EQ(desc.boot_width_register, 0u);
    EXPECT_EQ(desc.sdram_config, 0xC9u);
    EXPECT_TRUE(desc.board_library && desc.reset_export && desc.hal_reboot);
    EXPECT_FALSE(desc.low.never_ready || desc.high.never_ready);
}

// The chips' operation times: each key where given, else the part's typical
// time times the factor (0 by default: at once); the clock's rates.
TEST(BoardConfig, TimingComesFromTheFactorAndTheKeysOfEachOperation) {
    struct row {
        const char* text;
        sim::op_times low;
        sim::op_times high;
        sim::clock_rates rates;
    };
    constexpr std::uint64_t ms = 1'000'000;
    constexpr std::uint64_t us = 1'000;
    const sim::op_times none{};
    const sim::op_times j3{1000 * ms, 1000 * ms, 218 * us, 210 * us, 500 * ms, 64 * us, 0};
    const sim::op_times j3_twice{2000 * ms, 2000 * ms, 436 * us, 420 * us, 1000 * ms, 128 * us, 0};
    const sim::op_times p30{1200 * ms, 400 * ms, 440 * us, 90 * us, 0, 0, 0};
    const sim::op_times slow_erase{5000 * ms, 0, 0, 0, 0, 0, 0};
    sim::op_times j3_slow_erase = j3;
    j3_slow_erase.erase = 5000 * ms;
    sim::op_times j3_keys = j3_slow_erase;
    j3_keys.buffer_request = 7 * us;
    sim::op_times every_key{1 * us, 2 * us, 3 * us, 4 * us, 5 * us, 6 * us, 7 * us};
    const row rows[] = {
        {"", j3, j3, {250, 120}},
        {"[faults]\nbusy_polls = 3000\n", j3, j3, {250, 120}}, // a board of before
        {"[timing]\nfactor = 0\n", none, none, {250, 120}},
        {"[timing]\nfactor = 1\n", j3, j3, {250, 120}},
        {"[timing]\nfactor = 2\n", j3_twice, j3_twice, {250, 120}},
        {"device_code_high = 0x8821\n[timing]\nfactor = 1\n", j3, p30, {250, 120}},
        {"[timing]\nerase_us = 5000000\n", j3_slow_erase, j3_slow_erase, {250, 120}},
        {"[timing]\nfactor = 0\nerase_us = 5000000\n", slow_erase, slow_erase, {250, 120}},
        {"[timing]\nfactor = 1\nerase_us = 5000000\nbuffer_request_us = 7\n",
         j3_keys,
         j3_keys,
         {250, 120}},
        // A part without times in the table: only its keys.
        {"device_code = 0x8801\n[timing]\nfactor = 5\n", none, none, {250, 120}},
        {"bus_width = 16\ndevice_code = 0x8801\n[timing]\nerase_us = 1\nparameter_erase_us = 2\n"
         "buffer_program_us = 3\nword_program_us = 4\nlock_clear_us = 5\nlock_set_us = 6\n"
         "buffer_request_us = 7\n",
         every_key,
         every_key,
         {250, 120}},
        {"[timing]\nspin_unit_ns = 1000\nbus_cycle_ns = 0\n", j3, j3, {1000, 0}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.text);
        sim::board_config config;
        sim::board_desc desc;
        std::string error;
        ASSERT_TRUE(sim::parse_board_config(c.text, source, config, error) &&
                    sim::resolve_board(config, source, desc, error))
            << error;
        EXPECT_TRUE(desc.low.times == c.low);
        EXPECT_TRUE(desc.high.times == c.high);
        EXPECT_EQ(desc.rates.spin_unit_ns, c.rates.spin_unit_ns);
        EXPECT_EQ(desc.rates.bus_cycle_ns, c.rates.bus_cycle_ns);
    }
    // busy_polls of a board of before keeps its meaning beside the times.
    sim::board_config config;
    sim::board_desc desc;
    std::string error;
    ASSERT_TRUE(sim::parse_board_config("[faults]\nbusy_polls = 3000\n", source, config, error) &&
                sim::resolve_board(config, source, desc, error));
    EXPECT_EQ(desc.low.busy_polls, 3000u);
    EXPECT_EQ(desc.high.busy_polls, 3000u);
}

struct width_case {
    const char* text;
    sim::cpu_family family;
    std::uint32_t register_word;
};

TEST(BoardConfig, BootWidthRegisterFollowsWidthAndFamilyUnlessGiven) {
    const width_case cases[] = {
        {"bus_width = 16\n", sim::cpu_family::xscale, 0x8},
        {"bus_width = 32\n", sim::cpu_family::xscale, 0x0},
        {"bus_width = 16\nserial_iobase = 0xA8050000\n", sim::cpu_family::sa1110, 0x4},
        {"bus_width = 32\nserial_iobase = 0xA8050000\n", sim::cpu_family::sa1110, 0x0},
        {"bus_width = 16\nserial_iobase = 0xA8050001\n", sim::cpu_family::xscale, 0x8},
        {"bus_width = 32\nboot_width_register = 0x12345678\n", sim::cpu_family::xscale, 0x12345678},
    };
    for (const width_case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::board_config config;
        sim::board_desc desc;
        std::string error;
        ASSERT_TRUE(sim::parse_board_config(c.text, source, config, error) &&
                    sim::resolve_board(config, source, desc, error))
            << error;
        EXPECT_EQ(desc.family, c.family);
        EXPECT_EQ(desc.boot_width_register, c.register_word);
    }
}

TEST(BoardConfig, FaultAddressesBecomeChipOffsetsOfTheBlock) {
    sim::board_config config;
    sim::board_desc desc;
    std::string error;
    // On a pair flash address 0x40006 is unit 0x10001 of the high chip: both
    // chips' blocks that hold chip offset 0x20002 fail.
    ASSERT_TRUE(sim::parse_board_config("[faults]\nerase_fails = [0x40006]\nprogram_fails = "
                                        "[0x10]\nnever_ready = \"high\"\nbusy_polls = 7\n",
                                        source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    EXPECT_EQ(desc.low.erase_fails, std::vector<std::uint32_t>{0x20002});
    EXPECT_EQ(desc.high.erase_fails, std::vector<std::uint32_t>{0x20002});
    EXPECT_EQ(desc.low.program_fails, std::vector<std::uint32_t>{0x8});
    EXPECT_FALSE(desc.low.never_ready);
    EXPECT_TRUE(desc.high.never_ready);
    EXPECT_EQ(desc.low.busy_polls, 7u);
    EXPECT_EQ(desc.high.busy_polls, 7u);

    // A 16-bit board: the flash address is the chip offset; "both" is its one chip.
    ASSERT_TRUE(sim::parse_board_config("bus_width = 16\n[faults]\nerase_fails = "
                                        "[0x40006]\nnever_ready = \"both\"\n",
                                        source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    EXPECT_EQ(desc.low.erase_fails, std::vector<std::uint32_t>{0x40006});
    EXPECT_TRUE(desc.low.never_ready);
}

// A worn cell is one byte of one chip; the other faults name blocks of both.
TEST(BoardConfig, StuckBitsNameOneByteOfOneChip) {
    struct row {
        const char* toml;
        std::vector<std::uint32_t> low, high; // chip byte offsets
    };
    const row rows[] = {
        {"[faults]\nstuck_bits = [0x40006]\n", {}, {0x20002}},
        {"[faults]\nstuck_bits = [0x40001, 0x40007]\n", {0x20001}, {0x20003}},
        {"bus_width = 16\n[faults]\nstuck_bits = [0x40007]\n", {0x40007}, {}},
    };
    for (const row& r : rows) {
        sim::board_config config;
        sim::board_desc desc;
        std::string error;
        ASSERT_TRUE(sim::parse_board_config(r.toml, source, config, error) &&
                    sim::resolve_board(config, source, desc, error))
            << error;
        EXPECT_EQ(desc.low.stuck_bits, r.low) << r.toml;
        EXPECT_EQ(desc.high.stuck_bits, r.high) << r.toml;
    }
    sim::board_config config;
    sim::board_desc desc;
    std::string error;
    ASSERT_TRUE(sim::parse_board_config("[faults]\nvpp_low = [0x40006]\nlocked_down = "
                                        "[0x10]\nsequence_errors = [0x80000]\n",
                                        source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    for (const sim::chip_config* chip : {&desc.low, &desc.high}) {
        EXPECT_EQ(chip->vpp_low_blocks, std::vector<std::uint32_t>{0x20002});
        EXPECT_EQ(chip->locked_down, std::vector<std::uint32_t>{0x8});
        EXPECT_EQ(chip->sequence_errors, std::vector<std::uint32_t>{0x40000});
    }
}

TEST(BoardConfig, GeometryOverridesAndUnknownPartWithGeometry) {
    sim::board_config config;
    sim::board_desc desc;
    std::string error;
    ASSERT_TRUE(sim::parse_board_config("bus_width = 16\ndevice_code = 0x1234\nchip_size = "
                                        "0x400000\nblock_size = 0x10000\nbuffer_code = 6\n"
                                        "lock_model = \"power-on-locked\"\n",
                                        source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    EXPECT_EQ(desc.chips, 1);
    EXPECT_EQ(desc.flash_size(), 0x400000u);
    EXPECT_EQ(desc.low.block_size, 0x10000u);
    EXPECT_EQ(desc.low.buffer_code, 6);
    EXPECT_EQ(desc.low.locks, sim::lock_model::power_on_locked);

    // A bottom-boot part brings its parameter blocks.
    ASSERT_TRUE(sim::parse_board_config("device_code = 0x881C\n", source, config, error) &&
                sim::resolve_board(config, source, desc, error))
        << error;
    EXPECT_EQ(desc.flash_size(), 0x4000000u);
    EXPECT_EQ(desc.low.boot_blocks, 4u);
    EXPECT_EQ(desc.low.boot_block_size, 0x8000u);
    EXPECT_EQ(desc.low.locks, sim::lock_model::power_on_locked);
}

TEST(BoardConfig, WrittenTextReadsBackToTheSameBoard) {
    sim::board_config config;
    config.bus_width = 16;
    config.device_code = 0x0017;
    config.device_code_high = 0x0017;
    config.manufacturer_code = 0x00B0;
    config.buffer_code = 6;
    config.chip_size = 0x800000;
    config.block_size = 0x20000;
    config.boot_blocks = 4;
    config.boot_block_size = 0x8000;
    config.locks = sim::lock_model::none;
    config.serial_iobase = 0xA8050000;
    config.boot_width_register = 0x7FF4;
    config.sdram_config = 0x4049;
    config.board_library = false;
    config.reset_export = false;
    config.hal_reboot = false;
    config.faults.never_ready = sim::chip_select::low;
    config.faults.erase_fails = {0x20000, 0x7FFFFF};
    config.faults.program_fails = {0x0};
    config.faults.busy_polls = 12;

    sim::board_config read;
    std::string error;
    ASSERT_TRUE(sim::parse_board_config(sim::format_board_config(config), source, read, error))
        << error;
    EXPECT_EQ(read.bus_width, config.bus_width);
    EXPECT_EQ(read.device_code, config.device_code);
    EXPECT_EQ(read.device_code_high, config.device_code_high);
    EXPECT_EQ(read.manufacturer_code, config.manufacturer_code);
    EXPECT_EQ(read.buffer_code, config.buffer_code);
    EXPECT_EQ(read.chip_size, config.chip_size);
    EXPECT_EQ(read.block_size, config.block_size);
    EXPECT_EQ(read.boot_blocks, config.boot_blocks);
    EXPECT_EQ(read.boot_block_size, config.boot_block_size);
    EXPECT_EQ(read.locks, config.locks);
    EXPECT_EQ(read.serial_iobase, config.serial_iobase);
    EXPECT_EQ(read.boot_width_register, config.boot_width_register);
    EXPECT_EQ(read.sdram_config, config.sdram_config);
    EXPECT_EQ(read.board_library, config.board_library);
    EXPECT_EQ(read.reset_export, config.reset_export);
    EXPECT_EQ(read.hal_reboot, config.hal_reboot);
    EXPECT_EQ(read.faults.never_ready, config.faults.never_ready);
    EXPECT_EQ(read.faults.erase_fails, config.faults.erase_fails);
    EXPECT_EQ(read.faults.program_fails, config.faults.program_fails);
    EXPECT_EQ(read.faults.busy_polls, config.faults.busy_polls);

    // Nothing set: nothing written but the comment, which reads as the default board.
    ASSERT_TRUE(sim::parse_board_config(sim::format_board_config({}), source, read, error));
    EXPECT_FALSE(read.bus_width || read.device_code || read.faults.never_ready);
}

// Every row of the key table is written in the form it names and reads back
// to the value it was given, at the ends of its range and with every name it
// allows: a row whose kind, range and written form do not fit together fails
// here.
TEST(BoardConfig, EveryKeyOfTheTableReadsBackAsWritten) {
    for (const sim::board_key& key : sim::board_keys()) {
        SCOPED_TRACE(sim::key_path(key));
        // Each config sets the key alone, to the value beside it.
        std::vector<std::pair<sim::board_config, std::int64_t>> configs;
        const auto with = [&](std::int64_t value) {
            sim::board_config config;
            sim::set_key_value(key, config, value);
            configs.emplace_back(config, value);
        };
        switch (key.type.kind) {
        case sim::key_kind::integer:
            if (key.type.only.empty()) {
                with(key.type.min == 0 ? 1 : key.type.min); // 0 leaves a count unset
                with(key.type.max);
            } else {
                for (const std::int64_t value : key.type.only) {
                    with(value);
                }
            }
            break;
        case sim::key_kind::boolean:
            with(0);
            with(1);
            break;
        case sim::key_kind::one_of:
            for (const sim::key_name& name : key.type.names) {
                with(name.value);
            }
            break;
        case sim::key_kind::address_list: {
            sim::board_config config;
            *sim::key_addresses(key, config) = {static_cast<std::uint32_t>(key.type.min),
                                                static_cast<std::uint32_t>(key.type.max)};
            configs.emplace_back(config, 0);
            break;
        }
        }
        for (const auto& [config, value] : configs) {
            const std::string text = sim::format_board_config(config);
            SCOPED_TRACE(text);
            const std::string line = std::string(key.name) + " = ";
            ASSERT_NE(text.find(line), std::string::npos);
            EXPECT_EQ(text.find("[faults]") != std::string::npos, sim::in_faults(key));
            EXPECT_EQ(text.find("[timing]") != std::string::npos,
                      sim::table_of(key) != nullptr && std::string(sim::table_of(key)) == "timing");
            if (key.type.kind == sim::key_kind::integer) {
                EXPECT_EQ(text.compare(text.find(line) + line.size(), 2, "0x") == 0,
                          key.written.form == sim::key_form::hex);
            }
            sim::board_config read;
            std::string error;
            ASSERT_TRUE(sim::parse_board_config(text, source, read, error)) << error;
            if (key.type.kind == sim::key_kind::address_list) {
                EXPECT_EQ(*sim::key_addresses(key, read), *sim::key_addresses(key, config));
            } else {
                EXPECT_EQ(sim::key_value(key, read), value);
            }
        }
    }
}

// Sets (or clears) an environment variable for one scope.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~scoped_env() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(BoardDirectory, FromEnvironment) {
    {
        const scoped_env board("ROMWARDEN_BOARD", "/b/here");
        const scoped_env xdg("XDG_STATE_HOME", "/x");
        EXPECT_EQ(sim::board_dir_from_environment(), "/b/here");
    }
    {
        const scoped_env board("ROMWARDEN_BOARD", nullptr);
        const scoped_env xdg("XDG_STATE_HOME", "/x/state");
        EXPECT_EQ(sim::board_dir_from_environment(), "/x/state/romwarden/board");
    }
    {
        const scoped_env board("ROMWARDEN_BOARD", "");
        const scoped_env xdg("XDG_STATE_HOME", nullptr);
        const scoped_env home("HOME", "/home/someone");
        EXPECT_EQ(sim::board_dir_from_environment(), "/home/someone/.local/state/romwarden/board");
    }
}

} // namespace
