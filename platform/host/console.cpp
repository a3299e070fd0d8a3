// Console and keys: standard output byte for byte; a key is one byte of
// standard input, read raw and unechoed when it is a terminal.
#include "platform/host/host.h"
#include "platform/services.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace {

struct key_state {
    bool ended = false;        // end of input seen: no key can come any more
    bool terminal_raw = false; // the terminal is in raw mode (during a read)
    termios saved{};
    bool exit_guard_installed = false;
};

key_state keys;

void restore_terminal() {
    if (keys.terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
        keys.terminal_raw = false;
    }
}

void install_exit_guard() {
    if (keys.exit_guard_installed) {
        return;
    }
    keys.exit_guard_installed = true;
    std::atexit(restore_terminal);
}

// One byte, key_end_of_input or key_stop_request.
int read_byte() {
    const int key = host_read_key_byte();
    if (key == key_end_of_input) {
        keys.ended = true;
    }
    return key;
}

int read_terminal_key() {
    termios raw{};
    if (tcgetattr(STDIN_FILENO, &keys.saved) != 0) {
        return read_byte();
    }
    install_exit_guard();
    raw = keys.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    keys.terminal_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    const int key = read_byte();
    restore_terminal();
    return key;
}

} // namespace

void console_vprint(const char* format, std::va_list args) {
    std::vfprintf(stdout, format, args);
    host_poll_scheduled_reset();
}

void console_putc(char c) {
    std::fputc(static_cast<unsigned char>(c), stdout);
    host_poll_scheduled_reset();
}

int console_key_read() {
    // A request that comes while the question is still being written out
    // counts as one at the question.
    host_key_wait_begin();
    std::fflush(stdout);
    int key = key_end_of_input;
    if (!keys.ended) {
        key = isatty(STDIN_FILENO) != 0 ? read_terminal_key() : read_byte();
    }
    return host_key_wait_end() ? key_stop_request : key;
}

void host_console_restore_terminal_now() {
    // Called from a signal handler: tcsetattr only.
    if (keys.terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
    }
}

void host_console_shutdown() {
    std::fflush(stdout);
    restore_terminal();
}

void host_console_power_on() {
    restore_terminal();
    keys.ended = false;
}
