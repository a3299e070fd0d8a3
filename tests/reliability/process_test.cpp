// The process around the utility: standard streams that are closed at start,
// a "Flash Control" lock file that the user may only read, and signals during
// an erase or update. In each case nothing of the board is lost.
#include "tests/reliability/rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rel::board;
using rel::hex;

// ---------------------------------------------------------------------------
// Closed standard streams.

// Runs program with each of the standard streams 0 to 2 either closed (an
// empty path) or on the file given (read for 0, written for 1 and 2). SIGPIPE
// is at its default in the program. The exit status, or 128 + signal.
int run_with_streams(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& board_dir, const std::array<std::string, 3>& paths) {
    ++rel::counts().processes;
    const pid_t child = fork();
    if (child == 0) {
        std::array<int, 3> opened{-1, -1, -1};
        for (int fd = 0; fd < 3; ++fd) {
            if (!paths[fd].empty()) {
                const int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
                // Above the standard numbers, so that none is taken by accident.
                opened[fd] = fcntl(open(paths[fd].c_str(), flags, 0644), F_DUPFD, 10);
            }
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (opened[fd] >= 0) {
                dup2(opened[fd], fd);
            } else {
                close(fd);
            }
        }
        std::signal(SIGPIPE, SIG_DFL);
        test::exec_program(program, args, {{"ROMWARDEN_BOARD", board_dir.string()}});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end";
            return -1;
        }
        rel::pause_us(2000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With standard input closed, a "Y" at the start of flash is not the answer
// to the question: end of input is, and it is "n".
TEST(ClosedStream, InputIsNotTheFlash) {
    board b(rel::chip16, "", 41);
    std::string flash = b.flash();
    flash.replace(0, 4, "YyYy");
    b.set_flash(flash);
    const std::string startup = b.startup();
    const std::string out = b.path("out.txt");
    const int status = run_with_streams(test::program_path("romwarden"), {"/EA"}, b.dir(),
                                        {"", out, b.path("err.txt")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(out), startup + "\n\rContinue With Erase? (y/n)");
    EXPECT_TRUE(b.flash() == flash) << "the flash was erased";
}

// With standard output closed the console text goes nowhere, not over the
// boot loader.
TEST(ClosedStream, OutputIsNotTheFlash) {
    board b(rel::chip16, "", 42);
    const std::string flash = b.flash();
    const std::string dump = b.path("boot.bin");
    const int status = run_with_streams(test::program_path("romwarden"), {"/dB", "/F" + dump, "/Q"},
                                        b.dir(), {"/dev/null", "", b.path("err.txt")});
    EXPECT_EQ(status, 0) << test::read_file(b.path("err.txt"));
    EXPECT_TRUE(b.flash() == flash) << "flash.bin changed";
    EXPECT_TRUE(test::read_file(dump) == flash.substr(0, 0x60000));
}

// With standard error closed, the line about the new default board does not
// land in its flash.
TEST(ClosedStream, ErrorIsNotTheNewFlash) {
    test::temp_dir tmp;
    const fs::path dir = tmp / "new";
    const int status = run_with_streams(test::program_path("romwarden"), {"/Q"}, dir,
                                        {"/dev/null", (tmp / "out.txt").string(), ""});
    EXPECT_EQ(status, 0);
    const std::string erased(rel::pair.flash_size, '\xFF');
    EXPECT_TRUE(test::read_file(dir / "flash.bin") == erased) << "flash.bin is not erased";
}

// ---------------------------------------------------------------------------
// The "Flash Control" lock file.

// A board of the user the runs take, with a lock file that user may only read.
fs::path board_with_lock_file(const test::temp_dir& tmp, mode_t lock_mode) {
    fs::path dir = rel::user_board(tmp, rel::random_bytes(0x1000000, 46));
    fs::create_directories(dir / "Storage Card");
    EXPECT_EQ(chown((dir / "Storage Card").c_str(), rel::user_id(), rel::user_id()), 0);
    const fs::path lock = dir / "Flash Control.lock";
    test::write_file(lock, "");
    // Owned by root where root runs the tests, else by the user itself with
    // no write permission: either way the run cannot open it for writing.
    chmod(lock.c_str(), lock_mode);
    return dir;
}

// A lock file the user may only read still serialises the user's dump with
// the process that holds the lock.
TEST(LockFile, ReadOnlyLockIsStillTaken) {
    test::temp_dir tmp;
    const fs::path dir = board_with_lock_file(tmp, 0444);
    rel::flash_lock lock(dir);
    ASSERT_TRUE(lock.try_take());
    auto dump = rel::spawn_as_user(dir, {"/dB", "/F\\Storage Card\\boot.bin", "/Q"});
    rel::pause_us(1500000);
    EXPECT_TRUE(test::program_running(dump)) << "the dump ran while another process held the lock";
    lock.release();
    const auto result = test::finish_program(dump);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// A lock file that cannot be opened at all: the run goes on without the
// lock, as the board does without a mutex, and says so.
TEST(LockFile, UnopenableLockIsReported) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the owner of the lock file can always open it for reading";
    }
    test::temp_dir tmp;
    const fs::path dir = board_with_lock_file(tmp, 0);
    const auto result = rel::run_as_user(dir, {"/dB", "/F\\Storage Card\\boot.bin", "/Q"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "romwarden: cannot open " + (dir / "Flash Control.lock").string() +
                              ": Permission denied; running without the \"Flash Control\" lock\n");
}

// ---------------------------------------------------------------------------
// Signals.

// The utility with SIGINT, SIGTERM, SIGHUP and SIGPIPE at their defaults,
// whatever the test's own process ignores (a shell without job control
// ignores SIGINT in its background jobs).
test::running_program spawn_with_default_signals(const fs::path& dir,
                                                 const std::vector<std::string>& args) {
    ++rel::counts().processes;
    std::vector<std::string> wrapped{"--default-signal=INT,TERM,HUP,PIPE",
                                     test::program_path("romwarden")};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return test::spawn_program("/usr/bin/env", wrapped, {}, {{"ROMWARDEN_BOARD", dir.string()}});
}

bool env_resets_signals() {
    return test::run_program("/usr/bin/env", {"--default-signal=INT", "true"}).exit_code == 0;
}

const std::regex done_then_untouched("^n+o*$");

// The utility with its standard input on a pipe that the test holds open, so
// that a question waits until the test answers or signals. SIGINT, SIGTERM,
// SIGHUP and SIGPIPE are at their defaults in it, or SIGHUP is ignored, as
// nohup and trap '' HUP leave it.
class open_input_run {
  public:
    open_input_run(const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input, bool hangup_ignored = false) {
        ++rel::counts().processes;
        int in_pipe[2];
        int out_pipe[2];
        int err_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            for (const int fd :
                 {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
                close(fd);
            }
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
                std::signal(signal, SIG_DFL);
            }
            if (hangup_ignored) {
                std::signal(SIGHUP, SIG_IGN);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            test::exec_program(test::program_path("romwarden"), args,
                               {{"ROMWARDEN_BOARD", dir.string()}});
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        std::signal(SIGPIPE, SIG_IGN);
        in_fd_ = in_pipe[1];
        program_ = test::running_program{child, out_pipe[0], err_pipe[0]};
        if (!input.empty()) {
            [[maybe_unused]] const ssize_t n = write(in_fd_, input.data(), input.size());
        }
    }
    ~open_input_run() {
        if (program_.pid > 0) {
            kill(program_.pid, SIGKILL);
            (void)finish();
        }
    }
    open_input_run(const open_input_run&) = delete;
    open_input_run& operator=(const open_input_run&) = delete;

    int pid() const { return program_.pid; }

    // Reads the output until it ends with text; false when the program ends
    // or a minute passes first.
    bool wait_for_end(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ends_with(out_, text)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pollfd fd{program_.out_fd, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t n = read(program_.out_fd, chunk.data(), chunk.size());
            if (n <= 0) {
                return false;
            }
            out_.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the input and collects the rest of the run.
    test::run_result finish() {
        if (in_fd_ >= 0) {
            close(in_fd_);
            in_fd_ = -1;
        }
        test::run_result result = test::finish_program(program_);
        result.out = out_ + result.out;
        return result;
    }

    static bool ends_with(const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

  private:
    test::running_program program_;
    int in_fd_ = -1;
    std::string out_;
};

class StopSignal : public ::testing::TestWithParam<int> {};

// A signal inside a block of an update: the block is completed, and the
// update stops before the next one with a message naming it.
TEST_P(StopSignal, UpdateStopsAtTheNextBlock) {
    if (!env_resets_signals()) {
        GTEST_SKIP() << "env --default-signal is missing";
    }
    constexpr std::uint32_t at = 0x100000;
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\n", 47);
    const std::uint32_t block = b.kind().block;
    const std::string image = rel::random_bytes(std::size_t{4} * block, 48);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string before = b.flash();
    rel::flash_view view(b.dir());
    rel::flash_lock lock(b.dir());

    auto update = spawn_with_default_signals(b.dir(), {"/US" + hex(at, 1), "/F" + file, "/Q"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        ASSERT_TRUE(test::program_running(update)) << "the update ended before the signal";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no block was seen half written";
        const std::string states = rel::block_states(view, at, block, before, image);
        const std::size_t inside = states.find_first_not_of('n');
        if (inside != std::string::npos && states[inside] == 'x' && !lock.try_take()) {
            break; // the update holds the lock inside a block
        }
        lock.release();
        rel::pause_us(50);
    }
    kill(update.pid, GetParam());
    const auto result = test::finish_program(update);
    ++rel::counts().interrupted;

    EXPECT_EQ(result.exit_code, 2) << result.err;
    const std::string states = rel::block_states(b.flash(), at, block, before, image);
    EXPECT_TRUE(std::regex_match(states, done_then_untouched)) << states;
    const std::size_t first_old = states.find_first_not_of('n');
    const auto done =
        static_cast<std::uint32_t>(first_old == std::string::npos ? states.size() : first_old);
    const std::uint32_t next = at + done * block;
    const std::string message = "Stopped before 0x" + hex(next) + "\n\r";
    EXPECT_TRUE(result.out.size() >= message.size() &&
                result.out.compare(result.out.size() - message.size(), message.size(), message) ==
                    0)
        << result.out;
    EXPECT_EQ(result.out.find("Wrote"), std::string::npos);
    EXPECT_TRUE(rel::unchanged_outside(b.flash(), before, at, 4 * block));
}

// A signal during an erase: the block being erased is finished, and the
// erase stops before the next one.
TEST_P(StopSignal, EraseStopsAtTheNextBlock) {
    if (!env_resets_signals()) {
        GTEST_SKIP() << "env --default-signal is missing";
    }
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\n", 49);
    const std::uint32_t block = b.kind().block;
    const std::string before = b.flash();
    const std::string erased(before.size(), '\xFF');
    rel::flash_view view(b.dir());

    auto erase = spawn_with_default_signals(b.dir(), {"/EA", "/Q"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!view.equals(0, erased, 0, block)) {
        ASSERT_TRUE(test::program_running(erase)) << "the erase ended before the signal";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no block was seen erased";
        rel::pause_us(50);
    }
    kill(erase.pid, GetParam());
    const auto result = test::finish_program(erase);

    EXPECT_EQ(result.exit_code, 2) << result.err;
    const std::string states = rel::block_states(b.flash(), 0, block, before, erased);
    ASSERT_TRUE(std::regex_match(states, done_then_untouched)) << states;
    const std::size_t done = states.find_first_not_of('n');
    ASSERT_NE(done, std::string::npos) << "the signal came too late to stop the erase";
    EXPECT_TRUE(result.out.find("Please Wait...Stopped before 0x" +
                                hex(static_cast<std::uint32_t>(done) * block) + "\n\r") !=
                std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Erased !"), std::string::npos);
}

// A block that refused to erase before the stop is still reported, with its
// cause, and before the stop line: a user who goes on from where the erase
// stopped would otherwise never learn of it.
TEST_P(StopSignal, StoppedEraseReportsTheBlockThatFailedBeforeIt) {
    if (!env_resets_signals()) {
        GTEST_SKIP() << "env --default-signal is missing";
    }
    constexpr std::uint32_t at = 0x100000;
    constexpr std::uint32_t size = 0x400000;
    constexpr std::uint32_t failing = 0x120000;
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\nerase_fails = [0x120000]\n", 52);
    const std::uint32_t block = b.kind().block;
    const std::string before = b.flash();
    const std::string erased(before.size(), '\xFF');
    rel::flash_view view(b.dir());

    auto erase =
        spawn_with_default_signals(b.dir(), {"/ES" + hex(at, 1) + "," + hex(size, 1), "/Q"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The block after the failing one is erased: the failure lies behind.
    while (!view.equals(failing + block, erased, 0, block)) {
        ASSERT_TRUE(test::program_running(erase)) << "the erase ended before the signal";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no block was seen erased";
        rel::pause_us(50);
    }
    kill(erase.pid, GetParam());
    const auto result = test::finish_program(erase);

    EXPECT_EQ(result.exit_code, 3) << result.err;
    std::string states = rel::block_states(b.flash(), at, block, before, erased.substr(0, size));
    ASSERT_EQ(states[(failing - at) / block], 'o') << states;
    states[(failing - at) / block] = 'n';
    ASSERT_TRUE(std::regex_match(states, done_then_untouched)) << states;
    const std::size_t done = states.find_first_not_of('n');
    ASSERT_NE(done, std::string::npos) << "the signal came too late to stop the erase";
    const std::uint32_t next = at + static_cast<std::uint32_t>(done) * block;
    EXPECT_EQ(result.out.substr(result.out.find("Please Wait...")),
              "Please Wait...Erase failed at 0x" + hex(failing) +
                  " (erase error)\n\rStopped before 0x" + hex(next) + "\n\r");
    EXPECT_TRUE(rel::unchanged_outside(b.flash(), before, at, size));
}

// A request during the last block of an update ends the run once that block
// is done, with the address behind it: the image is all written, but the
// run did not end as asked for without a word.
TEST_P(StopSignal, UpdateStoppedInItsLastBlockNamesTheEndOfTheImage) {
    if (!env_resets_signals()) {
        GTEST_SKIP() << "env --default-signal is missing";
    }
    constexpr std::uint32_t at = 0x100000;
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\n", 53);
    const std::uint32_t block = b.kind().block;
    const std::string image = rel::random_bytes(std::size_t{2} * block, 54);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string before = b.flash();
    rel::flash_view view(b.dir());
    rel::flash_lock lock(b.dir());

    auto update = spawn_with_default_signals(b.dir(), {"/US" + hex(at, 1), "/F" + file, "/Q"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        ASSERT_TRUE(test::program_running(update)) << "the update ended before the signal";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last block was not seen";
        if (rel::block_states(view, at, block, before, image) == "nx" && !lock.try_take()) {
            break; // the update holds the lock inside its last block
        }
        lock.release();
        rel::pause_us(50);
    }
    kill(update.pid, GetParam());
    const auto result = test::finish_program(update);

    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(rel::block_states(b.flash(), at, block, before, image), "nn");
    EXPECT_TRUE(
        open_input_run::ends_with(result.out, "Stopped before 0x" + hex(at + 2 * block) + "\n\r"))
        << result.out;
    EXPECT_EQ(result.out.find("Wrote"), std::string::npos);
}

// A request at a question once the flash changed (the registry question
// after an update or an erase, the exit prompt after an update) ends the run
// as a stop at a block boundary does: the board keeps the lock bit the work
// cleared and the run's timing, and nothing more happens.
TEST_P(StopSignal, AtAQuestionAfterTheFlashChangedTheBoardIsKept) {
    constexpr std::uint32_t at = 0x100000;
    struct question_case {
        const char* what;
        std::vector<std::string> args; // the image file is added for an update
        bool update;
        const char* question;
    };
    const question_case cases[] = {
        {"registry after an update",
         {"/US" + hex(at, 1), "/Y", "/RW"},
         true,
         "\n\r Erase Flash Registry? (y/n)"},
        {"registry after an erase",
         {"/ES" + hex(at, 1) + ",20000", "/Y", "/RW"},
         false,
         "\n\r Erase Flash Registry? (y/n)"},
        {"exit prompt after an update", {"/US" + hex(at, 1)}, true, "\n\r Press 'e'to Exit !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board b(rel::chip16, "", 55);
        const std::uint32_t block = b.kind().block;
        const auto lock = test::run_program(test::program_path("romwarden-board"),
                                            {"lock", b.dir().string(), "0x" + hex(at)});
        ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
        fs::remove(b.dir() / "timing.txt");
        const std::string image = rel::random_bytes(block, 56);
        const std::string file = b.path("image.dat");
        test::write_file(file, image);
        const std::string before = b.flash();
        std::vector<std::string> args = c.args;
        if (c.update) {
            args.push_back("/F" + file);
        }

        open_input_run run(b.dir(), args, "y");
        ASSERT_TRUE(run.wait_for_end(c.question)) << "the question was not asked";
        kill(run.pid(), GetParam());
        const auto result = run.finish();

        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_TRUE(open_input_run::ends_with(
            result.out, std::string(c.question) + "Stopped while waiting for a key\n\r"))
            << result.out;
        const std::string locks = test::read_file(b.dir() / "locks.bin");
        ASSERT_GT(locks.size(), at / block);
        EXPECT_EQ(locks[at / block], '\0') << "the lock bit the work cleared is not recorded";
        EXPECT_TRUE(fs::exists(b.dir() / "timing.txt"));
        const std::string done = c.update ? image : std::string(block, '\xFF');
        std::string expected = before;
        expected.replace(at, block, done);
        EXPECT_TRUE(b.flash() == expected) << "the registry was erased, or the work not done";
        EXPECT_EQ(test::read_file(b.dir() / "events.log").find("reset"), std::string::npos);
    }
}

// At a question before anything changed the request ends the run at once,
// by the signal, with the flash and its lock bits as they were.
TEST_P(StopSignal, AtAQuestionBeforeAnyChangeTheSignalEndsTheRun) {
    constexpr std::uint32_t at = 0x100000;
    board b(rel::chip16, "", 57);
    const auto lock = test::run_program(test::program_path("romwarden-board"),
                                        {"lock", b.dir().string(), "0x" + hex(at)});
    ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
    const std::string file = b.path("image.dat");
    test::write_file(file, rel::random_bytes(b.kind().block, 58));
    const std::string before = b.flash();
    const std::string locks = test::read_file(b.dir() / "locks.bin");

    open_input_run run(b.dir(), {"/US" + hex(at, 1), "/F" + file, "/Y"}, "");
    ASSERT_TRUE(run.wait_for_end("\n\rContinue With Update? (y/n)"));
    kill(run.pid(), GetParam());
    const auto result = run.finish();

    EXPECT_EQ(result.exit_code, 128 + GetParam());
    EXPECT_EQ(result.out.find("Stopped"), std::string::npos);
    EXPECT_TRUE(b.flash() == before);
    EXPECT_EQ(test::read_file(b.dir() / "locks.bin"), locks);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& instance) {
                             return std::string(instance.param == SIGINT    ? "SIGINT"
                                                : instance.param == SIGTERM ? "SIGTERM"
                                                                            : "SIGHUP");
                         });

// A hangup that the parent ignored (nohup, trap '' HUP) stays ignored: a
// long erase that gets one runs to its end.
TEST(Signals, HangupThatTheParentIgnoredStaysIgnored) {
    constexpr std::uint32_t at = 0x100000;
    constexpr std::uint32_t size = 0x400000;
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\n", 59);
    const std::uint32_t block = b.kind().block;
    const std::string erased(b.kind().flash_size, '\xFF');
    std::string expected = b.flash();
    expected.replace(at, size, size, '\xFF');
    rel::flash_view view(b.dir());

    open_input_run erase(b.dir(), {"/ES" + hex(at, 1) + "," + hex(size, 1), "/Q"}, "", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!view.equals(at, erased, 0, block)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no block was seen erased";
        rel::pause_us(50);
    }
    kill(erase.pid(), SIGHUP);
    const bool during = !view.equals(at + size - block, erased, 0, block);
    const auto result = erase.finish();

    ASSERT_TRUE(during) << "the hangup came after the erase";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(open_input_run::ends_with(result.out, "Please Wait...Erased !\n\r")) << result.out;
    EXPECT_TRUE(b.flash() == expected);
}

// Console output into a pipe that nobody reads is dropped: the update runs
// to its end and the run exits as it would.
TEST(Signals, OutputIntoAClosedPipeIsDropped) {
    board b(rel::chip16, "", 50);
    constexpr std::uint32_t at = 0x100000;
    const std::string image = rel::random_bytes(std::size_t{16} * b.kind().block, 51);
    test::write_file(b.path("image.dat"), image);
    std::string expected = b.flash();
    expected.replace(at, image.size(), image);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]); // nobody reads
    const std::string out = "/dev/fd/" + std::to_string(pipe_fds[1]);
    const int status =
        run_with_streams(test::program_path("romwarden"),
                         {"/V4", "/US" + hex(at, 1), "/F" + b.path("image.dat"), "/Q"}, b.dir(),
                         {"/dev/null", out, b.path("err.txt")});
    close(pipe_fds[1]);
    EXPECT_EQ(status, 0) << test::read_file(b.path("err.txt"));
    EXPECT_TRUE(b.flash() == expected) << "the update did not complete";
}

} // namespace
