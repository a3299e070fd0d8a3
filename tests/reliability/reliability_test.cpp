// Reliability under pressure, end to end: several processes on one board, an
// update killed midway, every fault the flash model offers, and a board
// directory that cannot be used as it stands. In every case flash.bin outside
// what was to be written stays as it was, byte for byte.
#include "image/header.h"
#include "tests/reliability/rig.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using rel::board;
using rel::board_kind;
using rel::hex;

using clock_type = std::chrono::steady_clock;

// Fails the test (and returns false) once the deadline has passed.
bool before_deadline(clock_type::time_point deadline, const char* waiting_for) {
    if (clock_type::now() < deadline) {
        return true;
    }
    ADD_FAILURE() << "gave up waiting for " << waiting_for;
    return false;
}

clock_type::time_point seconds_from_now(int seconds) {
    return clock_type::now() + std::chrono::seconds(seconds);
}

std::string expected_flash(const std::string& before, std::uint32_t address,
                           const std::string& bytes) {
    std::string flash = before;
    flash.replace(address, bytes.size(), bytes);
    return flash;
}

const std::regex old_then_new("^n*o*$");

// ---------------------------------------------------------------------------
// Several processes on one board: the "Flash Control" lock.

// The update takes the lock once per block; a dump holds it for its whole
// transfer. So a dump taken while an update runs sees every block either as
// it was or as the image has it, and the image's blocks in their order.
TEST(FlashControl, DumpDuringAnUpdateSeesEachBlockOldOrNew) {
    board b(rel::pair, "[faults]\nbusy_polls = 800\n");
    const std::uint32_t at = 0x100000;
    const std::uint32_t block = b.kind().block;
    // Blocks enough that a loaded machine, which can let the update through
    // several gaps before this process runs, still leaves it one to take.
    const std::uint32_t length = 16 * block;
    const std::string image = rel::random_bytes(length, 2);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string before = b.flash();
    const std::string old = before.substr(at, length);
    rel::flash_view view(b.dir());
    rel::flash_lock lock(b.dir());
    int dumps = 0;
    const auto dump_states = [&] {
        const std::string dump = b.path("dump.bin");
        const auto result =
            b.run({"/dS" + hex(at, 1) + "," + hex(length, 1), "/F" + dump, "/Q", "/V0"});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        ++dumps;
        return rel::block_states(test::read_file(dump), 0, block, old, image);
    };

    auto update = b.spawn({"/US" + hex(at, 1), "/F" + file, "/Q", "/V0"});
    rel::lower_priority(update);
    // Once for certain: between two blocks, with the update held there, a dump
    // gets the flash and sees the blocks done so far and the rest as they were.
    const auto deadline = seconds_from_now(60);
    for (;;) {
        ASSERT_TRUE(rel::take_between_blocks(lock, update, 60))
            << "the update ended before it was seen midway";
        const std::string now = rel::block_states(view, at, block, before, image);
        if (now.find('n') != std::string::npos && now.find('o') != std::string::npos) {
            kill(update.pid, SIGSTOP);
            siginfo_t stopped{};
            waitid(P_PID, static_cast<id_t>(update.pid), &stopped, WSTOPPED);
            lock.release();
            EXPECT_EQ(dump_states(), now);
            kill(update.pid, SIGCONT);
            break;
        }
        lock.release();
        ASSERT_TRUE(before_deadline(deadline, "the first block of the update"));
    }
    // Then dumps that race the update for the lock, as long as it runs.
    while (test::program_running(update)) {
        const std::string states = dump_states();
        ASSERT_TRUE(std::regex_match(states, old_then_new)) << "dump " << dumps << ": " << states;
    }
    rel::counts().dumps_during_work += dumps;
    const auto result = test::finish_program(update);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(b.flash() == expected_flash(before, at, image));
}

// Updates of two partitions at once take turns at the lock; both images end
// up complete, each in its own place, and nothing else changes.
TEST(FlashControl, TwoUpdatesOfDifferentPartitionsBothComplete) {
    board b(rel::pair, "[faults]\nbusy_polls = 100\n");
    const std::uint32_t os = 0x100000;
    const std::uint32_t psm = 0x1100000;
    const std::string os_image = rel::random_bytes(std::size_t{4} * b.kind().block, 3);
    const std::string psm_image = rel::random_bytes(std::size_t{4} * b.kind().block, 4);
    test::write_file(b.path("os.dat"), os_image);
    test::write_file(b.path("psm.dat"), psm_image);
    const std::string before = b.flash();

    auto first = b.spawn({"/US" + hex(os, 1), "/F" + b.path("os.dat"), "/Q"});
    auto second = b.spawn({"/US" + hex(psm, 1), "/F" + b.path("psm.dat"), "/Q"});
    EXPECT_TRUE(test::program_running(first)) << "the first update ended before the second began";
    const auto first_result = test::finish_program(first);
    const auto second_result = test::finish_program(second);
    for (const auto* r : {&first_result, &second_result}) {
        EXPECT_EQ(r->exit_code, 0) << r->out;
        EXPECT_NE(r->out.find(" Wrote 1048576 [0x00100000] Bytes"), std::string::npos) << r->out;
    }
    EXPECT_TRUE(b.flash() == expected_flash(expected_flash(before, os, os_image), psm, psm_image));
}

// The erase holds the lock for its whole range: a dump that starts while the
// range is half erased waits, and then sees all of it erased.
TEST(FlashControl, EraseAndDumpSerialise) {
    board b(rel::pair, "[faults]\nbusy_polls = 1000\n");
    const std::uint32_t at = 0x100000;
    const std::uint32_t length = 16 * b.kind().block;
    const std::string before = b.flash();
    const std::string erased(length, '\xFF');
    rel::flash_view view(b.dir());
    const std::uint32_t last = at + length - b.kind().block;

    auto erase = b.spawn({"/ES" + hex(at, 1) + "," + hex(length, 1), "/Q", "/V0"});
    const auto deadline = seconds_from_now(60);
    while (!(view.equals(at, erased, 0, b.kind().block) &&
             view.equals(last, before, last, b.kind().block))) {
        ASSERT_TRUE(test::program_running(erase)) << "the erase ended before it was seen midway";
        ASSERT_TRUE(before_deadline(deadline, "the erase to start"));
        rel::pause_us(100);
    }
    const std::string dump = b.path("dump.bin");
    const auto dumped =
        b.run({"/dS" + hex(at, 1) + "," + hex(length, 1), "/F" + dump, "/Q", "/V0"});
    rel::counts().dumps_during_work += 1;
    EXPECT_EQ(dumped.exit_code, 0);
    EXPECT_TRUE(test::read_file(dump) == erased) << "the dump did not wait for the erase";
    const auto result = test::finish_program(erase);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(b.flash() == expected_flash(before, at, erased));
}

// The kernel drops the lock of a process that dies: a process killed while it
// holds the lock leaves the board free for the next one.
TEST(FlashControl, ProcessKilledWhileHoldingTheLockLeavesTheBoardFree) {
    board b(rel::pair, "[faults]\nbusy_polls = 1000\n");
    rel::flash_lock lock(b.dir());
    auto erase = b.spawn({"/EA", "/Q", "/V0"});
    const auto deadline = seconds_from_now(60);
    while (lock.try_take()) {
        lock.release();
        ASSERT_TRUE(test::program_running(erase)) << "the erase ended before it took the lock";
        ASSERT_TRUE(before_deadline(deadline, "the erase to take the lock"));
        rel::pause_us(100);
    }
    EXPECT_EQ(rel::kill_program(erase), 128 + SIGKILL);
    EXPECT_TRUE(lock.try_take()) << "the lock outlived its holder";
    lock.release();
    const auto dumped = b.run({"/dS0,40000", "/F" + b.path("dump.bin"), "/Q"}, 30);
    EXPECT_EQ(dumped.exit_code, 0) << dumped.out;
    EXPECT_EQ(test::read_file(b.path("dump.bin")).size(), 0x40000u);
}

// ---------------------------------------------------------------------------
// An update killed midway.

class InterruptedUpdate : public ::testing::TestWithParam<const board_kind*> {
  protected:
    static constexpr std::uint32_t at = 0x100000;

    // After the kill: only blocks of the image's range differ from before, and
    // the same update run again writes the whole image.
    static void expect_recovery(board& b, const std::string& before, const std::string& image,
                                const std::string& file) {
        const std::string after = b.flash();
        EXPECT_TRUE(
            rel::unchanged_outside(after, before, at, static_cast<std::uint32_t>(image.size())))
            << "the killed update changed flash outside its range";
        b.set_toml(""); // the same board, without the slow status
        const auto again = b.run({"/US" + hex(at, 1), "/F" + file, "/Q"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_NE(again.out.find(" Wrote " + std::to_string(image.size())), std::string::npos)
            << again.out;
        EXPECT_TRUE(b.flash() == expected_flash(before, at, image));
    }
};

// While this process holds the lock the update cannot be inside a block, so
// the kill lands between two blocks: each block is wholly old or wholly new.
TEST_P(InterruptedUpdate, KilledBetweenBlocks) {
    board b(*GetParam(), "[faults]\nbusy_polls = 400\n");
    const std::uint32_t block = b.kind().block;
    // Enough blocks that a loaded machine, which can let the update through
    // several gaps before this process runs, still leaves it one to take.
    const std::string image = rel::random_bytes(std::size_t{40} * block, 5);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string before = b.flash();
    rel::flash_view view(b.dir());
    rel::flash_lock lock(b.dir());

    auto update = b.spawn({"/US" + hex(at, 1), "/F" + file, "/Q", "/V0"});
    rel::lower_priority(update);
    const auto deadline = seconds_from_now(60);
    for (;;) {
        // The update gives the lock up after each block and waits for it
        // before the next; this process takes it in that gap.
        ASSERT_TRUE(rel::take_between_blocks(lock, update, 60))
            << "the update ended before it was killed";
        const std::string states = rel::block_states(view, at, block, before, image);
        if (states.rfind("nn", 0) == 0 && states.find('o') != std::string::npos) {
            EXPECT_EQ(rel::kill_program(update), 128 + SIGKILL);
            lock.release();
            break;
        }
        lock.release();
        ASSERT_TRUE(before_deadline(deadline, "two blocks to be written"));
    }
    ++rel::counts().interrupted;
    const std::string states = rel::block_states(b.flash(), at, block, before, image);
    EXPECT_TRUE(std::regex_match(states, old_then_new)) << states;
    EXPECT_NE(states.back(), 'n') << "the update was not interrupted";
    expect_recovery(b, before, image, file);
}

// Killed while a block is half programmed: that block holds neither the old
// nor the new contents, everything else is as between blocks.
TEST_P(InterruptedUpdate, KilledInsideABlock) {
    board b(*GetParam(), "[faults]\nbusy_polls = 1000\n");
    const std::uint32_t block = b.kind().block;
    const std::string image = rel::random_bytes(std::size_t{4} * block, 6);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string before = b.flash();
    rel::flash_view view(b.dir());
    rel::flash_lock lock(b.dir());

    auto update = b.spawn({"/US" + hex(at, 1), "/F" + file, "/Q", "/V0"});
    const auto deadline = seconds_from_now(60);
    std::size_t inside = 0;
    for (;;) {
        ASSERT_TRUE(test::program_running(update)) << "the update ended before it was killed";
        ASSERT_TRUE(before_deadline(deadline, "a block to be half written"));
        const std::string states = rel::block_states(view, at, block, before, image);
        inside = states.find_first_not_of('n');
        if (inside >= 1 && inside != std::string::npos && states[inside] == 'x') {
            if (!lock.try_take()) {
                // The update holds the lock: it is erasing or programming.
                EXPECT_EQ(rel::kill_program(update), 128 + SIGKILL);
                break;
            }
            lock.release();
        }
        rel::pause_us(50);
    }
    ++rel::counts().interrupted;
    const std::string states = rel::block_states(b.flash(), at, block, before, image);
    EXPECT_EQ(states, std::string(inside, 'n') + 'x' + std::string(3 - inside, 'o'));
    expect_recovery(b, before, image, file);
}

INSTANTIATE_TEST_SUITE_P(Boards, InterruptedUpdate, ::testing::Values(&rel::chip16, &rel::pair),
                         [](const auto& instance) { return std::string(instance.param->name); });

// ---------------------------------------------------------------------------
// Every fault of the model, on both bus widths, at the default verbosity and
// at /V0: the exit status, the error on the console (none at /V0), no success
// line, and flash.bin outside the range that was to be written unchanged.

enum class action { update, erase, registry };
enum class fault {
    erase_fails,
    program_fails,
    never_ready_low,
    never_ready_high,
    never_ready_both,
    busy_polls
};

struct fault_case {
    const board_kind* kind;
    fault kind_of_fault;
    action what;
};

const char* fault_name(fault f) {
    static const char* const names[] = {"erase_fails",      "program_fails",    "never_ready_low",
                                        "never_ready_high", "never_ready_both", "busy_polls"};
    return names[static_cast<int>(f)];
}

const char* action_name(action a) {
    static const char* const names[] = {"update", "erase", "registry"};
    return names[static_cast<int>(a)];
}

class FaultRun : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultRun, FailsLoudlyAndTouchesNothingElse) {
    const fault_case& c = GetParam();
    const std::uint32_t block = c.kind->block;
    const std::uint32_t start = c.what == action::registry ? c.kind->reg_base : 0x100000;
    const std::uint32_t length = c.what == action::registry ? c.kind->reg_size : 3 * block;
    const std::uint32_t second = start + block;

    std::string toml = "[faults]\n";
    std::uint32_t failing = start; // the block the action stops at
    switch (c.kind_of_fault) {
    case fault::erase_fails:
        toml += "erase_fails = [0x" + hex(second + 0x100, 1) + "]\n";
        failing = second;
        break;
    case fault::program_fails:
        toml += "program_fails = [0x" + hex(second + 0x100, 1) + "]\n";
        failing = second;
        break;
    case fault::never_ready_low:
        toml += "never_ready = \"low\"\n";
        break;
    case fault::never_ready_high:
        toml += "never_ready = \"high\"\n";
        break;
    case fault::never_ready_both:
        toml += "never_ready = \"both\"\n";
        break;
    case fault::busy_polls:
        toml += "busy_polls = 50\n";
        break;
    }
    // Only an update programs; a board that is merely slow does everything.
    const bool fails = c.kind_of_fault != fault::busy_polls &&
                       !(c.kind_of_fault == fault::program_fails && c.what != action::update);
    const bool programming = c.kind_of_fault == fault::program_fails;
    // The cause the chips' status gives; a pair names the chip when only one
    // of them reports it.
    const bool pair = c.kind->block == rel::pair.block;
    std::string cause;
    switch (c.kind_of_fault) {
    case fault::erase_fails:
        cause = " (erase error)";
        break;
    case fault::program_fails:
        cause = " (program error)";
        break;
    case fault::never_ready_low:
        cause = pair ? " (low chip: no ready status)" : " (no ready status)";
        break;
    case fault::never_ready_high:
        cause = " (high chip: no ready status)";
        break;
    case fault::never_ready_both:
    case fault::busy_polls:
        cause = " (no ready status)";
        break;
    }
    const std::string message = std::string(programming ? "Write" : "Erase") + " failed at 0x" +
                                hex(failing) + cause + "\n\r";

    board b(*c.kind, toml, 7);
    const std::string before = b.flash();
    const std::string image = rel::random_bytes(length, 8);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string written = c.what == action::update ? image : std::string(length, '\xFF');
    std::vector<std::string> args;
    std::string success;
    switch (c.what) {
    case action::update:
        args = {"/US" + hex(start, 1), "/F" + file, "/Q"};
        success = " Wrote " + std::to_string(length) + " [0x" + hex(length) + "] Bytes";
        break;
    case action::erase:
        args = {"/ES" + hex(start, 1) + "," + hex(length, 1), "/Q"};
        success = "Erased !\n\r";
        break;
    case action::registry:
        args = {"/Y", "/Q"};
        success = "Registry Erased !\n\r";
        break;
    }
    const std::string startup = b.startup();

    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "/V0" : "default verbosity");
        b.set_flash(before);
        std::vector<std::string> run_args = args;
        if (silent) {
            run_args.push_back("/V0");
        }
        const auto result = b.run(run_args);
        ++rel::counts().fault_runs;
        const std::string after = b.flash();
        EXPECT_TRUE(rel::unchanged_outside(after, before, start, length))
            << "flash changed outside the range";
        ASSERT_EQ(result.out.substr(0, startup.size()), startup);
        const std::string said = result.out.substr(startup.size());
        if (!fails) {
            EXPECT_EQ(result.exit_code, 0) << said;
            EXPECT_TRUE(after.compare(start, length, written) == 0) << "the range is not done";
            if (silent) {
                EXPECT_EQ(said, "");
            } else {
                EXPECT_NE(said.find(success), std::string::npos) << said;
            }
            continue;
        }
        EXPECT_EQ(result.exit_code, 3) << said;
        EXPECT_EQ(said.find(success), std::string::npos) << said;
        if (silent) {
            EXPECT_EQ(said, "") << "/V0 shows no error and nothing else";
        } else {
            EXPECT_NE(said.find(message), std::string::npos) << said;
        }
        const std::uint32_t done = failing - start;
        EXPECT_TRUE(after.compare(start, done, written, 0, done) == 0)
            << "the blocks before the failing one are not done";
        if (c.what == action::update) {
            const std::uint32_t next = failing + block;
            EXPECT_TRUE(after.compare(next, start + length - next, before, next,
                                      start + length - next) == 0)
                << "the update went on past the failing block";
        }
    }
}

std::vector<fault_case> all_fault_cases() {
    std::vector<fault_case> cases;
    for (const board_kind* kind : {&rel::chip16, &rel::pair}) {
        for (const fault f :
             {fault::erase_fails, fault::program_fails, fault::never_ready_low,
              fault::never_ready_high, fault::never_ready_both, fault::busy_polls}) {
            if (f == fault::never_ready_high && kind == &rel::chip16) {
                continue; // one chip: the board refuses the key (BadEnvironment)
            }
            for (const action a : {action::update, action::erase, action::registry}) {
                cases.push_back({kind, f, a});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultRun, ::testing::ValuesIn(all_fault_cases()),
                         [](const auto& instance) {
                             return std::string(instance.param.kind->name) + "_" +
                                    fault_name(instance.param.kind_of_fault) + "_" +
                                    action_name(instance.param.what);
                         });

// ---------------------------------------------------------------------------
// Images of every length: the last block of an image need not be a whole
// number of bus units.

TEST(UpdateLengths, ImagesOfAnyLengthAreWrittenExactly) {
    for (const board_kind* kind : {&rel::chip16, &rel::pair}) {
        board b(*kind);
        const std::string before = b.flash();
        for (const std::uint32_t length :
             {kind->block + 1, kind->block + 2, kind->block + 3, kind->block + 4, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(kind->name) + ", " + std::to_string(length) + " bytes");
            ++rel::counts().update_lengths;
            b.set_flash(before);
            const std::string image = rel::random_bytes(length, length);
            test::write_file(b.path("image.dat"), image);
            const auto result = b.run({"/US100000", "/F" + b.path("image.dat"), "/Q"});
            EXPECT_EQ(result.exit_code, 0) << result.out;
            const std::uint32_t blocks = (length + kind->block - 1) / kind->block;
            std::string expected = image;
            expected.resize(std::size_t{blocks} * kind->block, '\xFF');
            EXPECT_TRUE(b.flash() == expected_flash(before, 0x100000, expected));
        }
    }
}

// A bitmap record whose length word would carry an operating-system image
// past the end of flash (and, in 32 bits, round to its start) gets the update
// refused; the boot loader in front of it stays as it was.
TEST(UpdateBounds, BitmapThatCarriesTheImagePastTheFlashIsRefused) {
    board b(rel::chip16);
    const std::uint32_t os_base = 0x60000;
    std::string bitmap(24, '\0');
    auto* head = reinterpret_cast<std::uint8_t*>(bitmap.data());
    write_le32(head + bitmap_signature_offset, bitmap_record_signature);
    write_le32(head + bitmap_length_offset, 0xFFF9FFE8); // span 0xFFFA0000: a step of 0xFFFC0000
    b.set_flash(expected_flash(b.flash(), os_base, bitmap));
    const std::string before = b.flash();

    image_header fields{};
    fields.entry_point = 0x1000;
    fields.image_size = 0x100;
    fields.load_flags = load_flag_below_ram_top;
    fields.type_word = image_type_os;
    test::write_file(b.path("os.img"), test::image_file(fields, rel::random_bytes(0x100, 13)));

    const auto result = b.run({"/UO", "/F" + b.path("os.img"), "/Q"});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(result.out.find("Wrote"), std::string::npos) << result.out;
    EXPECT_TRUE(b.flash() == before) << "the image went somewhere in flash";
}

// ---------------------------------------------------------------------------
// A board directory that cannot be used as it stands: a clear message that
// names what is wrong, exit status 255, and nothing changed.

struct bad_board {
    const char* what;
    const char* toml;         // null: no board.toml
    std::uint32_t flash_size; // of flash.bin
    const char* names;        // the message names this
};

class BadEnvironment : public ::testing::TestWithParam<bad_board> {};

TEST_P(BadEnvironment, IsRefusedWithAMessageAndChangesNothing) {
    const bad_board& c = GetParam();
    test::temp_dir tmp;
    const std::filesystem::path dir = tmp / "board";
    std::filesystem::create_directories(dir);
    if (c.toml != nullptr) {
        test::write_file(dir / "board.toml", c.toml);
    }
    const std::string contents = rel::random_bytes(c.flash_size, 9);
    test::write_file(dir / "flash.bin", contents);

    ++rel::counts().processes;
    const auto result = test::run_romwarden(dir, {"/EA", "/Q"});
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.out, "") << "the utility ran on a board it cannot use";
    EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == contents) << "flash.bin changed";
}

const bad_board bad_boards[] = {
    {"unknown_key", "bus_wdth = 32\n", 0x2000000, "'bus_wdth'"},
    {"unknown_fault", "[faults]\nslow = 1\n", 0x2000000, "'faults.slow'"},
    {"string_for_integer", "bus_width = \"32\"\n", 0x2000000, "'bus_width'"},
    {"integer_for_boolean", "board_library = 1\n", 0x2000000, "'board_library'"},
    {"faults_not_a_table", "faults = 3\n", 0x2000000, "'faults'"},
    {"address_not_a_list", "[faults]\nerase_fails = 0x100000\n", 0x2000000, "'faults.erase_fails'"},
    {"string_for_word", "sdram_config = \"big\"\n", 0x2000000, "'sdram_config'"},
    {"bus_width_24", "bus_width = 24\n", 0x2000000, "'bus_width'"},
    {"device_code_17_bits", "device_code = 0x10000\n", 0x2000000, "'device_code'"},
    {"unknown_part_without_geometry", "device_code = 0x1234\n", 0x2000000, "'device_code'"},
    {"unknown_part_missing_block_size", "device_code = 0x1234\nchip_size = 0x1000000\n", 0x2000000,
     "'device_code'"},
    {"boot_blocks_missing_their_size", "boot_blocks = 4\n", 0x2000000, "'boot_block_size'"},
    {"block_size_3", "block_size = 3\n", 0x2000000, "'block_size'"},
    {"negative_busy_polls", "[faults]\nbusy_polls = -1\n", 0x2000000, "'faults.busy_polls'"},
    {"never_ready_middle", "[faults]\nnever_ready = \"middle\"\n", 0x2000000,
     "'faults.never_ready'"},
    {"high_chip_of_one", "bus_width = 16\n[faults]\nnever_ready = \"high\"\n", 0x1000000,
     "'faults.never_ready'"},
    {"fault_past_the_flash", "[faults]\nprogram_fails = [0x3000000]\n", 0x2000000,
     "'faults.program_fails'"},
    {"lock_model_unknown", "lock_model = \"sometimes\"\n", 0x2000000, "'lock_model'"},
    {"not_toml", "bus_width = \n", 0x2000000, "board.toml"},
    {"key_twice", "bus_width = 16\nbus_width = 32\n", 0x1000000, "board.toml"},
    {"flash_too_short", "bus_width = 16\n", 0x100000, "flash.bin"},
    {"flash_one_byte_long", "bus_width = 16\n", 0x1000001, "flash.bin"},
    {"default_board_flash_too_short", nullptr, 0x1000000, "flash.bin"},
};

INSTANTIATE_TEST_SUITE_P(Boards, BadEnvironment, ::testing::ValuesIn(bad_boards),
                         [](const auto& instance) { return std::string(instance.param.what); });

using rel::run_as_user;
using rel::user_board;

TEST(BadEnvironment, UnreadableBoardDirectory) {
    if (geteuid() == 0 && !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "root without setpriv: permissions cannot be made to count";
    }
    test::temp_dir tmp;
    const std::string contents = rel::random_bytes(0x1000000, 10);
    const std::filesystem::path dir = user_board(tmp, contents);
    chmod(dir.c_str(), 0);
    const auto result = run_as_user(dir, {"/EA", "/Q"});
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(dir.string()), std::string::npos) << result.err;
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == contents);
}

TEST(BadEnvironment, ReadOnlyFlash) {
    if (geteuid() == 0 && !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "root without setpriv: permissions cannot be made to count";
    }
    test::temp_dir tmp;
    const std::string contents = rel::random_bytes(0x1000000, 11);
    const std::filesystem::path dir = user_board(tmp, contents);
    chmod((dir / "flash.bin").c_str(), 0444);
    test::write_file(tmp / "image.dat", rel::random_bytes(0x40000, 12));
    chmod((tmp / "image.dat").c_str(), 0644);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"/EA", "/Q"}, {"/US0", "/F" + (tmp / "image.dat").string(), "/Q"}}) {
        SCOPED_TRACE(args[0]);
        const auto result = run_as_user(dir, args);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("flash.bin"), std::string::npos) << result.err;
        EXPECT_TRUE(test::read_file(dir / "flash.bin") == contents);
    }
}

} // namespace
