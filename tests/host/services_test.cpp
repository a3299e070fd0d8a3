// Services of the host: the "Flash Control" mutex between processes, keys
// from a pipe, the command line the process entry rebuilds, and the dump's
// output on its way to the disk.
#include "tests/host/fixture.h"
#include "tests/support/support.h"

#include "app/options.h"
#include "platform/host/host.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using host_test::open_board;

// True when another process could take the lock on the board's lock file now.
bool lock_is_free(const std::filesystem::path& dir) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open((dir / "Flash Control.lock").c_str(), O_RDWR);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FlashControl, MutexKeepsOtherProcessesOutUntilTheLastRelease) {
    const open_board board("", 0x2000000);
    mutex_handle mutex = mutex_create("Flash Control");
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(std::filesystem::exists(board.dir() / "Flash Control.lock"));
    EXPECT_TRUE(lock_is_free(board.dir()));

    mutex_wait(mutex);
    EXPECT_FALSE(lock_is_free(board.dir()));
    // The owner may take it again (a second handle names the same mutex).
    mutex_handle again = mutex_create("Flash Control");
    mutex_wait(again);
    mutex_release(again);
    EXPECT_FALSE(lock_is_free(board.dir()));
    mutex_release(mutex);
    EXPECT_TRUE(lock_is_free(board.dir()));
    // A release too many changes nothing.
    mutex_release(mutex);
    mutex_wait(mutex);
    EXPECT_FALSE(lock_is_free(board.dir()));
    mutex_release(mutex);
}

TEST(FlashControl, WaitBlocksUntilTheOtherProcessReleases) {
    const open_board board("", 0x2000000);
    mutex_handle mutex = mutex_create("Flash Control");
    ASSERT_NE(mutex, nullptr);
    mutex_wait(mutex);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A second process of the same board, with handles of its own.
        close(ready[0]);
        host_power_on();
        mutex_handle own = mutex_create("Flash Control");
        mutex_wait(own);
        const char got = 'L';
        _exit(write(ready[1], &got, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    // The child must still wait while this process holds the mutex.
    pollfd waiting{ready[0], POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the child took a held mutex";
    mutex_release(mutex);
    const int answered = poll(&waiting, 1, 10000);
    EXPECT_EQ(answered, 1) << "the child never got the released mutex";
    if (answered != 1) {
        kill(child, SIGKILL);
    }
    char got = 0;
    EXPECT_EQ(read(ready[0], &got, 1), 1);
    EXPECT_EQ(got, 'L');
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
}

TEST(FlashControl, NoLockFileMeansNoMutex) {
    test::temp_dir tmp;
    test::write_file(tmp / "file", "not a directory");
    setenv("ROMWARDEN_BOARD", (tmp / "file" / "board").c_str(), 1);
    host_power_on();
    mutex_handle mutex = mutex_create("Flash Control");
    unsetenv("ROMWARDEN_BOARD");
    EXPECT_EQ(mutex, nullptr);
    // Waits and releases of a null handle are skipped.
    mutex_wait(mutex);
    mutex_release(mutex);
}

// Standard input replaced by a pipe holding bytes, for one test.
class piped_input {
  public:
    explicit piped_input(const std::string& bytes) : saved_(dup(STDIN_FILENO)) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        host_power_on();
    }
    ~piped_input() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        host_power_on();
    }
    piped_input(const piped_input&) = delete;
    piped_input& operator=(const piped_input&) = delete;

  private:
    int saved_;
};

TEST(Keys, OneBytePerKeyThenEndOfInputForEver) {
    const piped_input input(std::string("y\n\xE9\0", 4));
    EXPECT_EQ(console_key_read(), 'y');
    EXPECT_EQ(console_key_read(), '\n');
    EXPECT_EQ(console_key_read(), 0xE9);
    EXPECT_EQ(console_key_read(), 0);
    EXPECT_EQ(console_key_read(), key_end_of_input);
    EXPECT_EQ(console_key_read(), key_end_of_input);
}

// In a death test's process: a key read on input that never comes, while
// SIGTERM comes twice from outside, the second time after the read ended.
// Exits 0 when the read answered key_stop_request and the run could end
// after it undisturbed.
[[noreturn]] void key_read_under_two_requests(bool after_flash_work) {
    std::signal(SIGTERM, SIG_DFL);
    host_power_on();
    host_install_signal_handlers();
    if (after_flash_work) {
        flash_work_begin();
        flash_work_end();
    }
    int never[2];
    if (pipe(never) != 0 || dup2(never[0], STDIN_FILENO) < 0) {
        _exit(2);
    }
    const pid_t self = getpid();
    if (fork() == 0) {
        usleep(100000);
        kill(self, SIGTERM);
        usleep(200000);
        kill(self, SIGTERM);
        _exit(0);
    }
    const int key = console_key_read();
    usleep(500000); // the second request comes now, as the run ends
    _exit(key == key_stop_request ? 0 : 1);
}

// Before any flash work a stop request at a key read ends the process at
// once; after it the request ends the read, and a second one is held back
// while the run ends with the board's state saved.
TEST(Keys, StopRequestEndsAKeyReadOnlyAfterFlashWork) {
    EXPECT_EXIT(key_read_under_two_requests(false), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(key_read_under_two_requests(true), ::testing::ExitedWithCode(0), "");
}

// The words the utility's own splitting finds in a command line.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    EXPECT_LT(line.size(), command_line_size);
    if (split_command_line(line.c_str()) == 1) {
        for (std::int32_t i = 1; i < options.cmd_word_count; ++i) {
            words.emplace_back(options.cmd_words[i]);
        }
    }
    release_command_line();
    return words;
}

using word_lists = std::vector<std::vector<std::string>>;

// Words that are hard to quote: blanks, quotes and backslashes in every place,
// bytes above 0x7F, empty words.
const word_lists awkward_words{
    {"/DA", "/F\\Storage Card\\Image.Dat"},
    {"/Fdir with  spaces/out.bin", "/Q"},
    {"tab\there", "new\nline", "cr\rff\fvt\v"},
    {"quote\"inside", "\"", "\"\"", "\"lead", "trail\""},
    {"back\\slash", "\\", "\\\\", "\\\\\\", "end\\", "\\\"", "\\\\\"\\"},
    {"space and end\\", "space and \\\"quote\\\"", " ", "  lead", "trail "},
    {"/F\xC3\xA9t\xC3\xA9.bin", "\x80\x81\xFE\xFF", "\xA0 \xA0"},
    {"/US80000,1000", "/ES1F80000,80000", "/V4", "", "/Q", ""},
};

// Lines of exactly 255 characters, the most the utility takes: a quoted /F
// word with backslashes, once with a backslash at its end (which the quoting
// doubles), then /DB and /Q.
word_lists lines_at_the_limit() {
    const std::string path = "/F\\Storage Card\\a\\b\\";
    const std::size_t around = 2 + std::string(" /DB /Q").size(); // the quotes, the other words
    const std::string plain = path + std::string(255 - around - path.size(), 'x');
    const std::string ending = plain.substr(0, plain.size() - 2) + "\\";
    return {{plain, "/DB", "/Q"}, {ending, "/DB", "/Q"}};
}

TEST(CommandLine, QuotingSurvivesTheUtilitysSplitting) {
    for (const auto& words : awkward_words) {
        const std::string line = quote_command_line(words);
        SCOPED_TRACE(line);
        std::vector<std::string> nonempty;
        std::copy_if(words.begin(), words.end(), std::back_inserter(nonempty),
                     [](const std::string& word) { return !word.empty(); });
        EXPECT_EQ(split(line), nonempty);
    }
    for (const auto& words : lines_at_the_limit()) {
        const std::string line = quote_command_line(words);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.size(), 255u);
        EXPECT_EQ(split(line), words);
    }
}

// scripts/qemu-run hands the program on QEMU the very line that the host's
// entry builds, so a command line means the same on both, up to the limit.
TEST(CommandLine, QemuRunQuotesEveryWordAsTheHostEntryDoes) {
    word_lists cases = awkward_words;
    const word_lists edge = lines_at_the_limit();
    cases.insert(cases.end(), edge.begin(), edge.end());
    for (const auto& words : cases) {
        const std::string line = quote_command_line(words);
        SCOPED_TRACE(line);
        std::vector<std::string> args = {"-n", "flash.bin"};
        args.insert(args.end(), words.begin(), words.end());
        const test::run_result run =
            test::run_program(std::string(ROMWARDEN_SOURCE_DIR) + "/scripts/qemu-run", args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, line + "\n");
    }
}

TEST(CommandLine, PlainWordsStayAsTheyAreAndEmptyWordsHaveNoForm) {
    EXPECT_EQ(quote_command_line({"/DA", "/Fout.bin", "/Q"}), "/DA /Fout.bin /Q");
    EXPECT_EQ(quote_command_line({"/F\\Storage Card\\x"}), "\"/F\\Storage Card\\x\"");
    EXPECT_EQ(quote_command_line({"", "/Q", ""}), "/Q");
    EXPECT_EQ(quote_command_line({}), "");
}

// What the page cache holds of a range of a file (Linux's cachestat, newer
// than the installed headers); nothing where the kernel does not answer.
struct page_state {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
std::optional<page_state> pages_of(int fd, std::uint64_t offset, std::uint64_t length) {
    struct {
        std::uint64_t offset;
        std::uint64_t length;
    } range{offset, length};
    page_state state{};
    constexpr long cachestat_call = 451;
    if (syscall(cachestat_call, fd, &range, &state, 0) != 0) {
        return std::nullopt;
    }
    return state;
}

// A file system that keeps its files in memory has no pages to write back.
bool kept_in_memory(const std::filesystem::path& path) {
    constexpr long tmpfs_magic = 0x01021994;
    constexpr long ramfs_magic = 0x858458f6;
    struct statfs info {};
    return statfs(path.c_str(), &info) != 0 || info.f_type == tmpfs_magic ||
           info.f_type == ramfs_magic;
}

// The dump's output goes to the disk while it is written, so that renaming
// it over an older file does not wait for all of it at once: every whole
// page behind the write position is on its way, except the first, where the
// header went in a write of its own and the checksum goes last; it waits and
// goes with the rest when the file takes its place.
TEST(DumpOutput, GoesToTheDiskAsItIsWrittenButForItsFirstPage) {
    const open_board board("", 0x2000000);
    const auto card = board.dir() / "Storage Card";
    std::filesystem::create_directories(card);
    test::write_file(card / "Image.Dat", "the older dump");
    if (kept_in_memory(card)) {
        GTEST_SKIP() << "the test folder's file system keeps its files in memory";
    }
    std::FILE* file = file_create("\\Storage Card\\Image.Dat");
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    // A header, then data over several of the pieces the output goes in.
    constexpr std::size_t header = 512;
    std::string bytes(header + 0x900000 + 1000, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<char>(at * 7 + at / 4096);
    }
    ASSERT_EQ(file_write(bytes.data(), header, file), header);
    ASSERT_EQ(file_write(bytes.data() + header, bytes.size() - header, file),
              bytes.size() - header);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto first = pages_of(fileno(file), 0, page);
    const auto behind = pages_of(fileno(file), page, bytes.size() / page * page - page);
    if (!first || !behind) {
        file_discard(file);
        GTEST_SKIP() << "the kernel tells no page-cache state";
    }
    EXPECT_EQ(first->dirty, 1u) << "the first page waits";
    EXPECT_EQ(behind->dirty, 0u) << "of " << behind->cached << " pages behind it";
    ASSERT_TRUE(file_commit(file));
    EXPECT_TRUE(test::read_file(card / "Image.Dat") == bytes);
}

} // namespace
