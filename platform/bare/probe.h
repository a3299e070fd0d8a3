// The probe: a program that checks the emulated machine the utility runs on.
// platform/bare/probe.cpp holds what every board has (the command line
// that semihosting passes, the exception reports of the start-up code, the
// keys, the exit status); each board adds the checks of its own flash model.
// Each check prints one line; a run of checks ends with the number of checks
// that found something else than expected.
#pragma once

#include <cstdint>

// Prints one check's line and counts it when it failed.
void probe_report(bool ok, const char* what, std::uint32_t seen);
// The number of failed checks so far.
int probe_failures();

// Runs the board's mode of that name; the run's exit status, or -1 when the
// board has no such mode.
int probe_board_mode(const char* mode, int argc, char** argv);
// The board's modes, for the usage line.
extern const char probe_board_modes[];
