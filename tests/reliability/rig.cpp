#include "tests/reliability/rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rel {

// In both kinds the register window ends where the flash ends: 0xF80000 + 0x80000 = 0x1000000. The
// pair doubles flash size and block size, as one erase covers a block in each chip.
const board_kind chip16{
    "chip16", "bus_width = 16\ndevice_code = 0x0018\n", 0x1000000, 0x20000, 0xF80000, 0x80000};
const board_kind pair{
    "pair", "bus_width = 32\ndevice_code = 0x0018\n", 0x2000000, 0x40000, 0x1F80000, 0x80000};

tally& counts() {
    // Created at the first call, so it exists whichever static initialiser or test asks first.
    static tally t;
    return t;
}

namespace {

// Prints the tally once the program's tests are done.
class tally_report : public ::testing::Environment {
  public:
    void TearDown() override {
        const tally& t = counts();
        std::printf("reliability: %d romwarden processes, %d fault runs, %d interrupted updates, "
                    "%d dumps while the flash was written, %d update lengths\n",
                    t.processes, t.fault_runs, t.interrupted, t.dumps_during_work,
                    t.update_lengths);
    }
};

// Registering during static initialisation puts the environment in place before the tests run.
// GoogleTest owns and deletes the object; the variable exists only for its initialiser.
[[maybe_unused]] ::testing::Environment* const report =
    ::testing::AddGlobalTestEnvironment(new tally_report);

} // namespace

board::board(const board_kind& kind, const std::string& extra_toml, unsigned seed)
    : kind_(kind), dir_(tmp_ / "board") {
    // The directory has to exist before flash.bin is written into it.
    test::make_board(dir_, std::string(kind.toml) + extra_toml, 0);
    set_flash(random_bytes(kind.flash_size, seed));
}

std::string board::flash() const {
    return test::read_file(dir_ / "flash.bin");
}

void board::set_flash(const std::string& bytes) const {
    test::write_file(dir_ / "flash.bin", bytes);
}

void board::set_toml(const std::string& extra_toml) const {
    // Built from the kind's own settings each time, without the extras of the constructor or an
    // earlier call.
    test::write_file(dir_ / "board.toml", std::string(kind_.toml) + extra_toml);
}

test::run_result board::run(const std::vector<std::string>& args, int timeout_s) {
    ++counts().processes;
    return test::run_romwarden(dir_, args, {}, timeout_s);
}

test::running_program board::spawn(const std::vector<std::string>& args) {
    ++counts().processes;
    return test::spawn_romwarden(dir_, args);
}

const std::string& board::startup() {
    // Only the first call starts a process, which the tally counts; a later set_toml does not
    // renew the kept text.
    if (startup_.empty()) {
        startup_ = run({"/Q"}).out;
    }
    return startup_;
}

flash_view::flash_view(const std::filesystem::path& board_dir) {
    const int fd = open((board_dir / "flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        throw std::runtime_error("flash.bin cannot be opened");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // MAP_SHARED makes writes by other processes visible here. The length is fixed at this point.
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (mapped == MAP_FAILED) {
        throw std::runtime_error("flash.bin cannot be mapped");
    }
    data_ = static_cast<std::uint8_t*>(mapped);
}

flash_view::~flash_view() {
    munmap(data_, size_);
}

// Neither range is checked: address + length must lie inside the mapping and from + length inside
// bytes.
bool flash_view::equals(std::uint32_t address, const std::string& bytes, std::size_t from,
                        std::size_t length) const {
    return std::memcmp(data_ + address, bytes.data() + from, length) == 0;
}

// A flock belongs to the open file, so a descriptor inherited by a spawned program could keep the
// lock held; O_CLOEXEC prevents that.
flash_lock::flash_lock(const std::filesystem::path& board_dir)
    : fd_(open((board_dir / "Flash Control.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
        throw std::runtime_error("the lock file cannot be opened");
    }
}

flash_lock::~flash_lock() {
    // Closing the descriptor also drops a lock still held.
    close(fd_);
}

bool flash_lock::try_take() {
    return flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void flash_lock::release() {
    flock(fd_, LOCK_UN);
}

bool take_between_blocks(flash_lock& lock, const test::running_program& program, int seconds) {
    // One deadline covers both loops, on a clock that setting the time of day does not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto going = [&] {
        return test::program_running(program) && std::chrono::steady_clock::now() < deadline;
    };
    // The program's turn first: wait until it holds the lock (inside a block).
    while (lock.try_take()) {
        lock.release();
        if (!going()) {
            return false;
        }
        // The pause leaves the lock free long enough for the program to take it.
        pause_us(200);
    }
    // Then take the lock the moment it lets go.
    while (!lock.try_take()) {
        if (!going()) {
            return false;
        }
    }
    return true;
}

void lower_priority(const test::running_program& program) {
    // Raising the nice value to 10 needs no privilege; a failure is ignored because the tests only
    // gain from it.
    setpriority(PRIO_PROCESS, static_cast<id_t>(program.pid), 10);
}

int kill_program(test::running_program& program) {
    // SIGKILL cannot be caught, so the program gets no chance to finish a block or tidy up.
    kill(program.pid, SIGKILL);
    return test::finish_program(program, 30).exit_code;
}

namespace {

constexpr unsigned nobody = 65534;

// Arguments for setpriv when root runs the tests: its own options first, then the program and its
// arguments. Without root the options are absent.
std::vector<std::string> user_command(const std::vector<std::string>& args) {
    std::vector<std::string> wrapped;
    if (geteuid() == 0) {
        wrapped = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                   "--clear-groups"};
    }
    wrapped.push_back(test::program_path("romwarden"));
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

} // namespace

unsigned user_id() {
    return geteuid() == 0 ? nobody : geteuid();
}

test::running_program spawn_as_user(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    const std::string& input) {
    ++counts().processes;
    const test::env_list env{{"ROMWARDEN_BOARD", dir.string()}};
    if (geteuid() != 0) {
        return test::spawn_program(test::program_path("romwarden"), args, input, env);
    }
    return test::spawn_program("/usr/bin/setpriv", user_command(args), input, env);
}

test::run_result run_as_user(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& input) {
    test::running_program program = spawn_as_user(dir, args, input);
    return test::finish_program(program);
}

std::filesystem::path user_board(const test::temp_dir& tmp, const std::string& contents) {
    std::filesystem::path dir = tmp / "board";
    test::make_board(dir, "bus_width = 16\n", 0);
    test::write_file(dir / "flash.bin", contents);
    // The other user must be able to pass through the parent folder to reach the board.
    chmod(tmp.path().c_str(), 0755);
    if (geteuid() == 0) {
        for (const auto& p : {dir, dir / "board.toml", dir / "flash.bin"}) {
            EXPECT_EQ(chown(p.c_str(), nobody, nobody), 0);
        }
    }
    return dir;
}

void pause_us(unsigned us) {
    // Split because tv_nsec must stay below one second: 1500000 us gives 1 s and 500000000 ns.
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // An interrupted nanosleep stores the time left in t, so the loop sleeps only the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

template <typename Compare>
std::string states(std::uint32_t blocks, std::uint32_t block, Compare same) {
    std::string out;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        // The new contents are tried first, so a block whose old and new bytes are equal counts as
        // 'n'.
        out.push_back(same(i * block, true) ? 'n' : same(i * block, false) ? 'o' : 'x');
    }
    return out;
}

} // namespace

std::string block_states(const std::string& flash, std::uint32_t address, std::uint32_t block,
                         const std::string& before, const std::string& image) {
    // A partial block at the end of the image is not compared.
    const auto blocks = static_cast<std::uint32_t>(image.size() / block);
    return states(blocks, block, [&](std::uint32_t at, bool fresh) {
        const std::string& want = fresh ? image : before;
        // before holds the whole flash and is indexed by flash address, while image starts at 0:
        // for address 0x40000 and at 0x20000 they are read at 0x60000 and 0x20000.
        const std::size_t from = fresh ? at : address + at;
        return flash.compare(address + at, block, want, from, block) == 0;
    });
}

// Reads the live mapping block by block, so while a program writes, the letters may stem from
// different moments.
std::string block_states(const flash_view& view, std::uint32_t address, std::uint32_t block,
                         const std::string& before, const std::string& image) {
    const auto blocks = static_cast<std::uint32_t>(image.size() / block);
    return states(blocks, block, [&](std::uint32_t at, bool fresh) {
        return fresh ? view.equals(address + at, image, at, block)
                     : view.equals(address + at, before, address + at, block);
    });
}

bool unchanged_outside(const std::string& flash, const std::string& before, std::uint32_t address,
                       std::uint32_t length) {
    // The size comes first, since compare throws when its start lies beyond the end. A range
    // ending exactly at the end compares two empty tails.
    return flash.size() == before.size() && flash.compare(0, address, before, 0, address) == 0 &&
           flash.compare(address + length, std::string::npos, before, address + length) == 0;
}

} // namespace rel
