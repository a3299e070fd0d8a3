#include "platform/console.h"

namespace {

struct console_state {
    bool failed = false;
};

console_state state;

} // namespace

std::uint32_t verbosity = verbosity_initial;

void console_print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    console_vprint(format, args);
    va_end(args);
}

void print_msg(std::uint32_t msg_class, const char* format, ...) {
    if ((verbosity & msg_class) == 0) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    console_vprint(format, args);
    va_end(args);
}

void report_failure(const char* format, ...) {
    state.failed = true;
    if ((verbosity & msg_error) == 0) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    console_vprint(format, args);
    va_end(args);
}

bool run_failed() {
    return state.failed;
}

void console_power_on() {
    verbosity = verbosity_initial;
    state = console_state{};
}
