// The built utility on throw-away boards: whole console transcripts of the
// main sequence, its questions, the fatal error, the reset paths and the
// device dumps, with the board's flash and events.log afterwards.
#include "tests/support/help_text.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- the boards

struct board_kind {
    // Serves as the suffix of the parameterised test names, so it must be unique within a suite
    // and hold only letters, digits and underscores.
    const char* name;
    // Each setting ends with a line end, because make() appends a test's extra settings straight
    // after it.
    std::string toml;
    // Counts the bytes of the whole bus, not of one chip: two 16 MB chips give 0x2000000.
    std::uint32_t flash_size;
    // Offset from the start of flash at which the dump test places its system bytes, and the
    // address it expects in the OS headings.
    std::uint32_t os_base;
    std::uint32_t reg_base;
    std::uint32_t reg_size;
    std::string startup; // what the start-up prints under the initial mask
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const board_kind& row, std::ostream* out) {
    *out << row.name;
}

// Two 16 MB chips side by side make 32 MB, and the block size in the start-up text is 0x40000,
// twice the 0x20000 of the single chip. Line ends are written "\n\r", in that order, throughout
// the transcripts.
const board_kind pair_16mb{"pair_of_16MB_chips",
                           "bus_width = 32\ndevice_code = 0x0018\n",
                           0x2000000,
                           0x80000,
                           0x1F80000,
                           0x80000,
                           "Xscale Memctrlr...32Bit Bootwidth\n\r"
                           "Flash32 Id:0x18 Wb16 b0,0x0,0x40000\n\r"};

const board_kind pair_32mb{"pair_of_32MB_chips",
                           "bus_width = 32\ndevice_code = 0x001D\n",
                           0x4000000,
                           0x80000,
                           0x3F80000,
                           0x80000,
                           "Xscale Memctrlr...32Bit Bootwidth\n\r"
                           "Flash32 Id:0x1d Wb16 b0,0x0,0x40000\n\r"
                           " Found 64MByte Flash....\n\r"};

// On the 16-bit bus the system begins at 0x60000 instead of 0x80000, and the start-up line also
// carries the flash size.
const board_kind single_16mb{"bus16_16MB_chip",
                             "bus_width = 16\ndevice_code = 0x0018\n",
                             0x1000000,
                             0x60000,
                             0xF80000,
                             0x80000,
                             "Xscale Memctrlr...16Bit Bootwidth\n\r"
                             "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x0,0x20000\n\r"};

const board_kind single_32mb{"bus16_32MB_chip",
                             "bus_width = 16\ndevice_code = 0x001D\n",
                             0x2000000,
                             0x60000,
                             0x1F80000,
                             0x80000,
                             "Xscale Memctrlr...16Bit Bootwidth\n\r"
                             "Flash16 Id:0x1d Size:0x2000000 Wb16 b0,0x0,0x20000\n\r"
                             " Found 32MByte Flash (16Bit)....\n\r"};

// It brings its own leading line end and has none after it. It must stay defined above
// reset_cases, which copies it during start-up initialisation.
const std::string exit_prompt = "\n\r Press 'e'to Exit !";

// A test calls make() first, then run(), and then compares the transcript, flash.bin and
// events.log. startup() and flash_unchanged() depend on what make() stored.
class AppRun : public ::testing::Test {
  protected:
    // A board of the given kind whose flash holds fill everywhere.
    void make(const board_kind& kind, const std::string& extra_toml = {},
              std::uint8_t fill = 0xFF) {
        // Only the address is kept, so the kind must outlive the test; the namespace-level boards
        // and the suite's parameters do.
        kind_ = &kind;
        test::make_board(board(), kind.toml + extra_toml, kind.flash_size, fill);
        // The snapshot is read back from the file, so later comparisons start from exactly what
        // the utility will find.
        flash_before_ = flash();
    }
    std::filesystem::path board() const { return dir_ / "board"; }
    std::string flash() const { return test::read_file(board() / "flash.bin"); }
    std::string events() const {
        // A missing log counts as an empty one, so a test for "no event" need not care whether the
        // file was created.
        const auto log = board() / "events.log";
        return std::filesystem::exists(log) ? test::read_file(log) : std::string();
    }
    test::run_result run(const std::vector<std::string>& args, const std::string& keys = {}) {
        return test::run_romwarden(board(), args, keys);
    }
    // Dereferences kind_, which is null until make() or the test itself has set it.
    const std::string& startup() const { return kind_->startup; }
    bool flash_unchanged() const { return flash() == flash_before_; }

    test::temp_dir dir_;
    const board_kind* kind_ = nullptr;
    std::string flash_before_;
};

// The part of out that follows prefix, which must stand at its start.
std::string after(const std::string& out, const std::string& prefix) {
    // EXPECT is used because the fatal ASSERT forms need a function returning void. substr clips
    // at the end, so an output shorter than the prefix fails here without throwing.
    EXPECT_EQ(out.substr(0, prefix.size()), prefix);
    // substr throws when its start lies beyond the end, hence the size check; an output equal to
    // the prefix yields an empty string.
    return out.size() >= prefix.size() ? out.substr(prefix.size()) : std::string();
}

bool only_resets(const std::string& text) {
    // An empty text has no other character either, so it is ruled out separately: "RR" passes,
    // while "" and "RRx" do not.
    return !text.empty() && text.find_first_not_of('R') == std::string::npos;
}

// ------------------------------------------------------- options and prompts

TEST_F(AppRun, HelpPrintsItsTextAndWaitsForE) {
    make(pair_16mb);
    // The prompt passes over x and takes the capital E; /DA after /? leaves no trace in the
    // transcript.
    const auto r = run({"/?", "/DA"}, "xE");
    EXPECT_EQ(r.out, startup() + test::help_text + exit_prompt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(flash_unchanged());
}

TEST_F(AppRun, HelpAfterAnActionPerformsNothing) {
    make(pair_16mb);
    // /Q drops the exit prompt, so the run ends without any key.
    const auto r = run({"/EA", "/Q", "/?"});
    EXPECT_EQ(r.out, startup() + test::help_text);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(flash_unchanged());
}

TEST_F(AppRun, UnknownBootFlagIsToldEvenWhenSilent) {
    make(pair_16mb);
    const auto r = run({"/V0", "/Bc", "/Q"});
    EXPECT_EQ(r.out, startup() + "Unknown add. Bootflag c\n\r");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(AppRun, NoOptionsEndWithTheExitPrompt) {
    make(pair_16mb);
    // n, y and a carriage return do not end the prompt; the final e does.
    const auto r = run({}, "ny\re");
    EXPECT_EQ(r.out, startup() + exit_prompt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(flash_unchanged());
    EXPECT_EQ(events(), "");
}

TEST_F(AppRun, QuietAloneEndsAfterTheStartUp) {
    make(pair_16mb);
    const auto r = run({"/Q"});
    EXPECT_EQ(r.out, startup());
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(AppRun, TooLongACommandLineIsRefusedNotCut) {
    // The flash is filled with zeros so that an erase, which leaves 0xFF, would show in the final
    // comparison.
    make(pair_16mb, {}, 0x00);
    // 255 characters: /Q, a blank, then /F and a name of 250 bytes.
    const std::string name(250, 'p');
    const auto fits = run({"/Q", "/F" + name});
    EXPECT_EQ(fits.out, startup());
    EXPECT_EQ(fits.exit_code, 0);
    // One more letter makes 256 characters, and a blank with /EA adds four, giving the 260 of the
    // message. That message stands alone, because the refusal comes before the start-up text.
    const auto r = run({"/Q", "/F" + name + "q", "/EA"});
    EXPECT_EQ(r.out, "Command Line too long: 260 characters, at most 255\n\r");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(flash_unchanged());
}

// ---------------------------------------------------------- confirmations

struct declined_case {
    const char* name;
    std::vector<std::string> args; // "IMG" stands for the image file
    // An empty string means the question meets the end of input at once, which counts as a no.
    std::string keys;
    std::string after_startup;
};

void PrintTo(const declined_case& row, std::ostream* out) {
    *out << row.name;
}

class AppDeclined : public AppRun, public ::testing::WithParamInterface<declined_case> {};

// The image has no header, so its name is reported as unknown and its address is 0x80000, the
// system base of the board used. The search for the IMG placeholder is case-sensitive, so "Image"
// and "Img-ID" are not hit.
const std::string update_block =
    "Checking Image....\n\r"
    "Image (*** Unknown ***) has no Header !\n\r"
    "Image File IMG Ok.\n\rImg-ID=[*** Unknown ***]\n\rImg-Adr 0x80000\n\r"
    "!!!!!!!!!!!!!!!!!!!!\n\r"
    "! DO NOT POWER OFF !\n\r"
    "!!!!!!!!!!!!!!!!!!!!\n\r"
    "\n\rContinue With Update? (y/n)";

// The rows also pass /Y or a reset option, so that a registry question or a reset after the
// refusal would show in the transcript or in events.log.
const declined_case declined_cases[] = {
    {"update_with_n", {"/UO", "/FIMG", "/Y", "/RW"}, "xn", update_block},
    {"update_with_N", {"/UO", "/FIMG", "/Y", "/RC"}, "N", update_block},
    {"update_at_end_of_input", {"/UO", "/FIMG", "/Y", "/RW"}, "", update_block},
    {"erase_with_n", {"/EA", "/Y", "/RW"}, "\rn", "\n\rContinue With Erase? (y/n)"},
    {"erase_at_end_of_input", {"/EP", "/RC"}, "", "\n\rContinue With Erase? (y/n)"},
};

// Nothing follows the question: no action, registry erase, reset or prompt.
TEST_P(AppDeclined, EndsAtOnceWithStatus0) {
    make(pair_16mb);
    const std::string image = (dir_ / "image.raw").string();
    // The bytes differ from the 0xFF of the board, so any programmed part of the image would
    // change flash.bin.
    test::write_file(image, std::string(0x50000, '\x5A'));
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
        if (arg == "/FIMG") {
            arg = "/F" + image;
        }
    }
    std::string expected = GetParam().after_startup;
    // The erase rows hold no placeholder and stay as they are; in the update rows only the first
    // occurrence is replaced, which is the one in the "Image File" line.
    if (const auto at = expected.find("IMG"); at != std::string::npos) {
        expected.replace(at, 3, image);
    }
    const auto r = run(args, GetParam().keys);
    EXPECT_EQ(r.out, startup() + expected);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(flash_unchanged());
    EXPECT_EQ(events(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AppDeclined, ::testing::ValuesIn(declined_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(AppRun, DeclinedRegistryEraseStillResets) {
    make(pair_16mb, {}, 0x00);
    // Unlike a declined update or erase, a no to the registry question skips only that erase, and
    // the requested reset still follows.
    const auto r = run({"/Y", "/RW"}, "n");
    EXPECT_TRUE(only_resets(after(r.out, startup() + "\n\r Erase Flash Registry? (y/n)")));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(events(), "reset warm after 1000 us\n");
    EXPECT_TRUE(flash_unchanged());
}

TEST_F(AppRun, RegistryEraseErasesExactlyTheRegistry) {
    make(pair_16mb, {}, 0x00);
    // The question passes over "?" and takes y; the exit prompt then passes over the blank and
    // takes e.
    const auto r = run({"/Y"}, "?y e");
    // The second number in the message is the length, not the end: 0x80000 bytes from 0x1F80000
    // reach exactly the end of the 0x2000000 bytes of flash.
    EXPECT_EQ(r.out, startup() + "\n\r Erase Flash Registry? (y/n)" +
                         "Erase Registry 0x01f80000...0x00080000. Please Wait..." +
                         "Registry Erased !\n\r" + exit_prompt);
    EXPECT_EQ(r.exit_code, 0);
    std::string expected = flash_before_;
    // The replacement has the same length as the range it covers, so each byte outside the
    // registry must still be zero.
    expected.replace(0x1F80000, 0x80000, std::string(0x80000, '\xFF'));
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two 32 MB strings.
    EXPECT_TRUE(flash() == expected);
}

TEST_F(AppRun, ConfirmedEraseOfAnEmptyRange) {
    make(pair_16mb, {}, 0x00);
    // The capital Y confirms and e leaves the exit prompt. The erase reports success although no
    // byte of the zero-filled flash changes.
    const auto r = run({"/EX"}, "Ye");
    EXPECT_EQ(r.out, startup() + "\n\rContinue With Erase? (y/n)" + "Please Wait..." +
                         "Erased !\n\r" + exit_prompt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(flash_unchanged());
}

TEST_F(AppRun, FailedImageCheckGoesOnAndFailsTheRun) {
    make(pair_16mb);
    const std::string image = (dir_ / "bad.img").string();
    std::string header(512, '\0');
    header.replace(0, 15, "ZORVANBOOTBLOCK");
    test::write_file(image, header + std::string(100, '\x01')); // checksum field 0: wrong
    const auto r = run({"/UO", "/F" + image, "/Q"});
    EXPECT_EQ(r.out,
              startup() + "Checking Image....\n\r" + "No Valid Image found: " + image + "\n\r");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(flash_unchanged());
}

// -------------------------------------------------------------- fatal error

// Runs the utility with standard input left open until the caller closes it,
// so that a key wait shows as a process that does not end.
class open_input_run {
  public:
    open_input_run(const std::filesystem::path& board, const std::vector<std::string>& args) {
        int in_pipe[2];
        int out_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
            // After this failure pid_ and both descriptors remain -1, so the destructor has
            // nothing to close or kill.
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            // The child must drop its copy of the input pipe's write end in particular; while it
            // held one, it would never see the end of its own input.
            for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
                close(fd);
            }
            test::exec_program(test::program_path("romwarden"), args,
                               {{"ROMWARDEN_BOARD", board.string()}});
        }
        // The parent keeps only the ends it uses. With its copy of the output's write end open,
        // out_ could never report end of file.
        close(in_pipe[0]);
        close(out_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
    }
    ~open_input_run() {
        close_input();
        // A process already reaped must not be signalled, since its number may belong to another
        // process by then. One still running is killed and waited for, so that none outlives the
        // test.
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    // A copy would close the same descriptors and kill the same process a second time.
    open_input_run(const open_input_run&) = delete;
    open_input_run& operator=(const open_input_run&) = delete;

    // Whether the process is still running after the given time.
    bool still_running_after(std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
        // If the process has ended, reap() stores its status, and a later finish() returns that.
        return !reap(WNOHANG);
    }
    void close_input() {
        // The check makes a second call harmless: the destructor calls this again, and the old
        // descriptor number may be in use elsewhere.
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }
    // Waits for the end (at most 60 s) and returns the exit status.
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reap(WNOHANG) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Returns -1 if the process outlasted the deadline; the destructor then kills it.
        return exit_code_.value_or(-1);
    }
    std::string output() {
        std::string out;
        std::array<char, 4096> chunk{};
        pollfd fd{out_, POLLIN, 0};
        // The zero timeout takes only what is already in the pipe, so the full transcript needs
        // finish() first. Nothing drains the pipe while the process runs, so its output must fit
        // the pipe's capacity.
        while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
            const ssize_t n = read(out_, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            out.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    bool reap(int flags) {
        // A child can be waited for only once; later calls answer from the stored status.
        if (exit_code_) {
            return true;
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running.
        if (waitpid(pid_, &status, flags) != pid_) {
            return false;
        }
        // Death by a signal is mapped as shells do it: SIGKILL, number 9, becomes 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::optional<int> exit_code_;
};

TEST_F(AppRun, FatalErrorPrintsAndWaitsForAKey) {
    make(pair_16mb);
    const std::string missing = (dir_ / "missing.img").string();
    // The single k satisfies the key wait. Neither the registry question nor the warm reset
    // follows the error.
    const auto r = run({"/UO", "/F" + missing, "/Y", "/RW"}, "k");
    EXPECT_EQ(r.out, startup() + "Checking Image....\n\r" + "ERROR(1): Cannot Open " + missing +
                         " for read\n\r" + "Enter Key to exit !");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(events(), "");
}

TEST_F(AppRun, FatalErrorWaitsUnderSilenceUnlessQuiet) {
    make(pair_16mb);
    const std::string missing = "/F" + (dir_ / "missing.img").string();
    {
        open_input_run silent(board(), {"/V0", "/UO", missing});
        // /V0 hides the error text, so the wait can be seen only by the process staying alive.
        EXPECT_TRUE(silent.still_running_after(std::chrono::milliseconds(500)));
        // The end of input releases the wait just as a key does.
        silent.close_input();
        EXPECT_EQ(silent.finish(), 255);
        EXPECT_EQ(silent.output(), startup());
    }
    {
        open_input_run quiet(board(), {"/V0", "/UO", missing, "/Q"});
        EXPECT_EQ(quiet.finish(), 255); // with its input still open
        EXPECT_EQ(quiet.output(), startup());
    }
    EXPECT_TRUE(flash_unchanged());
}

// ----------------------------------------------------------------- resets

struct reset_case {
    const char* name;
    std::string toml;
    // One or more options separated by single blanks; the test splits them into arguments.
    std::string option;
    std::string events;
    bool scheduled; // the board library took it: only R characters follow
    std::string tail;
};

void PrintTo(const reset_case& row, std::ostream* out) {
    *out << row.name;
}

class AppReset : public AppRun, public ::testing::WithParamInterface<reset_case> {};

// Without the library, or without its reset export, the reset falls back to a reboot request, and
// a cold one writes a register first. A refused request lets the run go on to the exit prompt. In
// the last row the missing register line shows that /RW replaced /RC.
const reset_case reset_cases[] = {
    {"warm_by_library", "", "/RW", "reset warm after 1000 us\n", true, ""},
    {"cold_by_library", "", "/RC", "reset cold after 1000 us\n", true, ""},
    {"warm_without_library", "board_library = false\n", "/RW",
     "reboot request 0x0101003C honoured\n", false, ""},
    {"cold_without_library", "board_library = false\n", "/RC",
     "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C honoured\n", false, ""},
    {"cold_without_export", "reset_export = false\n", "/RC",
     "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C honoured\n", false, ""},
    {"refused_reboot_goes_on", "board_library = false\nhal_reboot = false\n", "/RC",
     "register 0x40F00008 = 0x00000000\nreboot request 0x0101003C refused\n", false, exit_prompt},
    {"last_reset_option_wins", "board_library = false\n", "/RC /RW",
     "reboot request 0x0101003C honoured\n", false, ""},
};

TEST_P(AppReset, TakesItsPath) {
    make(pair_16mb, GetParam().toml);
    std::vector<std::string> args;
    for (std::size_t at = 0; at < GetParam().option.size();) {
        const std::size_t end = GetParam().option.find(' ', at);
        args.push_back(GetParam().option.substr(at, end - at));
        // Adding 1 to npos would wrap to 0 and start the split again. For "/RC /RW" the positions
        // are 0, then 4, then npos, which ends the loop.
        at = end == std::string::npos ? end : end + 1;
    }
    // Only the refused reboot reaches a prompt that needs this key.
    const auto r = run(args, "e");
    if (GetParam().scheduled) {
        EXPECT_TRUE(only_resets(after(r.out, startup())));
    } else {
        EXPECT_EQ(r.out, startup() + GetParam().tail);
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(events(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppReset, ::testing::ValuesIn(reset_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// ----------------------------------------------------------- device dumps

class AppDeviceDump : public AppRun, public ::testing::WithParamInterface<board_kind> {};

// 48 bytes of the boot loader with its record (signature at 20, version 1.2)
// and 16 bytes at the start of the operating system.
const std::string pbl_bytes = "Boot loader ABCDEFGH" +
                              std::string("\x26\x59\x41\x31\x01\x00\x02\x00", 8) +
                              "0123456789:;<=>?@ABC";
// Exactly 16 characters, one dump line; the rest of the 48 bytes dumped there is erased flash.
const std::string os_bytes = "OS image here ..";

// Each word is read little-endian: "Boot" is 42 6f 6f 74 and prints as 746f6f42. The signature
// bytes 26 59 41 31 give 31415926 and are printable as &YA1, while the version bytes appear as
// dots.
const std::string pbl_lines = "746f6f42 616f6c20 20726564 44434241 Boot loader ABCD"
                              "|48474645 31415926 00020001 33323130 EFGH&YA1....0123"
                              "|37363534 3b3a3938 3f3e3d3c 43424140 456789:;<=>?@ABC";
const std::string os_lines = "6920534f 6567616d 72656820 2e2e2065 OS image here .."
                             "|ffffffff ffffffff ffffffff ffffffff ................"
                             "|ffffffff ffffffff ffffffff ffffffff ................";

// The lines of a word dump without their addresses, joined by "|". The text
// must hold nothing but such lines; their addresses must lie 16 bytes apart,
// and the first is returned in first.
std::string dump_lines(const std::string& text, std::uintptr_t& first) {
    // The 36 characters are four words of eight digits, three blanks between them and one before
    // the text column; the text column is the last 16 characters.
    static const std::regex line("\n\r ([0-9a-f]{8,16}) ([0-9a-f ]{36}.{16})");
    std::string result;
    std::size_t consumed = 0;
    std::uintptr_t expected = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        // Each match must begin where the previous one ended, so stray text between two lines is
        // caught here, and text after the last line by the final check.
        EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed);
        consumed += static_cast<std::size_t>(it->length());
        const std::uintptr_t address = std::stoull((*it)[1].str(), nullptr, 16);
        // An empty result marks the first line, since each match adds 52 characters.
        if (result.empty()) {
            first = address;
        } else {
            EXPECT_EQ(address, expected);
            result += "|";
        }
        expected = address + 16;
        result += (*it)[2].str();
    }
    EXPECT_EQ(consumed, text.size()) << "not a word dump: " << text;
    return result;
}

TEST_P(AppDeviceDump, ShowBootLoaderAndOsTwice) {
    const board_kind& kind = GetParam();
    // Set directly instead of through make(), because this board needs its own flash contents;
    // flash_before_ therefore stays empty here.
    kind_ = &kind;
    std::string image(kind.flash_size, '\xFF');
    // Both replacements cover as many bytes as they insert, so the image keeps the size of the
    // flash.
    image.replace(0, pbl_bytes.size(), pbl_bytes);
    image.replace(kind.os_base, os_bytes.size(), os_bytes);
    std::filesystem::create_directories(board());
    test::write_file(board() / "board.toml", kind.toml);
    test::write_file(board() / "flash.bin", image);

    const auto r = run({"/V4", "/Q"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string out = after(r.out, kind.startup);

    // Split the transcript at its headings and compare the text between them;
    // the opening block ends with a line end, the closing one has none.
    char os_open[64];
    char os_close[64];
    // The opening heading has four blanks after OS and the closing one two, which lets the
    // searches below tell them apart.
    std::snprintf(os_open, sizeof os_open, "\n\rOS    Dump at 0x%08x ", kind.os_base);
    std::snprintf(os_close, sizeof os_close, "\n\rOS  Dump at 0x%08x ", kind.os_base);
    const std::string banner = "\n\rRunning on Quorlex V (0x0)\n\rPBL Dump at 0x00000000 ";
    const std::string version = "\n\rPrimary Bootloader Version 1.2 \n\r";
    // The two line ends in front keep this search from finding the banner's own boot loader
    // heading, which follows a single one.
    const std::string pbl_close = "\n\r\n\rPBL Dump at 0x00000000 ";
    const std::size_t at_version = out.find(version);
    const std::size_t at_os_open = out.find(os_open);
    const std::size_t at_pbl_close = out.find(pbl_close);
    const std::size_t at_os_close = out.find(os_close);
    ASSERT_EQ(out.substr(0, banner.size()), banner);
    // The positions are checked for presence and order before the slices are cut, since the
    // unsigned lengths would otherwise wrap round.
    ASSERT_NE(at_version, std::string::npos);
    ASSERT_NE(at_os_open, std::string::npos);
    ASSERT_NE(at_pbl_close, std::string::npos);
    ASSERT_NE(at_os_close, std::string::npos);
    ASSERT_LT(at_version, at_os_open);
    ASSERT_LT(at_os_open, at_pbl_close);
    ASSERT_LT(at_pbl_close, at_os_close);

    std::uintptr_t pbl_first = 0;
    std::uintptr_t os_first = 0;
    std::uintptr_t pbl_again = 0;
    std::uintptr_t os_again = 0;
    EXPECT_EQ(dump_lines(out.substr(banner.size(), at_version - banner.size()), pbl_first),
              pbl_lines);
    const std::size_t os_open_end = at_os_open + std::strlen(os_open);
    EXPECT_EQ(dump_lines(out.substr(os_open_end, at_pbl_close - os_open_end), os_first), os_lines);
    const std::size_t pbl_close_end = at_pbl_close + pbl_close.size();
    EXPECT_EQ(dump_lines(out.substr(pbl_close_end, at_os_close - pbl_close_end), pbl_again),
              pbl_lines);
    // The closing block ends with its last line: no line end follows.
    EXPECT_EQ(dump_lines(out.substr(at_os_close + std::strlen(os_close)), os_again), os_lines);

    // Both blocks read window 0: the OS lines lie os_base above the boot loader's.
    EXPECT_EQ(os_first - pbl_first, kind.os_base);
    EXPECT_EQ(pbl_again, pbl_first);
    EXPECT_EQ(os_again, os_first);
}

TEST_F(AppRun, NoVersionLineWithoutTheBootLoaderRecord) {
    // The flash is 0xFF throughout and holds no signature, so the version line is left out while
    // the dump still goes on to the OS heading.
    make(pair_16mb);
    const auto r = run({"/V4", "/Q"});
    EXPECT_EQ(r.out.find("Primary Bootloader Version"), std::string::npos);
    EXPECT_NE(r.out.find("\n\rOS    Dump at 0x00080000 "), std::string::npos);
    EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, AppDeviceDump,
                         ::testing::Values(single_16mb, single_32mb, pair_16mb, pair_32mb),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
