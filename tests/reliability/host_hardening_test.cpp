// The host around the utility: the board's own files never become a dump or
// an image, and a hostile board directory (files nested without end, FIFOs and
// devices in a file's place, a full file system, processes that make one
// board at once) gets one line on standard error and exit status 255, with
// flash.bin as it was.
#include "tests/reliability/rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rel::board;

// Every file of the board directory (symbolic links as their text), so that a
// run can be shown to have changed none of them.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[name] = test::read_file(entry.path());
        } else {
            files[name] = "(folder)";
        }
    }
    return files;
}

// One line on standard error, short however long the text that caused it.
void expect_one_short_line(const std::string& err) {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n') << err;
    EXPECT_LT(err.size(), 400U) << err.substr(0, 400);
}

// ---------------------------------------------------------------------------
// The board's own files are never a target of a dump or an update.

struct own_file_case {
    const char* what;
    const char* names; // the board file it names
    // Prepares the board directory and gives the /F path (empty: no /F, the
    // default "\Storage Card\Image.Dat").
    std::function<std::string(const fs::path& dir, const fs::path& tmp)> prepare;
};

std::string card_link(const fs::path& dir, const char* target) {
    fs::create_directories(dir / "Storage Card");
    fs::create_symlink(target, dir / "Storage Card" / "Image.Dat");
    return "";
}

const own_file_case own_file_cases[] = {
    {"flash_by_card_path", "flash.bin", [](auto&, auto&) { return std::string("\\flash.bin"); }},
    {"flash_through_dot_dot", "flash.bin",
     [](const fs::path& dir, auto&) {
         fs::create_directories(dir / "Storage Card");
         return std::string("\\Storage Card\\..\\flash.bin");
     }},
    {"flash_by_host_path", "flash.bin",
     [](const fs::path& dir, auto&) { return (dir / "flash.bin").string(); }},
    {"flash_through_linked_folder", "flash.bin",
     [](const fs::path& dir, const fs::path& tmp) {
         fs::create_directory_symlink(dir, tmp / "alias");
         return (tmp / "alias" / "flash.bin").string();
     }},
    {"flash_by_hard_link", "flash.bin",
     [](const fs::path& dir, const fs::path& tmp) {
         fs::create_hard_link(dir / "flash.bin", tmp / "hard.bin");
         return (tmp / "hard.bin").string();
     }},
    {"flash_by_link_named_flash_outside", "flash.bin",
     [](const fs::path& dir, const fs::path& tmp) {
         fs::create_symlink(dir / "flash.bin", tmp / "flash.bin");
         return (tmp / "flash.bin").string();
     }},
    {"flash_by_default_path_link", "flash.bin",
     [](const fs::path& dir, auto&) { return card_link(dir, "../flash.bin"); }},
    {"board_toml", "board.toml", [](auto&, auto&) { return std::string("\\board.toml"); }},
    {"locks_absent", "locks.bin", [](auto&, auto&) { return std::string("\\locks.bin"); }},
    {"locks_through_dangling_link", "locks.bin",
     [](const fs::path& dir, auto&) { return card_link(dir, "../locks.bin"); }},
    {"locks_present", "locks.bin",
     [](const fs::path& dir, auto&) {
         test::write_file(dir / "locks.bin", std::string(128, '\1'));
         return std::string("\\locks.bin");
     }},
    {"events_log", "events.log",
     [](const fs::path& dir, auto&) {
         test::write_file(dir / "events.log", "reset warm after 1000 us\n");
         return std::string("\\events.log");
     }},
    {"timing", "timing.txt", [](auto&, auto&) { return std::string("\\timing.txt"); }},
    {"lock_file", "Flash Control.lock",
     [](auto&, auto&) { return std::string("\\Flash Control.lock"); }},
};

class OwnFile : public ::testing::TestWithParam<own_file_case> {};

TEST_P(OwnFile, IsRefusedForDumpAndUpdateAndNothingChanges) {
    const own_file_case& c = GetParam();
    // A 16-bit board whose lock bits persist: locks.bin matters.
    board b(rel::chip16, "lock_model = \"persistent\"\n", 21);
    const std::string startup = b.startup();
    const std::string path = c.prepare(b.dir(), b.dir().parent_path());
    const std::string shown = path.empty() ? "\\Storage Card\\Image.Dat" : path;
    struct action {
        const char* option;
        std::string transcript;
    };
    const action actions[] = {
        {"/dB", "\n\rDump to " + shown + " from Adr: 0x0 Size 60000\n\rERROR(1): Cannot Open " +
                    shown + " for write\n\rEnter Key to exit !"},
        {"/UB", "Checking Image....\n\rERROR(1): Cannot Open " + shown +
                    " for read\n\rEnter Key to exit !"},
    };
    for (const action& a : actions) {
        SCOPED_TRACE(a.option);
        auto before = snapshot(b.dir());
        std::vector<std::string> args{a.option, "/Q"};
        if (!path.empty()) {
            args.push_back("/F" + path);
        }
        const auto result = b.run(args, 30);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.out, startup + a.transcript);
        EXPECT_EQ(result.err, "romwarden: " + shown + " is the board's own " + c.names +
                                  ", not a file on the board\n");
        auto after = snapshot(b.dir());
        // Every run records its time on the real parts; nothing else may change.
        before.erase("timing.txt");
        after.erase("timing.txt");
        EXPECT_TRUE(after == before) << "a board file changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OwnFile, ::testing::ValuesIn(own_file_cases),
                         [](const auto& instance) { return std::string(instance.param.what); });

// An ordinary file beside the board, and one on its card, still work; so do
// the names of the board's own files anywhere but in the board directory:
// new in a fresh folder, or an older file of that name there.
TEST(OwnFile, OtherFilesStillWork) {
    board b(rel::chip16, "", 22);
    const fs::path elsewhere = b.dir().parent_path() / "x";
    fs::create_directories(b.dir() / "Storage Card");
    fs::create_directories(elsewhere);
    test::write_file(elsewhere / "board.toml", "an older file\n");
    std::vector<std::string> paths{b.path("boot.bin"), "\\Storage Card\\boot.bin",
                                   "\\Storage Card\\flash.bin"};
    for (const char* name : {"board.toml", "flash.bin", "locks.bin", "events.log", "timing.txt",
                             "Flash Control.lock"}) {
        paths.push_back((elsewhere / name).string());
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto result = b.run({"/dB", "/F" + path, "/Q"}, 30);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::string relative = path.substr(1);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const fs::path written = path[0] == '\\' ? b.dir() / relative : fs::path(path);
        EXPECT_TRUE(test::read_file(written) == b.flash().substr(0, 0x60000));
    }
}

// ---------------------------------------------------------------------------
// What a dump writes to: a regular file, written whole under a temporary name
// beside it and renamed over it, or the null device.

// Names of the folder's entries, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string refused_dump(const std::string& path) {
    return "\n\rDump to " + path + " from Adr: 0x0 Size 60000\n\rERROR(1): Cannot Open " + path +
           " for write\n\rEnter Key to exit !";
}

// The tests that name devices run the utility as a user without root's
// rights, so that a fault of the rule cannot replace a device node in /dev.

// Devices are no dump target (a character device swallows or refuses the
// bytes; a block device may be the flash itself), and neither is a FIFO,
// whatever name leads to them. None is opened.
TEST(DumpTarget, DevicesAndFifosAreRefused) {
    test::temp_dir tmp;
    const fs::path dir = rel::user_board(tmp, rel::random_bytes(rel::chip16.flash_size, 61));
    const std::string startup = rel::run_as_user(dir, {"/Q"}).out;
    const std::string fifo = (tmp / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    fs::create_directories(dir / "Storage Card");
    fs::create_symlink("/dev/zero", dir / "Storage Card" / "zero.dat");
    struct target_case {
        std::string path;
        const char* what;
    };
    const target_case cases[] = {
        {"/dev/zero", "a device"},
        {"/dev/full", "a device"},
        {"\\Storage Card\\zero.dat", "a device"},
        {fifo, "a FIFO"},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path[0] == '/' && !fs::exists(c.path)) {
            continue;
        }
        const auto result = rel::run_as_user(dir, {"/dB", "/F" + c.path, "/Q"});
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.out, startup + refused_dump(c.path));
        EXPECT_EQ(result.err,
                  "romwarden: " + c.path + " is " + c.what + ", not a file on the board\n");
    }
}

// A loop device that shows flash.bin is refused like every block device, and
// the flash stays as it was. Attaching one needs root.
TEST(DumpTarget, LoopDeviceOverTheFlashIsRefused) {
    const char* losetup = "/usr/sbin/losetup";
    if (geteuid() != 0 || !fs::exists(losetup)) {
        GTEST_SKIP() << "attaching a loop device needs root and losetup";
    }
    test::temp_dir tmp;
    const std::string before = rel::random_bytes(rel::chip16.flash_size, 62);
    const fs::path dir = rel::user_board(tmp, before);
    const std::string startup = rel::run_as_user(dir, {"/Q"}).out;
    const auto attached =
        test::run_program(losetup, {"--find", "--show", (dir / "flash.bin").string()});
    if (attached.exit_code != 0 || attached.out.empty()) {
        GTEST_SKIP() << "no loop device can be attached here: " << attached.err;
    }
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const auto result = rel::run_as_user(dir, {"/DB", "/F" + device, "/Q"});
    test::run_program(losetup, {"--detach", device});
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.out, startup + refused_dump(device));
    EXPECT_EQ(result.err, "romwarden: " + device + " is a device, not a file on the board\n");
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == before) << "the dump wrote into the flash";
}

// The null device stays a target: the dump reads the range and gives its
// checksum without keeping a file, and is written directly, without a
// temporary in /dev.
TEST(DumpTarget, NullDeviceGivesTheChecksumWithoutAFile) {
    test::temp_dir tmp;
    const fs::path dir = rel::user_board(tmp, rel::random_bytes(rel::chip16.flash_size, 63));
    const std::string file = (dir / "boot.dat").string();
    const auto to_file = rel::run_as_user(dir, {"/DB", "/F" + file, "/Q"});
    ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
    const auto dev_before = names_in("/dev");
    const auto to_null = rel::run_as_user(dir, {"/DB", "/F/dev/null", "/Q"});
    EXPECT_EQ(to_null.exit_code, 0) << to_null.err;
    EXPECT_EQ(to_null.err, "");
    const auto without_path = [](std::string out, const std::string& path) {
        out.replace(out.find(path), path.size(), "*");
        return std::regex_replace(out, std::regex("Readptr:[0-9A-F]+"), "Readptr:*");
    };
    EXPECT_EQ(without_path(to_null.out, "/dev/null"), without_path(to_file.out, file));
    EXPECT_NE(to_null.out.find("CheckSum: 0x"), std::string::npos) << to_null.out;
    EXPECT_EQ(names_in("/dev"), dev_before);
}

// The temporary that a dump writes before its file is complete.
std::vector<std::string> temporaries_of(const std::string& file) {
    const fs::path path(file);
    std::vector<std::string> found;
    for (const std::string& name : names_in(path.parent_path())) {
        if (name.starts_with(path.filename().string() + ".romwarden-")) {
            found.push_back(name);
        }
    }
    return found;
}

// Waits until the temporaries of the file are there; false when the dump
// ends first.
bool wait_for_temporaries(const test::running_program& dump, const std::string& file,
                          const std::function<bool(const std::vector<std::string>&)>& there) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!there(temporaries_of(file))) {
        if (!test::program_running(dump) || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        rel::pause_us(1000);
    }
    return true;
}

// A dump stopped or killed midway (here while it waits for the "Flash
// Control" lock, with its header written) leaves the older file as it was.
// A stop leaves no temporary; the one a kill leaves is removed by the next
// dump to that file, which does not touch the temporary of a dump that still
// runs.
TEST(DumpTarget, StoppedOrKilledDumpKeepsTheOlderFile) {
    board b(rel::chip16, "", 64);
    const std::string file = b.path("dump.dat");
    const std::string older = "the older dump\n";
    test::write_file(file, older);
    rel::flash_lock lock(b.dir());
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        ASSERT_TRUE(lock.try_take());
        auto dump = b.spawn({"/DB", "/F" + file, "/Q"});
        ASSERT_TRUE(wait_for_temporaries(dump, file, [](const auto& now) { return !now.empty(); }))
            << "the dump made no temporary";
        kill(dump.pid, signal);
        const auto result = test::finish_program(dump, 30);
        lock.release();
        EXPECT_EQ(result.exit_code, 128 + signal) << result.err;
        EXPECT_EQ(test::read_file(file), older);
        EXPECT_EQ(temporaries_of(file).size(), signal == SIGKILL ? 1U : 0U);
    }

    // The next dump removes the temporary that the killed one left; a dump
    // beside it then leaves the running one's temporary alone.
    const std::vector<std::string> killed = temporaries_of(file);
    ASSERT_EQ(killed.size(), 1U);
    ASSERT_TRUE(lock.try_take());
    auto first = b.spawn({"/DB", "/F" + file, "/Q"});
    EXPECT_TRUE(wait_for_temporaries(first, file, [&](const auto& now) {
        return now.size() == 1 && now != killed;
    })) << "the killed one's temporary stayed";
    const std::vector<std::string> running = temporaries_of(file);
    auto second = b.spawn({"/dB", "/F" + file, "/Q"});
    EXPECT_TRUE(wait_for_temporaries(second, file, [&](const auto& now) {
        return now.size() == 2 && std::find(now.begin(), now.end(), running[0]) != now.end();
    })) << "the running one's temporary went";
    lock.release();
    const auto first_done = test::finish_program(first, 30);
    const auto second_done = test::finish_program(second, 30);
    EXPECT_EQ(first_done.exit_code, 0) << first_done.out << first_done.err;
    EXPECT_EQ(second_done.exit_code, 0) << second_done.out << second_done.err;
    // The one that came last wrote its file whole: with its header or raw.
    const std::string flash = b.flash().substr(0, 0x60000);
    const std::string written = test::read_file(file);
    EXPECT_TRUE(written == flash || (written.size() == 512 + flash.size() &&
                                     written.compare(512, flash.size(), flash) == 0));
    EXPECT_TRUE(temporaries_of(file).empty());
}

// An older file is replaced with its permission bits kept; one that the user
// may not write is refused as before, and stays as it was.
TEST(DumpTarget, OlderFileKeepsItsModeAndAReadOnlyOneIsRefused) {
    test::temp_dir tmp;
    const fs::path dir = rel::user_board(tmp, rel::random_bytes(rel::chip16.flash_size, 67));
    const std::string startup = rel::run_as_user(dir, {"/Q"}).out;
    struct mode_case {
        const char* name;
        mode_t mode;
        bool written;
    };
    const mode_case cases[] = {
        {"shared.dat", 0664, true}, {"private.dat", 0600, true}, {"kept.dat", 0444, false}};
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        test::write_file(file, "the older dump\n");
        ASSERT_EQ(chown(file.c_str(), rel::user_id(), rel::user_id()), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const auto result = rel::run_as_user(dir, {"/dB", "/F" + file.string(), "/Q"});
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.written) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_TRUE(test::read_file(file) ==
                        test::read_file(dir / "flash.bin").substr(0, 0x60000));
        } else {
            EXPECT_EQ(result.exit_code, 255);
            EXPECT_EQ(result.out, startup + refused_dump(file.string()));
            EXPECT_EQ(test::read_file(file), "the older dump\n");
        }
    }
    EXPECT_TRUE(temporaries_of((dir / "kept.dat").string()).empty());
}

// A target that became something other than a regular file while the dump
// ran (a FIFO here) is not replaced: the dump fails at its end.
TEST(DumpTarget, TargetThatIsNoLongerAFileStays) {
    board b(rel::chip16, "", 66);
    const std::string file = b.path("dump.dat");
    rel::flash_lock lock(b.dir());
    ASSERT_TRUE(lock.try_take());
    auto dump = b.spawn({"/dB", "/F" + file, "/Q"});
    ASSERT_TRUE(wait_for_temporaries(dump, file, [](const auto& now) { return !now.empty(); }));
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    lock.release();
    const auto result = test::finish_program(dump, 30);
    EXPECT_EQ(result.exit_code, 1);
    const std::string tail = "Close Failed " + file + "\n\r";
    EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
    EXPECT_TRUE(fs::is_fifo(file));
    EXPECT_TRUE(temporaries_of(file).empty());
}

// ---------------------------------------------------------------------------
// Hostile board directories.

struct hostile_case {
    const char* what;
    const char* names; // the message names this
    std::function<void(const fs::path& dir)> prepare;
};

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::function<void(const fs::path&)> toml(const std::string& text) {
    return [text](const fs::path& dir) { test::write_file(dir / "board.toml", text); };
}

std::function<void(const fs::path&)> replace_by(const char* file, const char* kind) {
    return [file, kind](const fs::path& dir) {
        const fs::path path = dir / file;
        fs::remove(path);
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else {
            fs::create_symlink(kind, path);
        }
    };
}

std::function<void(const fs::path&)> locks_of(std::size_t bytes) {
    return [bytes](const fs::path& dir) {
        test::write_file(dir / "locks.bin", std::string(bytes, '\0'));
    };
}

const hostile_case hostile_cases[] = {
    // Beyond the size of any board, and deep enough to overflow the parser.
    {"dotted_key_100000_deep", "board.toml", toml(repeat("a.", 100000) + "a = 1\n")},
    {"table_header_100000_deep", "board.toml", toml("[" + repeat("a.", 100000) + "a]\n")},
    // Within the size, but nested deeper than a board description.
    {"dotted_key_30000_deep", "board.toml", toml(repeat("a.", 30000) + "a = 1\n")},
    {"dotted_keys_in_inline_table", "board.toml", toml("x = {" + repeat("a.", 20000) + "b = 1}")},
    {"not_ascii_outside_a_comment",
     "board.toml:2: a byte that is not ASCII outside a comment (0xCD in column 1)",
     toml("bus_width = 16\n\xCD\x87 = 1\n")},
    {"byte_order_mark_not_at_the_start",
     "board.toml:2: a byte that is not ASCII outside a comment (0xEF in column 1)",
     toml("bus_width = 16\n\xEF\xBB\xBF\n")},
    // A multi-line string may end in four or five quotes; the key after it
    // is still counted.
    {"dotted_key_after_literal_of_four_quotes", "board.toml:2: nested deeper than 8 levels",
     toml("x = '''a''''\n" + repeat("a.", 32000) + "a = 1\n")},
    {"dotted_key_after_literal_of_five_quotes", "board.toml:2: nested deeper than 8 levels",
     toml("x = '''a'''''\n" + repeat("a.", 32000) + "a = 1\n")},
    {"dotted_key_after_basic_of_four_quotes", "board.toml:2: nested deeper than 8 levels",
     toml("x = \"\"\"a\"\"\"\"\n" + repeat("a.", 32000) + "a = 1\n")},
    {"dotted_key_after_basic_of_five_quotes", "board.toml:2: nested deeper than 8 levels",
     toml("x = \"\"\"a\"\"\"\"\"\n" + repeat("a.", 32000) + "a = 1\n")},
    {"table_header_after_basic_of_five_quotes", "board.toml:2: nested deeper than 8 levels",
     toml("x = \"\"\"a\"\"\"\"\"\n[" + repeat("a.", 32000) + "a]\n")},
    // A chip smaller than its part, and keys of the other table.
    {"chip_size_smaller_than_the_part",
     "board.toml: key 'chip_size': 0x100000 is smaller than device_code 0x18, a part of "
     "0x1000000 bytes",
     toml("bus_width = 16\nchip_size = 0x100000\n")},
    {"busy_polls_at_the_top_level", "board.toml: unknown key 'busy_polls'",
     toml("bus_width = 16\nbusy_polls = 3\n")},
    {"bus_width_under_faults", "board.toml: unknown key 'faults.bus_width'",
     toml("[faults]\nbus_width = 16\n")},
    {"larger_than_a_board", "board.toml",
     toml("bus_width = 16\n" + repeat("# a comment line of no use\n", 3000))},
    {"string_of_60_kb", "'lock_model'",
     toml("bus_width = 16\nlock_model = \"" + std::string(60000, 'x') + "\"\n")},
    {"key_of_60_kb", "unknown key", toml("bus_width = 16\n" + std::string(60000, 'k') + " = 1\n")},
    {"key_with_line_breaks", "unknown key", toml("bus_width = 16\n\"a\\nb\\r\\nc\" = 1\n")},
    {"board_toml_fifo", "board.toml", replace_by("board.toml", "fifo")},
    {"board_toml_dev_zero", "board.toml", replace_by("board.toml", "/dev/zero")},
    {"locks_fifo", "locks.bin", replace_by("locks.bin", "fifo")},
    {"locks_dev_zero", "locks.bin", replace_by("locks.bin", "/dev/zero")},
    // The board has 128 blocks, one lock byte each.
    {"locks_longer_than_the_blocks", "locks.bin holds more than 128 bytes; the board has 128",
     locks_of(5000)},
    {"locks_shorter_than_the_blocks", "locks.bin holds 100 bytes; the board has 128",
     locks_of(100)},
    {"flash_fifo", "flash.bin", replace_by("flash.bin", "fifo")},
};

class HostileBoard : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileBoard, OneLineExit255FlashUnchanged) {
    const hostile_case& c = GetParam();
    test::temp_dir tmp;
    const fs::path dir = tmp / "board";
    test::make_board(dir, "bus_width = 16\nlock_model = \"persistent\"\n", 0);
    const std::string contents = rel::random_bytes(0x1000000, 23);
    test::write_file(dir / "flash.bin", contents);
    const std::string kept = test::read_file(dir / "board.toml");
    c.prepare(dir);

    ++rel::counts().processes;
    const auto result = test::run_romwarden(dir, {"/EA", "/Q"}, {}, 20);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.out, "") << "the utility ran on a board it cannot use";
    EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err.substr(0, 400);
    expect_one_short_line(result.err);
    if (fs::is_regular_file(fs::symlink_status(dir / "flash.bin"))) {
        EXPECT_TRUE(test::read_file(dir / "flash.bin") == contents) << "flash.bin changed";
    }

    // The board tool reads the same files the same way.
    const auto show = test::run_program(test::program_path("romwarden-board"),
                                        {"show", dir.string()}, {}, {}, 20);
    // locks.bin and flash.bin are contents the tool reports on, not a description it must parse.
    const std::string_view names = c.names;
    if (!names.starts_with("locks.bin") && !names.starts_with("flash.bin")) {
        EXPECT_EQ(show.exit_code, 1);
        expect_one_short_line(show.err);
    } else {
        EXPECT_LT(show.exit_code, 2) << "the board tool crashed";
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, HostileBoard, ::testing::ValuesIn(hostile_cases),
                         [](const auto& instance) { return std::string(instance.param.what); });

// board.toml as a Windows editor saves it (a byte-order mark first, lines
// ended by CR LF) is the same board: the run's transcript, its dump and the
// board tool's view are those of the plain file.
TEST(HostileBoard, ByteOrderMarkAndCrLfLinesAreTheSameBoard) {
    board b(rel::chip16, "lock_model = \"persistent\"\n[faults]\nbusy_polls = 2\n", 25);
    const fs::path toml_path = b.dir() / "board.toml";
    const std::string plain = test::read_file(toml_path);
    std::string windows = "\xEF\xBB\xBF";
    for (const char c : plain) {
        windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const auto run_and_show = [&](const std::string& text, const char* dump) {
        test::write_file(toml_path, text);
        const auto start = b.run({"/Q"}, 30);
        EXPECT_EQ(start.exit_code, 0) << start.err;
        EXPECT_EQ(start.err, "");
        // Errors only: the transcript of a dump names the buffer's address.
        const auto run = b.run({"/dB", "/F" + b.path(dump), "/V1", "/Q"}, 30);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto show = test::run_program(test::program_path("romwarden-board"),
                                            {"show", b.dir().string()}, {}, {}, 20);
        EXPECT_EQ(show.exit_code, 0) << show.err;
        return start.out + run.out + show.out;
    };
    const std::string expected = run_and_show(plain, "plain.bin");
    EXPECT_NE(expected.find("2 status reads before completion"), std::string::npos) << expected;
    EXPECT_EQ(run_and_show(windows, "windows.bin"), expected);
    const std::string dumped = test::read_file(b.path("windows.bin"));
    EXPECT_TRUE(dumped.size() == 0x60000 && dumped == test::read_file(b.path("plain.bin")));
}

// A load source is read up to what the flash holds and no further.
TEST(HostileBoard, LoadFromAnEndlessSource) {
    test::temp_dir tmp;
    const fs::path dir = tmp / "board";
    test::make_board(dir, "bus_width = 16\n", 0);
    const std::string contents = rel::random_bytes(0x1000000, 24);
    test::write_file(dir / "flash.bin", contents);
    const auto result =
        test::run_program(test::program_path("romwarden-board"),
                          {"load", dir.string(), "/dev/zero", "--at", "0x10000"}, {}, {}, 20);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("does not fit"), std::string::npos) << result.err;
    expect_one_short_line(result.err);
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == contents) << "flash.bin changed";
}

// Eight processes that first use one new board directory at once all run,
// and all see the one default board that the first of them made.
TEST(HostileBoard, EightProcessesMakeOneDefaultBoard) {
    test::temp_dir tmp;
    const fs::path dir = tmp / "new";
    std::vector<test::running_program> programs;
    for (int i = 0; i < 8; ++i) {
        ++rel::counts().processes;
        programs.push_back(test::spawn_romwarden(dir, {"/Q"}));
    }
    int created = 0;
    std::string startup;
    for (auto& program : programs) {
        const auto result = test::finish_program(program, 60);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        if (result.err == "romwarden: created the default board in " + dir.string() + "\n") {
            ++created;
        } else {
            EXPECT_EQ(result.err, "");
        }
        startup = startup.empty() ? result.out : startup;
        EXPECT_EQ(result.out, startup);
    }
    EXPECT_EQ(created, 1);
    // The default board is a pair of 16 MB chips, erased.
    const std::string erased(rel::pair.flash_size, '\xFF');
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == erased);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected{"Storage Card", "board.toml", "flash.bin",
                                            "timing.txt"};
    EXPECT_EQ(names, expected) << "a temporary file stayed behind";
}

// ---------------------------------------------------------------------------
// A full file system: the board directory on a small file system of its own,
// mounted in a mount namespace of the test (unshare), so that no privilege
// is needed and nothing outside the test sees it.

// Runs script with sh inside a new user and mount namespace; $1 is the mount
// point (made where it is missing, and a small tmpfs of the given size is
// mounted there first), $2 the romwarden binary, $3 on the words of more. The
// board directory is $1.
std::optional<test::run_result> run_on_small_fs(const fs::path& mount_point,
                                                const std::string& size, const std::string& script,
                                                const std::vector<std::string>& more = {}) {
    if (!fs::exists("/usr/bin/unshare")) {
        return std::nullopt;
    }
    fs::create_directories(mount_point);
    const std::string prologue = "mount -t tmpfs -o size=" + size + " tmpfs \"$1\" || exit 99\n";
    ++rel::counts().processes;
    std::vector<std::string> args{"-rm",
                                  "/bin/sh",
                                  "-c",
                                  prologue + script,
                                  "sh",
                                  mount_point.string(),
                                  test::program_path("romwarden")};
    args.insert(args.end(), more.begin(), more.end());
    auto result = test::run_program("/usr/bin/unshare", args, {},
                                    {{"ROMWARDEN_BOARD", mount_point.string()}}, 60);
    if (result.exit_code == 99) {
        return std::nullopt;
    }
    return result;
}

// A sparse flash.bin on a file system without room for its blocks is refused
// when the board is opened, not met by the first write into a hole.
TEST(FullFileSystem, SparseFlashIsRefusedAtOpen) {
    test::temp_dir tmp;
    const fs::path mnt = tmp / "mnt";
    const auto result = run_on_small_fs(mnt, "4m", R"(
printf 'bus_width = 16\n' > "$1/board.toml"
truncate -s 16M "$1/flash.bin"
"$2" /EA /Q
rc=$?
cmp -s -n 16777216 "$1/flash.bin" /dev/zero || echo "flash.bin changed" >&2
exit $rc
)");
    if (!result) {
        GTEST_SKIP() << "no user and mount namespace here for a small file system";
    }
    EXPECT_EQ(result->exit_code, 255);
    EXPECT_EQ(result->out, "");
    EXPECT_NE(result->err.find("flash.bin"), std::string::npos) << result->err;
    expect_one_short_line(result->err);
}

// State that cannot be saved (the lock bits an erase cleared, the timing) makes
// a failed run, and no temporary file stays.
TEST(FullFileSystem, UnsavedStateFailsTheRun) {
    test::temp_dir tmp;
    const fs::path mnt = tmp / "mnt";
    const auto result = run_on_small_fs(mnt, "17m", R"(
printf 'bus_width = 16\nlock_model = "persistent"\n' > "$1/board.toml"
head -c 16777216 /dev/zero > "$1/flash.bin"
head -c 128 /dev/zero | tr '\0' '\1' > "$1/locks.bin"
head -c 1048576 /dev/zero > "$1/fill" 2>/dev/null
"$2" /EA /Q
rc=$?
rm "$1/fill"
ls -A "$1" >&2
od -An -tx1 -N4 "$1/locks.bin" >&2
exit $rc
)");
    if (!result) {
        GTEST_SKIP() << "no user and mount namespace here for a small file system";
    }
    EXPECT_EQ(result->exit_code, 255);
    EXPECT_NE(result->out.find("Erased !"), std::string::npos) << result->out;
    const std::string& err = result->err;
    EXPECT_NE(err.find("romwarden: cannot write " + mnt.string() + "/timing.txt: No space left"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("romwarden: cannot write " + mnt.string() + "/locks.bin: No space left"),
              std::string::npos)
        << err;
    // Only the board's own files are left, and the old lock bits with them.
    EXPECT_NE(err.find("board.toml\nflash.bin\nlocks.bin\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(".new"), std::string::npos) << err;
    EXPECT_NE(err.find(" 01 01 01 01\n"), std::string::npos) << err;
}

// A dump onto a full storage card fails midway and leaves the older dump
// as it was, without a temporary beside it.
TEST(FullFileSystem, DumpKeepsTheOlderFile) {
    test::temp_dir tmp;
    const fs::path mnt = tmp / "mnt";
    const auto result = run_on_small_fs(mnt, "17m", R"(
printf 'bus_width = 16\n' > "$1/board.toml"
head -c 16777216 /dev/zero > "$1/flash.bin"
mkdir "$1/Storage Card"
printf 'the older dump\n' > "$1/Storage Card/Image.Dat"
head -c 2097152 /dev/zero > "$1/fill" 2>/dev/null
truncate -s -65536 "$1/fill"
"$2" /DB /Q
rc=$?
rm "$1/fill"
echo listing >&2
ls -A "$1/Storage Card" >&2
cat "$1/Storage Card/Image.Dat" >&2
exit $rc
)");
    if (!result) {
        GTEST_SKIP() << "no user and mount namespace here for a small file system";
    }
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_NE(result->out.find("Write Failed should write 393216 written "), std::string::npos)
        << result->out;
    const std::size_t listing = result->err.find("listing\n");
    ASSERT_NE(listing, std::string::npos) << result->err;
    EXPECT_EQ(result->err.substr(listing + 8), "Image.Dat\nthe older dump\n");
}

// The board directory under another view, where its files have other
// identities (an overlay mount here; a FUSE mirror or a network mount of the
// folder does the same), in a user and mount namespace of the test: the
// utility runs with args in it. Nothing when no such mount can be made.
std::optional<test::run_result> run_with_mirror(const fs::path& board_dir, const fs::path& view,
                                                const std::vector<std::string>& args) {
    if (!fs::exists("/usr/bin/unshare")) {
        return std::nullopt;
    }
    for (const char* part : {"lower", "work", "mirror"}) {
        fs::create_directories(view / part);
    }
    const std::string script =
        R"(mount -t overlay overlay -o "lowerdir=$1/lower,upperdir=$2,workdir=$1/work" "$1/mirror" || exit 99
shift 2
exec "$@"
)";
    std::vector<std::string> words{"-rm",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   view.string(),
                                   board_dir.string(),
                                   test::program_path("romwarden")};
    words.insert(words.end(), args.begin(), args.end());
    ++rel::counts().processes;
    auto result = test::run_program("/usr/bin/unshare", words, {},
                                    {{"ROMWARDEN_BOARD", board_dir.string()}}, 60);
    if (result.exit_code == 99) {
        return std::nullopt;
    }
    return result;
}

// flash.bin through another view of the board folder is still the board's
// own: refused, with the board as it was. Another file through that view is
// an ordinary dump.
TEST(DumpTarget, BoardFolderUnderAnotherViewIsSeenThrough) {
    board b(rel::chip16, "", 65);
    const std::string startup = b.startup();
    const fs::path view = b.dir().parent_path() / "view";
    const std::string flash = (view / "mirror" / "flash.bin").string();
    auto before = snapshot(b.dir());
    const auto refused = run_with_mirror(b.dir(), view, {"/DB", "/F" + flash, "/Q"});
    if (!refused) {
        GTEST_SKIP() << "no user and mount namespace with an overlay mount here";
    }
    EXPECT_EQ(refused->exit_code, 255);
    EXPECT_EQ(refused->out, startup + refused_dump(flash));
    EXPECT_EQ(refused->err,
              "romwarden: " + flash + " is the board's own flash.bin, not a file on the board\n");
    auto after = snapshot(b.dir());
    before.erase("timing.txt");
    after.erase("timing.txt");
    EXPECT_TRUE(after == before) << "a board file changed, or a temporary stayed";

    const std::string other = (view / "mirror" / "boot.bin").string();
    const auto written = run_with_mirror(b.dir(), view, {"/dB", "/F" + other, "/Q"});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->exit_code, 0) << written->err;
    EXPECT_TRUE(test::read_file(b.dir() / "boot.bin") == b.flash().substr(0, 0x60000));
}

// romwarden-image writes a new file beside its output and renames it into
// place: on a full file system the output, even when it is the input itself,
// stays as it was, and no temporary file is left.
TEST(FullFileSystem, ImageToolKeepsTheFileItWouldReplace) {
    test::temp_dir tmp;
    const fs::path mnt = tmp / "mnt";
    test::write_file(tmp / "payload.bin", rel::random_bytes(700000, 52));
    test::write_file(tmp / "old.bin", rel::random_bytes(300000, 53));
    const std::string tool = test::program_path("romwarden-image");
    ASSERT_EQ(test::run_program(tool, {"pack", (tmp / "payload.bin").string(), "--type", "3", "-o",
                                       (tmp / "image.img").string()})
                  .exit_code,
              0);
    struct tool_case {
        const char* what;
        const char* kept;    // the file that must stay as it was ($3)
        const char* script;  // $4: romwarden-image, $5: an image
        const char* listing; // what the file system holds afterwards
    };
    const tool_case cases[] = {
        {"pack X -o X", "payload.bin", R"(cp "$3" "$1/X" || exit 98
head -c 2097152 /dev/zero > "$1/fill" 2>/dev/null
"$4" pack "$1/X" --type 3 -o "$1/X"
)",
         "X\nfill\n"},
        {"unpack IMAGE -o OLD", "old.bin", R"(cp "$3" "$1/X" && cp "$5" "$1/image.img" || exit 98
head -c 2097152 /dev/zero > "$1/fill" 2>/dev/null
"$4" unpack "$1/image.img" -o "$1/X"
)",
         "X\nfill\nimage.img\n"},
    };
    const std::string epilogue = R"(rc=$?
cmp -s "$1/X" "$3" || echo "the file changed" >&2
echo listing >&2
LC_ALL=C ls -A "$1" >&2
exit $rc
)";
    for (const tool_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            run_on_small_fs(mnt, "2m", c.script + epilogue,
                            {(tmp / c.kept).string(), tool, (tmp / "image.img").string()});
        if (!result) {
            GTEST_SKIP() << "no user and mount namespace here for a small file system";
        }
        EXPECT_EQ(result->exit_code, 2) << result->err;
        EXPECT_NE(result->err.find("No space left on device"), std::string::npos) << result->err;
        EXPECT_EQ(result->err.find("the file changed"), std::string::npos) << result->err;
        const std::size_t listing = result->err.find("listing\n");
        ASSERT_NE(listing, std::string::npos) << result->err;
        EXPECT_EQ(result->err.substr(listing + 8), c.listing) << "a temporary file stayed";
    }
}

} // namespace
