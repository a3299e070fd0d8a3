#include "platform/console.h"

#include "platform/run_status.h"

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
    note_run_failed();
    if ((verbosity & msg_error) == 0) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    console_vprint(format, args);
    va_end(args);
}

void console_power_on() {
    verbosity = verbosity_initial;
    run_status_power_on();
}
