// The process around the utility on the host: standard streams that are
// always open, and the signals that may end a run.
#include "platform/host/host.h"
#include "platform/services.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler.
volatile std::sig_atomic_t flash_working = 0;
volatile std::sig_atomic_t stop_signal = 0;

// Ends the process by the signal, as its default action does, with the
// terminal as it was.
void end_by_signal(int signal) {
    host_console_restore_terminal_now();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void on_stop_signal(int signal) {
    if (flash_working != 0) {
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

} // namespace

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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        handle(signal, on_stop_signal);
    }
    handle(SIGQUIT, end_by_signal);
}

void flash_work_begin() {
    flash_working = 1;
}

void flash_work_end() {
    flash_working = 0;
    if (stop_signal != 0) {
        // The work ended another way (a failure) before it could stop: the
        // request takes effect now, with the board's state saved.
        host_shutdown();
        end_by_signal(stop_signal);
    }
}

bool stop_requested() {
    return stop_signal != 0;
}

void host_signals_power_on() {
    flash_working = 0;
    stop_signal = 0;
}
