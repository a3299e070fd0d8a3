// The board directory: creating a board, opening it for a run, saving its
// state and writing its events.
#include "sim/board_dir.h"

#include "sim/address_space.h"
#include "sim/board_keys.h"
#include "sim/part_timing.h"
#include "sim/reset_controller.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

// The open board: its directory and description, flash.bin mapped, the
// chips over it, and the lock bits as last saved.
struct board_state {
    bool open = false;
    std::filesystem::path dir;
    board_desc desc;
    int flash_fd = -1;
    std::uint8_t* storage = nullptr;
    std::unique_ptr<flash_bank> bank;
    std::vector<std::uint8_t> saved_locks;
};

board_state state;

bool any_chip_persistent(const board_desc& desc) {
    return desc.low.locks == lock_model::persistent ||
           (desc.chips == 2 && desc.high.locks == lock_model::persistent);
}

// The board directory held for this process alone (an advisory lock on the
// directory itself), while a board is made in it.
class directory_lock {
  public:
    explicit directory_lock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~directory_lock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

  private:
    int fd_;
};

bool create_board_files(const std::filesystem::path& dir, const std::string& text,
                        const board_desc& desc, std::string& error) {
    const std::filesystem::path flash_path = dir / "flash.bin";
    struct stat st {};
    if (::stat(flash_path.c_str(), &st) == 0) {
        // A flash image already there is kept, never overwritten.
        if (static_cast<std::uint64_t>(st.st_size) != desc.flash_size()) {
            error = flash_path.string() + " exists with " + std::to_string(st.st_size) +
                    " bytes; the board's flash has " + std::to_string(desc.flash_size());
            return false;
        }
    } else if (!write_erased_flash(flash_path, desc.flash_size(), error)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir / "Storage Card", ec);
    // board.toml comes last: a board.toml always has its flash.bin.
    return replace_file(dir / "board.toml", text.data(), text.size(), error);
}

// Makes the board of config in dir unless board.toml is there already
// (existed tells). Processes that make a board in one directory at once take
// turns, so only the first one makes it.
bool create_board_once(const std::filesystem::path& dir, const board_config& config, bool& existed,
                       std::string& error) {
    const std::filesystem::path toml_path = dir / "board.toml";
    // The text is checked as the utility will read it.
    const std::string text = format_board_config(config);
    board_config written;
    board_desc desc;
    if (!parse_board_config(text, toml_path.string(), written, error) ||
        !resolve_board(written, toml_path.string(), desc, error) || !ensure_directory(dir, error)) {
        return false;
    }
    const directory_lock lock(dir);
    existed = path_exists(toml_path);
    return existed || create_board_files(dir, text, desc, error);
}

} // namespace

std::filesystem::path board_dir_from_environment() {
    if (const char* dir = std::getenv("ROMWARDEN_BOARD"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::filesystem::path state_home;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        state_home = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        state_home = std::filesystem::path(home) / ".local" / "state";
    } else {
        state_home = std::filesystem::path(".local") / "state";
    }
    return state_home / "romwarden" / "board";
}

bool create_board(const std::filesystem::path& dir, const board_config& config,
                  std::string& error) {
    bool existed = false;
    if (!create_board_once(dir, config, existed, error)) {
        return false;
    }
    if (existed) {
        error = dir.string() + " already holds a board (board.toml)";
        return false;
    }
    return true;
}

bool load_board_desc(const std::filesystem::path& dir, board_desc& desc, std::string& error) {
    const std::filesystem::path toml_path = dir / "board.toml";
    std::string text;
    if (!read_board_file(toml_path, max_board_toml_bytes, text, error)) {
        return false;
    }
    board_config config;
    return parse_board_config(text, toml_path.string(), config, error) &&
           resolve_board(config, toml_path.string(), desc, error);
}

bool board_open(const std::filesystem::path& dir, std::string& error, bool* created_default) {
    board_power_on();
    if (created_default != nullptr) {
        *created_default = false;
    }
    if (!ensure_directory(dir, error)) {
        return false;
    }
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "cannot use the board directory " + dir.string() + ": " + errno_text(errno);
        return false;
    }
    if (!path_exists(dir / "board.toml")) {
        // Another process that uses the new directory at the same moment may
        // have made it first: then this run uses that board.
        bool existed = false;
        if (!create_board_once(dir, named_on_new_board({}, true), existed, error)) {
            return false;
        }
        if (created_default != nullptr) {
            *created_default = !existed;
        }
    }
    board_desc desc;
    if (!load_board_desc(dir, desc, error)) {
        return false;
    }

    const std::filesystem::path flash_path = dir / "flash.bin";
    const int fd = ::open(flash_path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        error = (open_error == EACCES || open_error == EROFS || open_error == EPERM)
                    ? flash_path.string() + " is read-only: the board writes its flash there"
                    : "cannot open " + flash_path.string() + ": " + errno_text(open_error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = flash_path.string() + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) != desc.flash_size()) {
        error = flash_path.string() + " holds " + std::to_string(st.st_size) +
                " bytes; the flash of board.toml has " + std::to_string(desc.flash_size());
        ::close(fd);
        return false;
    }
    // Every block of a sparse flash.bin is given its space now: on a full file
    // system the first write into a hole would otherwise end the run inside
    // a block, half erased.
    if (const int reserve_error = ::posix_fallocate(fd, 0, desc.flash_size()); reserve_error != 0) {
        error = "cannot reserve the " + std::to_string(desc.flash_size()) + " bytes of " +
                flash_path.string() + ": " + errno_text(reserve_error);
        ::close(fd);
        return false;
    }
    void* storage = ::mmap(nullptr, desc.flash_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (storage == MAP_FAILED) {
        error = "cannot map " + flash_path.string() + ": " + errno_text(errno);
        ::close(fd);
        return false;
    }
    std::unique_ptr<flash_bank> bank;
    try {
        bank = std::make_unique<flash_bank>(static_cast<std::uint8_t*>(storage), desc.chips,
                                            desc.low, desc.high);
    } catch (const std::invalid_argument& e) {
        error = (dir / "board.toml").string() + ": " + e.what();
        ::munmap(storage, desc.flash_size());
        ::close(fd);
        return false;
    }

    std::vector<std::uint8_t> locks = bank->lock_bits();
    const std::filesystem::path locks_path = dir / "locks.bin";
    if (any_chip_persistent(desc) && path_exists(locks_path)) {
        std::string bits;
        const bool read = read_board_file(locks_path, locks.size(), bits, error);
        if (read && bits.size() != locks.size()) {
            error = locks_path.string() + " holds " +
                    (bits.size() > locks.size() ? "more than " + std::to_string(locks.size())
                                                : std::to_string(bits.size())) +
                    " bytes; the board has " + std::to_string(locks.size()) + " blocks";
        }
        if (!read || bits.size() != locks.size()) {
            ::munmap(storage, desc.flash_size());
            ::close(fd);
            return false;
        }
        locks.assign(bits.begin(), bits.end());
        bank->set_lock_bits(locks);
    }
    bank->power_on();

    state.open = true;
    state.dir = dir;
    state.desc = desc;
    state.flash_fd = fd;
    state.storage = static_cast<std::uint8_t*>(storage);
    state.bank = std::move(bank);
    state.saved_locks = state.bank->lock_bits();
    phys_attach_board(state.desc, state.flash_fd, *state.bank);
    board_reset_controller().power_on();
    return true;
}

bool board_is_open() {
    return state.open;
}
const board_desc& board() {
    return state.desc;
}
const std::filesystem::path& board_dir() {
    return state.dir;
}
flash_bank& board_flash() {
    return *state.bank;
}

bool board_save_state() {
    if (!state.open) {
        return true;
    }
    bool saved = true;
    std::string error;
    // What this run would have taken on the real parts (timing.txt).
    if (!save_timing(state.dir, *state.bank, error)) {
        std::fprintf(stderr, "romwarden: %s\n", error.c_str());
        saved = false;
    }
    const std::vector<std::uint8_t> locks = state.bank->lock_bits();
    if (!any_chip_persistent(state.desc) || locks == state.saved_locks) {
        return saved;
    }
    if (!replace_file(state.dir / "locks.bin", locks.data(), locks.size(), error)) {
        std::fprintf(stderr, "romwarden: %s\n", error.c_str());
        return false;
    }
    state.saved_locks = locks;
    return saved;
}

void board_close() {
    if (!state.open) {
        return;
    }
    (void)board_save_state(); // reports its own failure on standard error
    phys_release_all();
    phys_detach_board();
    state.bank.reset();
    ::munmap(state.storage, state.desc.flash_size());
    ::close(state.flash_fd);
    state.storage = nullptr;
    state.flash_fd = -1;
    state.open = false;
}

void board_log_event(const std::string& line) {
    if (!state.open) {
        return;
    }
    const std::filesystem::path path = state.dir / "events.log";
    // Non-blocking: a FIFO without a reader in its place fails at once.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (fd < 0 || !write_all(fd, text.data(), text.size())) {
        std::fprintf(stderr, "romwarden: cannot write %s: %s\n", path.c_str(),
                     errno_text(errno).c_str());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

void board_power_on() {
    board_close();
    phys_release_all();
    board_reset_controller().power_on();
    state.desc = board_desc{};
    state.dir.clear();
    state.saved_locks.clear();
}

} // namespace sim
