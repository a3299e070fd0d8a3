// Start-up of a program on the emulated board. newlib's start-up file has set
// the stack, cleared .bss and opened the semihosting console when main runs;
// board_start then installs the exception vectors (every processor exception
// is reported and ends the run), switches address translation on, turns on
// strict alignment checking and makes the console unbuffered.
//
// Strict alignment: the board's XScale silently rotates the data of an
// unaligned word load, and QEMU's Cortex-A15 lets it through; with the check
// on, such an access is a data abort here, reported with its address.
#pragma once

#include <cstdint>

// The exit status of a run that a processor exception ended (as a shell
// shows a process that aborted).
inline constexpr std::int32_t exception_exit_status = 134;

void board_start();
