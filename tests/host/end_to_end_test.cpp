// The built romwarden on throw-away boards: how a run ends (reset, reboot,
// refusal of a board), what events.log shows, the words of the shell and the
// keys of a terminal.
#include "tests/host/fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t pair_flash = 0x2000000;

class EndToEnd : public ::testing::Test {
  protected:
    std::filesystem::path board(const std::string& board_toml, std::uint32_t flash = pair_flash) {
        auto dir = tmp / ("board" + std::to_string(++boards));
        test::make_board(dir, board_toml, flash);
        return dir;
    }
    static std::string events(const std::filesystem::path& dir) {
        return test::read_file(dir / "events.log");
    }
    test::temp_dir tmp;
    int boards = 0;
};

// A scheduled reset: the run goes on with R characters only, until the board
// restarts after the delay and the process ends with status 0.
TEST_F(EndToEnd, ScheduledResetEndsTheRunAfterRCharacters) {
    struct reset_case {
        const char* option;
        const char* event;
    };
    for (const reset_case c : {reset_case{"/RW", "reset warm after 1000 us\n"},
                               reset_case{"/RC", "reset cold after 1000 us\n"}}) {
        SCOPED_TRACE(c.option);
        const auto dir = board("");
        const test::run_result plain = test::run_romwarden(dir, {"/Q"});
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        const test::run_result reset = test::run_romwarden(dir, {c.option, "/Q"});
        EXPECT_EQ(reset.exit_code, 0) << reset.err;
        ASSERT_GT(reset.out.size(), plain.out.size());
        EXPECT_EQ(reset.out.substr(0, plain.out.size()), plain.out);
        EXPECT_EQ(reset.out.find_first_not_of('R', plain.out.size()), std::string::npos);
        EXPECT_EQ(events(dir), c.event);
        EXPECT_EQ(reset.err, "");
    }
}

struct reboot_case {
    const char* name;
    const char* board_toml;
    const char* option;
    const char* events;
};

// Without the board's reset entry the utility asks the kernel to reboot; a
// cold reset clears the reset register first. A refused request lets the run
// go on to its end.
TEST_F(EndToEnd, RebootRequestWithoutTheResetEntry) {
    const reboot_case cases[] = {
        {"cold, no library", "board_library = false\n", "/RC",
         "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C honoured\n"},
        {"warm, no library", "board_library = false\n", "/RW",
         "reboot request 0x0101003C honoured\n"},
        {"cold, no export", "reset_export = false\n", "/RC",
         "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C honoured\n"},
        {"cold, refused", "board_library = false\nhal_reboot = false\n", "/RC",
         "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C refused\n"},
        {"warm, refused", "board_library = false\nhal_reboot = false\n", "/RW",
         "reboot request 0x0101003C refused\n"},
    };
    for (const reboot_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = board(c.board_toml);
        const test::run_result plain = test::run_romwarden(dir, {"/Q"});
        const test::run_result run = test::run_romwarden(dir, {c.option, "/Q"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(events(dir), c.events);
    }
    // Refused, without /Q: the run reaches its exit prompt and ends at the key.
    const auto dir = board("board_library = false\nhal_reboot = false\n");
    const test::run_result run = test::run_romwarden(dir, {"/RW"}, "e");
    EXPECT_EQ(run.exit_code, 0);
    const std::string prompt = "\n\r Press 'e'to Exit !";
    ASSERT_GE(run.out.size(), prompt.size());
    EXPECT_EQ(run.out.substr(run.out.size() - prompt.size()), prompt);
}

TEST_F(EndToEnd, BoardThatCannotRunEndsWithStatus255) {
    struct refusal {
        const char* board_toml;
        std::uint32_t flash;
        std::string message;
    };
    const auto bad_key = tmp / "board1";
    const auto bad_size = tmp / "board2";
    const refusal cases[] = {
        {"bus_width = 32\nflash_speed = 3\n", pair_flash,
         "romwarden: " + (bad_key / "board.toml").string() + ": unknown key 'flash_speed'\n"},
        {"bus_width = 16\n", pair_flash, (bad_size / "flash.bin").string() + " holds 33554432"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.board_toml);
        const auto dir = board(c.board_toml, c.flash);
        const test::run_result run = test::run_romwarden(dir, {"/Q"});
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(EndToEnd, DefaultBoardIsCreatedOnceWithOneLine) {
    const auto dir = tmp / "state" / "board";
    const test::run_result first = test::run_romwarden(dir, {"/Q"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.err, "romwarden: created the default board in " + dir.string() + "\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "flash.bin"), pair_flash);
    const test::run_result second = test::run_romwarden(dir, {"/Q"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
}

TEST_F(EndToEnd, ShellWordsArriveWholeAndErrorStatusIs255) {
    const auto dir = board("");
    test::write_file(dir / "flash.bin", host_test::address_pattern(pair_flash));
    std::filesystem::create_directories(tmp / "dir with \"quotes\" and\\spaces");
    const auto out = tmp / "dir with \"quotes\" and\\spaces" / "dump\xC3\xA9.bin";
    const test::run_result run = test::run_romwarden(dir, {"/dS40,10", "/F" + out.string(), "/Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(test::read_file(out), host_test::address_pattern(pair_flash).substr(0x40, 0x10));

    // A file that cannot be opened ends the run through the fatal error: -1.
    const test::run_result fatal =
        test::run_romwarden(dir, {"/dS0,10", "/F" + (tmp / "no such dir" / "x").string(), "/Q"});
    EXPECT_EQ(fatal.exit_code, 255);
}

TEST_F(EndToEnd, LockBitsSurviveTheRun) {
    // The erase clears the lock bits of the J3 pair; the next run finds them cleared.
    const auto dir = board("");
    test::write_file(dir / "locks.bin", std::string(256, '\1'));
    const test::run_result run = test::run_romwarden(dir, {"/ES40000,40000", "/Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(test::read_file(dir / "locks.bin"), std::string(256, '\0'));
}

// Runs romwarden on a terminal, typing keys one at a time.
struct terminal_run {
    std::string out;
    int exit_code = -1;
    termios after{};
};

terminal_run run_on_terminal(const std::filesystem::path& dir, const std::string& keys) {
    terminal_run result;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return result;
    }
    const std::string program = test::program_path("romwarden");
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        setenv("ROMWARDEN_BOARD", dir.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Each key goes once the utility has printed its prompt and waits.
    const auto read_for = [&](int ms) {
        pollfd fd{master, POLLIN, 0};
        std::array<char, 4096> chunk{};
        while (poll(&fd, 1, ms) == 1) {
            const ssize_t n = read(master, chunk.data(), chunk.size());
            if (n <= 0) {
                return;
            }
            result.out.append(chunk.data(), static_cast<std::size_t>(n));
        }
    };
    for (const char key : keys) {
        read_for(500);
        if (write(master, &key, 1) != 1) {
            ADD_FAILURE() << "cannot type";
        }
    }
    read_for(500);
    int status = 0;
    for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
        if (waited == 100) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "romwarden did not end on the terminal";
        }
        usleep(50000);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    tcgetattr(slave, &result.after);
    close(master);
    close(slave);
    return result;
}

TEST_F(EndToEnd, TerminalKeysAreRawUnechoedAndTheTerminalIsRestored) {
    const auto dir = board("");
    const test::run_result plain = test::run_romwarden(dir, {"/Q"});
    // No line end after the keys: a raw read takes each one at once.
    const terminal_run run = run_on_terminal(dir, "xe");
    EXPECT_EQ(run.exit_code, 0);
    const std::string prompt = "\n\r Press 'e'to Exit !";
    // The terminal turns the utility's \n into \r\n; nothing typed is echoed.
    std::string expected;
    for (const char c : plain.out + prompt) {
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_NE(run.after.c_lflag & ICANON, 0u);
    EXPECT_NE(run.after.c_lflag & ECHO, 0u);
}

} // namespace
