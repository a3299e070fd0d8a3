// romwarden-board: the boards it creates, what it shows, and the bytes and
// lock bits it changes.
#include "tests/host/fixture.h"

#include "sim/board.h"
#include "sim/board_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

test::run_result board_tool(const std::vector<std::string>& args) {
    return test::run_program(test::program_path("romwarden-board"), args);
}

sim::board_config read_config(const std::filesystem::path& dir) {
    sim::board_config config;
    std::string error;
    EXPECT_TRUE(
        sim::parse_board_config(test::read_file(dir / "board.toml"), "board.toml", config, error))
        << error;
    return config;
}

TEST(BoardTool, CreateWritesEveryKeyItIsGiven) {
    const test::temp_dir tmp;
    const auto dir = tmp / "p30";
    const test::run_result run = board_tool({"create",
                                             dir.string(),
                                             "--bus-width",
                                             "16",
                                             "--device-code",
                                             "0x8821",
                                             "--manufacturer-code",
                                             "0x0089",
                                             "--buffer-code",
                                             "6",
                                             "--lock-model",
                                             "power-on-locked",
                                             "--family",
                                             "sa1110",
                                             "--sdram-config",
                                             "0x4C",
                                             "--boot-width-register",
                                             "0x7FF4",
                                             "--no-board-library",
                                             "--no-reset-export",
                                             "--no-hal-reboot",
                                             "--never-ready",
                                             "low",
                                             "--erase-fails",
                                             "0x20000",
                                             "0x40000",
                                             "--program-fails",
                                             "0x60000",
                                             "--busy-polls",
                                             "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const sim::board_config c = read_config(dir);
    EXPECT_EQ(c.bus_width, 16u);
    EXPECT_EQ(c.device_code, 0x8821);
    EXPECT_EQ(c.manufacturer_code, 0x0089);
    EXPECT_EQ(c.buffer_code, 6);
    EXPECT_EQ(c.locks, sim::lock_model::power_on_locked);
    EXPECT_EQ(c.serial_iobase, 0xA8050000u);
    EXPECT_EQ(c.sdram_config, 0x4Cu);
    EXPECT_EQ(c.boot_width_register, 0x7FF4u);
    EXPECT_EQ(c.board_library, false);
    EXPECT_EQ(c.reset_export, false);
    EXPECT_EQ(c.hal_reboot, false);
    EXPECT_EQ(c.faults.never_ready, sim::chip_select::low);
    EXPECT_EQ(c.faults.erase_fails, (std::vector<std::uint32_t>{0x20000, 0x40000}));
    EXPECT_EQ(c.faults.program_fails, std::vector<std::uint32_t>{0x60000});
    EXPECT_EQ(c.faults.busy_polls, 5u);
    const std::string flash = test::read_file(dir / "flash.bin");
    EXPECT_EQ(flash.size(), 0x1000000u);
    EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Storage Card"));

    // A board is never created over another.
    const test::run_result again = board_tool({"create", dir.string()});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("already holds a board"), std::string::npos) << again.err;
}

// create offers one option per key of board.toml (a boolean also as --no-).
TEST(BoardTool, CreateHasAnOptionForEveryKey) {
    const test::run_result run = board_tool({"create", "--help"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const sim::board_key& key : sim::board_keys()) {
        std::string option = std::string("--") + key.name;
        std::replace(option.begin(), option.end(), '_', '-');
        if (key.type.kind == sim::key_kind::boolean) {
            option += ",--no-" + option.substr(2);
        }
        const std::size_t at = run.out.find("  " + option);
        ASSERT_NE(at, std::string::npos) << option << run.out;
        const char after = run.out[at + 2 + option.size()];
        EXPECT_TRUE(after == ' ' || after == '{' || after == '\n') << option << run.out;
    }
}

TEST(BoardTool, CreateRefusesWhatTheUtilityCouldNotRead) {
    const test::temp_dir tmp;
    struct refusal {
        std::vector<std::string> options;
        const char* message;
    };
    const refusal cases[] = {
        {{"--bus-width", "8"}, "'bus_width'"},
        {{"--device-code", "0x1234"}, "'device_code'"},
        {{"--chip-size", "3M"}, "'chip_size'"},
        {{"--bus-width", "16", "--chip-size", "0x100000"},
         "board.toml: key 'chip_size': 0x100000 is smaller than device_code 0x18, a part of "
         "0x1000000 bytes\n"},
        {{"--device-code", "0x8820", "--device-code-high", "0x8821", "--chip-size", "8M"},
         "'chip_size': 0x800000 is smaller than device_code_high 0x8821"},
        {{"--bus-width", "16", "--never-ready", "high"}, "'faults.never_ready'"},
        {{"--erase-fails", "0x2000000"}, "'faults.erase_fails'"},
        {{"--family", "xscale", "--serial-iobase", "0xA8050000"}, "--family"},
        {{"--sdram-config", "lots"}, "--sdram-config"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        const auto dir = tmp / "board";
        std::vector<std::string> args{"create", dir.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::run_result run = board_tool(args);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "board.toml"));
    }
}

// Only a chip smaller than its part is refused: a larger one, another block
// size and a part the model does not know (given its geometry) make a board.
TEST(BoardTool, CreateTakesAnyOtherGeometry) {
    const test::temp_dir tmp;
    const std::vector<std::string> cases[] = {
        {"--bus-width", "16", "--chip-size", "32M"},
        {"--bus-width", "16", "--block-size", "64K"},
        {"--bus-width", "16", "--chip-size", "0x1000000", "--block-size", "0x40000"},
        {"--bus-width", "16", "--device-code", "0x1234", "--chip-size", "1M", "--block-size",
         "64K"},
    };
    int n = 0;
    for (const std::vector<std::string>& options : cases) {
        const auto dir = tmp / std::to_string(n++);
        std::vector<std::string> args{"create", dir.string()};
        args.insert(args.end(), options.begin(), options.end());
        SCOPED_TRACE(args.back());
        const test::run_result run = board_tool(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "board.toml"));
    }
}

struct layout_case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
};

TEST(BoardTool, ShowGivesThePartitionTableTheUtilityChooses) {
    const layout_case cases[] = {
        {{},
         {"32-bit boot width, 4 windows of 16 MB, flash 32 MB",
          "R  registry          0x01F80000 + 0x00080000"}},
        {{"--device-code", "0x001D"},
         {"flash 64 MB", "P  PSM               0x02000000 + 0x01F80000",
          "R  registry          0x03F80000 + 0x00080000"}},
        {{"--bus-width", "16", "--device-code", "0x001D"},
         {"16-bit boot width, 4 windows of 16 MB, flash 32 MB",
          "O  operating system  0x00060000 + 0x010A0000"}},
        {{"--bus-width", "16", "--device-code", "0x0016"},
         {"16-bit boot width, 1 window of 16 MB, flash 16 MB",
          "R  registry          0x00F80000 + 0x00080000"}},
        // The size comes from the drivers' parts table, as attach reports it.
        {{"--device-code", "0x881B"}, {"flash 32 MB, the driver reports 32 MB"}},
        {{"--bus-width", "16", "--device-code", "0x8820"}, {"the driver reports 8 MB"}},
        {{"--device-code", "0x8820"}, {"the driver does not know the chip size"}},
        {{"--boot-width-register", "0x8"},
         {"16-bit boot width", "warning: the boot-width register says 16 bits"}},
    };
    for (const layout_case& c : cases) {
        const test::temp_dir tmp;
        std::vector<std::string> args{"create", (tmp / "b").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(board_tool(args).exit_code, 0);
        const test::run_result show = board_tool({"show", (tmp / "b").string()});
        ASSERT_EQ(show.exit_code, 0) << show.err;
        for (const std::string& line : c.lines) {
            EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
        }
    }
}

// The [timing] keys through create's options, written to board.toml and
// shown as the board runs them.
TEST(BoardTool, CreateAndShowTheTiming) {
    struct row {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {{},
         {"clock         250 ns a spin_delay unit, 120 ns a bus access\n",
          "low chip      erase 1000000 us, parameter erase 1000000 us, buffer program 218 us, "
          "word program 210 us,\n                lock clear 500000 us, lock set 64 us, buffer "
          "request 0 us\n"}},
        {{"--factor", "0"},
         {"[timing]\nfactor = 0\n", "low chip      every operation completes at once\n",
          "high chip     every operation completes at once\n"}},
        {{"--factor", "2", "--spin-unit-ns", "500", "--bus-cycle-ns", "0"},
         {"[timing]\nfactor = 2\nspin_unit_ns = 500\nbus_cycle_ns = 0\n",
          "clock         500 ns a spin_delay unit, 0 ns a bus access\n",
          "low chip      erase 2000000 us, parameter erase 2000000 us, buffer program 436 us, "
          "word program 420 us,\n                lock clear 1000000 us, lock set 128 us, buffer "
          "request 0 us\n"}},
        {{"--bus-width", "16", "--device-code", "0x8821", "--erase-us", "5000000",
          "--parameter-erase-us", "1", "--buffer-program-us", "2", "--word-program-us", "3",
          "--lock-clear-us", "4", "--lock-set-us", "5", "--buffer-request-us", "6"},
         {"erase_us = 5000000\nparameter_erase_us = 1\nbuffer_program_us = 2\nword_program_us = "
          "3\nlock_clear_us = 4\nlock_set_us = 5\nbuffer_request_us = 6\n",
          "chip          erase 5000000 us, parameter erase 1 us, buffer program 2 us, word "
          "program 3 us,\n                lock clear 4 us, lock set 5 us, buffer request 6 us\n"}},
    };
    for (const row& c : rows) {
        const test::temp_dir tmp;
        std::vector<std::string> args{"create", (tmp / "b").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::run_result create = board_tool(args);
        ASSERT_EQ(create.exit_code, 0) << create.err;
        const test::run_result show = board_tool({"show", (tmp / "b").string()});
        ASSERT_EQ(show.exit_code, 0) << show.err;
        const std::string text = test::read_file(tmp / "b" / "board.toml") + show.out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
    // Out of range, as the utility would refuse it.
    const test::temp_dir tmp;
    const test::run_result slow =
        board_tool({"create", (tmp / "b").string(), "--erase-us", "100000001"});
    EXPECT_NE(slow.exit_code, 0);
    EXPECT_NE(slow.err.find("'timing.erase_us'"), std::string::npos) << slow.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "b" / "board.toml"));
}

TEST(BoardTool, ShowListsLockedBlocksAndTheLastEvents) {
    const test::temp_dir tmp;
    const auto dir = tmp / "b";
    ASSERT_EQ(board_tool({"create", dir.string()}).exit_code, 0);
    std::string log;
    for (int i = 0; i < 12; ++i) {
        log += "reset warm after " + std::to_string(i) + " us\n";
    }
    test::write_file(dir / "events.log", log);
    ASSERT_EQ(board_tool({"lock", dir.string(), "0x40002", "--chip", "high"}).exit_code, 0);
    const test::run_result show = board_tool({"show", dir.string()});
    EXPECT_NE(show.out.find("low chip   0 of 128 blocks locked"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("high chip  1 of 128 blocks locked:\n"
                            "             0x00040000-0x0007FFFF"),
              std::string::npos)
        << show.out;
    EXPECT_EQ(show.out.find("after 1 us"), std::string::npos) << "only the last ten events";
    EXPECT_NE(show.out.find("  reset warm after 2 us\n"), std::string::npos);
    EXPECT_NE(show.out.find("  reset warm after 11 us\n"), std::string::npos);
}

TEST(BoardTool, LoadPutsTheBytesAtTheirFlashAddress) {
    const test::temp_dir tmp;
    const auto dir = tmp / "b";
    ASSERT_EQ(board_tool({"create", dir.string(), "--bus-width", "16", "--device-code", "0x0016"})
                  .exit_code,
              0);
    test::write_file(tmp / "image.bin", "ROMWARDEN");
    ASSERT_EQ(board_tool({"load", dir.string(), (tmp / "image.bin").string(), "--at", "0x3FFFF7"})
                  .exit_code,
              0);
    std::string flash = test::read_file(dir / "flash.bin");
    EXPECT_EQ(flash.substr(0x3FFFF7), "ROMWARDEN");
    EXPECT_EQ(flash.find_first_not_of('\xFF'), 0x3FFFF7u);

    const test::run_result beyond =
        board_tool({"load", dir.string(), (tmp / "image.bin").string(), "--at", "0x3FFFF8"});
    EXPECT_NE(beyond.exit_code, 0);
    EXPECT_NE(beyond.err.find("does not fit"), std::string::npos) << beyond.err;
    EXPECT_EQ(test::read_file(dir / "flash.bin"), flash);
}

TEST(BoardTool, LockAndUnlockTheBlockOfEachChip) {
    const test::temp_dir tmp;
    const auto dir = tmp / "b";
    ASSERT_EQ(board_tool({"create", dir.string()}).exit_code, 0);
    // Flash address 0x40000 of the pair is chip offset 0x20000: block 1 of each chip.
    ASSERT_EQ(board_tool({"lock", dir.string(), "0x40000"}).exit_code, 0);
    std::string expected(256, '\0');
    expected[1] = expected[128 + 1] = '\1';
    EXPECT_EQ(test::read_file(dir / "locks.bin"), expected);
    ASSERT_EQ(board_tool({"lock", dir.string(), "0x1FFFFFF", "--chip", "low"}).exit_code, 0);
    expected[127] = '\1';
    EXPECT_EQ(test::read_file(dir / "locks.bin"), expected);
    ASSERT_EQ(board_tool({"unlock", dir.string(), "0x7FFFF", "--chip", "high"}).exit_code, 0);
    expected[128 + 1] = '\0';
    EXPECT_EQ(test::read_file(dir / "locks.bin"), expected);

    // What the tool locked, a run finds locked (and the erase's unlock clears).
    std::string error;
    ASSERT_TRUE(sim::board_open(dir, error)) << error;
    EXPECT_EQ(sim::board_flash().lock_bits(),
              std::vector<std::uint8_t>(expected.begin(), expected.end()));
    sim::board_power_on();

    const test::run_result beyond = board_tool({"lock", dir.string(), "0x2000000"});
    EXPECT_NE(beyond.exit_code, 0);
}

TEST(BoardTool, LockRefusesChipsWithoutPersistentLockBits) {
    const test::temp_dir tmp;
    struct refusal {
        std::vector<std::string> create;
        std::vector<std::string> lock;
        const char* message;
    };
    const refusal cases[] = {
        {{"--device-code", "0x8821"}, {}, "power-on-locked"},
        {{"--lock-model", "none"}, {}, "no block locking"},
        {{"--bus-width", "16"}, {"--chip", "high"}, "one chip"},
    };
    int n = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        const auto dir = tmp / std::to_string(++n);
        std::vector<std::string> create{"create", dir.string()};
        create.insert(create.end(), c.create.begin(), c.create.end());
        ASSERT_EQ(board_tool(create).exit_code, 0);
        std::vector<std::string> lock{"lock", dir.string(), "0"};
        lock.insert(lock.end(), c.lock.begin(), c.lock.end());
        const test::run_result run = board_tool(lock);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "locks.bin"));
    }
}

} // namespace
