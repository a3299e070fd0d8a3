// Mutex, idle timer, registry, board library, HAL request and process exit,
// answered from the simulated board.
#include "platform/host/host.h"
#include "platform/services.h"
#include "sim/board.h"
#include "sim/clock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int32_t error_file_not_found = 2;
constexpr const char* serial_key_path = "Drivers\\BuiltIn\\Serial";
constexpr const char* serial_value_name = "IoBase";
constexpr const wchar_t* board_library_name = L"mtxsvc_app.dll";
constexpr const wchar_t* reset_export_name = L"ResetAfter_us";
constexpr std::uint32_t reset_register_phys = 0x40F00008;
// The exit status of a failed run (the utility's -1 as the shell sees it).
constexpr int exit_status_failed = 255;

// A named mutex: an advisory lock on "<name>.lock" in the board directory.
// Like the system's mutex it may be taken again by its owner.
struct named_mutex {
    std::string name;
    int fd = -1;
    int depth = 0;
};

struct system_state {
    std::vector<std::unique_ptr<named_mutex>> mutexes;
    std::vector<std::string> unlocked; // mutexes whose lock file could not be opened
    bool reset_scheduled = false;
    std::chrono::steady_clock::time_point reset_at;
};

system_state state;

// Tokens behind the handles that the services give out.
int serial_key_token;
int board_library_token;

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

bool equal_ignoring_case(const wchar_t* a, const wchar_t* b) {
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
        const auto lower = [](wchar_t c) {
            return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
        };
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

// The board restarts: the run ends the way the board's restart ends it.
[[noreturn]] void board_restart() {
    std::exit(host_shutdown() ? 0 : exit_status_failed);
}

// One events.log line; the compiler checks every format against its arguments.
[[gnu::format(printf, 1, 2)]] std::string format_event(const char* format, ...) {
    std::array<char, 96> line{};
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    return line.data();
}

// The board library's reset entry: the board restarts after the delay.
std::int32_t reset_after_us(std::uint32_t delay_us, std::uint32_t cold) {
    sim::board_log_event(
        format_event(cold != 0 ? "reset cold after %u us" : "reset warm after %u us", delay_us));
    state.reset_scheduled = true;
    state.reset_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
    return 1;
}

} // namespace

std::filesystem::path host_board_dir() {
    return sim::board_is_open() ? sim::board_dir() : sim::board_dir_from_environment();
}

// ---------------------------------------------------------------------------
// Mutex

mutex_handle mutex_create(const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        return nullptr;
    }
    for (const auto& mutex : state.mutexes) {
        if (mutex->name == name) {
            return mutex.get();
        }
    }
    const std::filesystem::path path = host_board_dir() / (std::string(name) + ".lock");
    constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
    const int open_error = errno;
    if (fd < 0) {
        // flock works as well on a descriptor open for reading only: a lock
        // file that this user may only read still orders the run with the
        // other processes on the board.
        fd = open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        if (std::find(state.unlocked.begin(), state.unlocked.end(), name) == state.unlocked.end()) {
            state.unlocked.emplace_back(name);
            std::fprintf(stderr, "romwarden: cannot open %s: %s; running without the \"%s\" lock\n",
                         path.c_str(), std::strerror(open_error), name);
        }
        return nullptr;
    }
    state.mutexes.push_back(std::make_unique<named_mutex>(named_mutex{name, fd, 0}));
    return state.mutexes.back().get();
}

void mutex_wait(mutex_handle handle) {
    auto* mutex = static_cast<named_mutex*>(handle);
    if (mutex == nullptr || mutex->depth++ > 0) {
        return;
    }
    while (flock(mutex->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void mutex_release(mutex_handle handle) {
    auto* mutex = static_cast<named_mutex*>(handle);
    if (mutex == nullptr || mutex->depth == 0 || --mutex->depth > 0) {
        return;
    }
    flock(mutex->fd, LOCK_UN);
}

// ---------------------------------------------------------------------------
// Idle timer: the host does not suspend.

// The board's time is the simulated board's clock: it moves with the waits
// and the bus accesses, not with the host's time.
std::uint64_t clock_us() {
    return sim::clock_now_ns() / 1000;
}

void clock_spun(std::uint32_t units) {
    sim::clock_spin_units(units);
}

void idle_timer_reset() {}

// ---------------------------------------------------------------------------
// Registry: the one value the board has, from board.toml's serial_iobase.

std::int32_t registry_open(const char* subkey, registry_key* key) {
    if (subkey == nullptr || key == nullptr || !sim::board_is_open() ||
        !sim::board().serial_iobase || !equal_ignoring_case(subkey, serial_key_path)) {
        return error_file_not_found;
    }
    *key = &serial_key_token;
    return 0;
}

std::int32_t registry_query_dword(registry_key key, const char* value_name, std::uint32_t* value) {
    if (key != &serial_key_token || value_name == nullptr || value == nullptr ||
        !sim::board_is_open() || !sim::board().serial_iobase ||
        !equal_ignoring_case(value_name, serial_value_name)) {
        return error_file_not_found;
    }
    *value = *sim::board().serial_iobase;
    return 0;
}

// ---------------------------------------------------------------------------
// Board library

library_handle library_load(const wchar_t* name) {
    if (name == nullptr || !sim::board_is_open() || !sim::board().board_library ||
        !equal_ignoring_case(name, board_library_name)) {
        return nullptr;
    }
    return &board_library_token;
}

void* symbol_lookup(library_handle library, const wchar_t* name) {
    // Export names are compared exactly.
    if (library != &board_library_token || name == nullptr || !sim::board_is_open() ||
        !sim::board().reset_export || std::wcscmp(name, reset_export_name) != 0) {
        return nullptr;
    }
    const reset_after_us_fn entry = reset_after_us;
    return reinterpret_cast<void*>(entry);
}

void host_poll_scheduled_reset() {
    if (state.reset_scheduled && std::chrono::steady_clock::now() >= state.reset_at) {
        board_restart();
    }
}

// ---------------------------------------------------------------------------
// HAL request

void hal_request(std::uint32_t code) {
    if (code != hal_request_reboot || !sim::board_is_open()) {
        return;
    }
    if (const auto value = sim::reset_register_written()) {
        sim::board_log_event(format_event("register 0x%08X = 0x%08X", reset_register_phys, *value));
    }
    if (!sim::board().hal_reboot) {
        sim::board_log_event(format_event("reboot request 0x%08X refused", code));
        return;
    }
    sim::board_log_event(format_event("reboot request 0x%08X honoured", code));
    board_restart();
}

// ---------------------------------------------------------------------------
// Process

bool host_shutdown() {
    host_console_shutdown();
    host_files_shutdown();
    return sim::board_save_state();
}

void process_exit(std::int32_t code) {
    // A board whose state could not be saved keeps stale lock bits: the run failed.
    const bool saved = host_shutdown();
    std::exit(saved ? static_cast<int>(static_cast<std::uint32_t>(code) & 0xFF)
                    : exit_status_failed);
}

void host_power_on() {
    for (const auto& mutex : state.mutexes) {
        close(mutex->fd);
    }
    state = system_state{};
    host_console_power_on();
    host_signals_power_on();
    host_files_power_on();
}
