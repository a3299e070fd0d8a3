// Semihosting: the calls through which the program on the emulated board
// reaches the machine that runs the emulator (QEMU's -semihosting). newlib's
// stdio uses them for the console and files; the platform calls them directly
// where it must not depend on stdio: the command line, the fault report and
// the exit with a status.
#pragma once

#include <cstddef>
#include <cstdint>

// The emulator's command line: its semihosting arguments joined by single
// spaces (scripts/qemu-run gives two: the program's file name and the
// utility's whole command line). Copies at most size - 1 characters and a
// terminator into text; false when the line does not fit or cannot be read.
bool semihost_command_line(char* text, std::size_t size);

// Opens the emulator's standard error for writing; -1 when it cannot.
std::int32_t semihost_open_stderr();
// Writes length bytes to a handle from semihost_open_stderr.
void semihost_write(std::int32_t handle, const char* text, std::size_t length);

// Ends the emulator with this exit status (the low 8 bits reach the shell).
[[noreturn]] void semihost_exit(std::int32_t status);
