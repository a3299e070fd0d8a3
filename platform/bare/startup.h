// Start-up of a program on an emulated board. newlib's start-up file has set
// the stack, cleared .bss and opened the semihosting console when main runs;
// board_start then puts the board's registers where the boot loader leaves
// them, installs the exception vectors (every processor exception is
// reported and ends the run), switches address translation on, turns on
// strict alignment checking and makes the console unbuffered.
//
// Strict alignment: the board's XScale rotates the data of an unaligned word
// load, and QEMU's cores (the Cortex-A15 and the PXA255 alike) perform it as
// if it were aligned; with the check on, such an access is a data abort here,
// reported with its address.
#pragma once

#include <cstdint>

// The exit status of a run that a processor exception ended (as a shell
// shows a process that aborted).
inline constexpr std::int32_t exception_exit_status = 134;

void board_start();
