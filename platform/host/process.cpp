// The process around the utility on the host: standard streams that are
// always open, and the signals that may end a run.
#include "platform/host/host.h"
#include "platform/run_status.h"
#include "platform/services.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The signals that ask the run to stop.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler; stop_signal is written by it.
volatile std::sig_atomic_t flash_working = 0;
volatile std::sig_atomic_t flash_touched = 0; // flash work began in this run
volatile std::sig_atomic_t key_waiting = 0;   // a key read waits after that
volatile std::sig_atomic_t stop_signal = 0;

// Ends the process by the signal, as its default action does, with the
// terminal as it was and no temporary of an unfinished dump left behind.
void end_by_signal(int signal) {
    host_console_restore_terminal_now();
    host_files_remove_temporary_now();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void on_stop_signal(int signal) {
    if (flash_working != 0 || key_waiting != 0) {
        stop_signal = signal;
        return;
    }
    end_by_signal(signal);
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    // What the parent ignored (nohup's SIGHUP) stays ignored.
    if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) {
        return;
    }
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // File reads of the update must not end early because a request came.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// One byte of standard input; a read that a signal interrupted goes on.
int read_input_byte() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return key_end_of_input;
    }
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

void host_key_wait_begin() {
    key_waiting = flash_touched;
}

bool host_key_wait_end() {
    const bool stopped = flash_touched != 0 && stop_signal != 0;
    // After a stop the run ends with the board's state saved: a second
    // request must not cut that short.
    key_waiting = stopped ? 1 : 0;
    return stopped;
}

int host_read_key_byte() {
    if (key_waiting == 0) {
        return read_input_byte();
    }
    // The stop signals are blocked but inside ppoll, which a signal always
    // interrupts (SA_RESTART or not): a request that comes just before the
    // wait is seen by the wait, not lost until the next key.
    const sigset_t stops = stop_signal_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    bool readable = false;
    while (stop_signal == 0 && !readable) {
        readable = ppoll(&input, 1, nullptr, &before) >= 0;
        if (!readable && errno != EINTR) {
            break; // no way to wait: as a read error, the end of input
        }
    }
    int key = key_end_of_input;
    if (readable && stop_signal == 0) {
        key = read_input_byte();
    }
    // A request held back while the byte was read is taken here, still as
    // one at the key read.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return stop_signal != 0 ? key_stop_request : key;
}

bool host_open_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: fd itself.
        if (open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

void host_install_signal_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    for (const int signal : stop_signals) {
        handle(signal, on_stop_signal);
    }
    handle(SIGQUIT, end_by_signal);
}

void flash_work_begin() {
    flash_working = 1;
    flash_touched = 1;
}

void flash_work_end() {
    flash_working = 0;
    if (stop_signal != 0) {
        // The work ended another way (a failure) before it could stop: the
        // request takes effect now, with the board's state saved, and the
        // status says whether the flash changed and whether it failed.
        process_exit(stop_status());
    }
}

bool stop_requested() {
    return stop_signal != 0;
}

void host_signals_power_on() {
    flash_working = 0;
    flash_touched = 0;
    key_waiting = 0;
    stop_signal = 0;
}
