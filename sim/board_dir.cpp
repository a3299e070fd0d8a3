// The board directory: creating a board, opening it for a run, saving its
// state and writing its events.
#include "sim/board_dir.h"

#include "sim/address_space.h"
#include "sim/board_keys.h"
#include "sim/card.h"
#include "sim/clock.h"
#include "sim/part_timing.h"
#include "sim/power_cut.h"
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
#include <utility>
#include <vector>

namespace sim {
namespace {

// An open file descriptor, closed when its owner ends.
class file_descriptor {
  public:
    file_descriptor() = default;
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() { reset(); }
    file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor& operator=(file_descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// A mapping of a file, unmapped when its owner ends.
class file_mapping {
  public:
    file_mapping() = default;
    file_mapping(void* address, std::size_t size)
        : address_(static_cast<std::uint8_t*>(address)), size_(size) {}
    ~file_mapping() { reset(); }
    file_mapping(file_mapping&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    file_mapping& operator=(file_mapping&& other) noexcept {
        if (this != &other) {
            reset();
            address_ = std::exchange(other.address_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;

    std::uint8_t* data() const { return address_; }
    void reset() {
        if (address_ != nullptr) {
            ::munmap(address_, size_);
            address_ = nullptr;
            size_ = 0;
        }
    }

  private:
    std::uint8_t* address_ = nullptr;
    std::size_t size_ = 0;
};

// The open board: its directory and description, flash.bin mapped, the
// chips over it, and the lock bits as last saved.
struct board_state {
    bool open = false;
    std::filesystem::path dir;
    board_desc desc;
    file_descriptor flash_fd;
    file_mapping storage;
    std::unique_ptr<flash_bank> bank;
    std::vector<std::uint8_t> saved_locks;
    bool cut_reported = false; // the power cut's line is in events.log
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
        while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

  private:
    file_descriptor fd_; // closing it releases the lock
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

// The board directory usable for a run, with a board in it: where it holds
// no board.toml the default board is made (created_default tells).
bool prepare_board_dir(const std::filesystem::path& dir, std::string& error,
                       bool* created_default) {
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
    return true;
}

// Opens flash.bin for the run: a regular file of the board's flash size,
// every block of it given its space.
bool open_flash_file(const std::filesystem::path& flash_path, const board_desc& desc,
                     file_descriptor& fd, std::string& error) {
    fd = file_descriptor(::open(flash_path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int open_error = errno;
        error = (open_error == EACCES || open_error == EROFS || open_error == EPERM)
                    ? flash_path.string() + " is read-only: the board writes its flash there"
                    : "cannot open " + flash_path.string() + ": " + errno_text(open_error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = flash_path.string() + " is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) != desc.flash_size()) {
        error = flash_path.string() + " holds " + std::to_string(st.st_size) +
                " bytes; the flash of board.toml has " + std::to_string(desc.flash_size());
        return false;
    }
    // Every block of a sparse flash.bin is given its space now: on a full file
    // system the first write into a hole would otherwise end the run inside
    // a block, half erased.
    if (const int reserve_error = ::posix_fallocate(fd.get(), 0, desc.flash_size());
        reserve_error != 0) {
        error = "cannot reserve the " + std::to_string(desc.flash_size()) + " bytes of " +
                flash_path.string() + ": " + errno_text(reserve_error);
        return false;
    }
    return true;
}

bool map_flash_file(const std::filesystem::path& flash_path, const board_desc& desc,
                    const file_descriptor& fd, file_mapping& storage, std::string& error) {
    void* address =
        ::mmap(nullptr, desc.flash_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) {
        error = "cannot map " + flash_path.string() + ": " + errno_text(errno);
        return false;
    }
    storage = file_mapping(address, desc.flash_size());
    return true;
}

bool make_flash_bank(const std::filesystem::path& dir, const board_desc& desc,
                     const file_mapping& storage, std::unique_ptr<flash_bank>& bank,
                     std::string& error) {
    try {
        bank = std::make_unique<flash_bank>(storage.data(), desc.chips, desc.low, desc.high);
        bank->give_back_pages();
    } catch (const std::invalid_argument& e) {
        error = (dir / "board.toml").string() + ": " + e.what();
        return false;
    }
    return true;
}

// The persistent lock bits of locks.bin into the bank, where the lock model
// keeps them and the file is there.
bool load_lock_bits(const std::filesystem::path& locks_path, const board_desc& desc,
                    flash_bank& bank, std::string& error) {
    if (!any_chip_persistent(desc) || !path_exists(locks_path)) {
        return true;
    }
    std::vector<std::uint8_t> locks = bank.lock_bits();
    std::string bits;
    const bool read = read_board_file(locks_path, locks.size(), bits, error);
    if (read && bits.size() != locks.size()) {
        error = locks_path.string() + " holds " +
                (bits.size() > locks.size() ? "more than " + std::to_string(locks.size())
                                            : std::to_string(bits.size())) +
                " bytes; the board has " + std::to_string(locks.size()) + " blocks";
    }
    if (!read || bits.size() != locks.size()) {
        return false;
    }
    locks.assign(bits.begin(), bits.end());
    bank.set_lock_bits(locks);
    return true;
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

namespace {
// The power left the board: events.log says where, and the lock bits and the
// estimate are saved as the utility's own end would save them. flash.bin is
// mapped shared, so every program and erase is in it already.
void save_at_power_cut(std::uint64_t access, const std::vector<torn_operation>& torn) {
    state.cut_reported = true;
    for (const std::string& line : power_cut_lines(access, torn)) {
        board_log_event(line);
    }
    (void)board_save_state(); // reports its own failure on standard error
}
} // namespace

bool board_open(const std::filesystem::path& dir, std::string& error, bool* created_default) {
    board_power_on();
    if (created_default != nullptr) {
        *created_default = false;
    }
    board_desc desc;
    if (!prepare_board_dir(dir, error, created_default) || !load_board_desc(dir, desc, error)) {
        return false;
    }
    // The board's clock runs at the rates of its processor from here on.
    clock_power_on(desc.rates);
    card_power_on(desc.card_kb_s);
    file_descriptor fd;
    file_mapping storage;
    std::unique_ptr<flash_bank> bank;
    if (!open_flash_file(dir / "flash.bin", desc, fd, error) ||
        !map_flash_file(dir / "flash.bin", desc, fd, storage, error) ||
        !make_flash_bank(dir, desc, storage, bank, error) ||
        !load_lock_bits(dir / "locks.bin", desc, *bank, error)) {
        return false;
    }
    bank->power_on();

    state.open = true;
    state.dir = dir;
    state.desc = desc;
    state.flash_fd = std::move(fd);
    state.storage = std::move(storage);
    state.bank = std::move(bank);
    state.saved_locks = state.bank->lock_bits();
    state.cut_reported = false;
    phys_attach_board(state.desc, state.flash_fd.get(), *state.bank);
    board_reset_controller().power_on();
    if (desc.power_cut_after != 0) {
        set_power_cut_handler(save_at_power_cut);
        state.bank->arm_power_cut(desc.power_cut_after, desc.power_cut_seed);
    }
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
    if (state.desc.power_cut_after != 0 && !state.cut_reported) {
        // A run that ended before its cut says how far it came, so that a
        // test can choose its cuts.
        state.cut_reported = true;
        board_log_event("power cut after access " + std::to_string(state.desc.power_cut_after) +
                        " not reached: " + std::to_string(state.bank->power_cut_accesses()) +
                        " accesses");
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
    state.storage.reset();
    state.flash_fd.reset();
    state.open = false;
}

void board_log_event(const std::string& line) {
    if (!state.open) {
        return;
    }
    const std::filesystem::path path = state.dir / "events.log";
    // Non-blocking: a FIFO without a reader in its place fails at once.
    const file_descriptor fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    const std::string text = line + "\n";
    if (fd.get() < 0 || !write_all(fd.get(), text.data(), text.size())) {
        std::fprintf(stderr, "romwarden: cannot write %s: %s\n", path.c_str(),
                     errno_text(errno).c_str());
    }
}

void board_power_on() {
    board_close();
    phys_release_all();
    board_reset_controller().power_on();
    clock_power_on();
    card_power_on();
    state.desc = board_desc{};
    state.dir.clear();
    state.saved_locks.clear();
}

} // namespace sim
