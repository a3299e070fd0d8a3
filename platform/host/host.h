// The host side of the platform services: the simulated board they answer
// from, the command line the process entry rebuilds, and the ways a run ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Opens the board of ROMWARDEN_BOARD (or the default place) for this run; the
// default board is created where none exists, with one line on standard error.
bool host_open_board(std::string& error);

// The command line whose splitting by the utility gives back words exactly
// (words cannot be empty: an empty word has no form on the command line).
std::string quote_command_line(const std::vector<std::string>& words);

// Where file_open looks for a path: a path that starts with a backslash lies
// in the board directory, its backslashes read as folder separators.
std::filesystem::path host_resolve_path(const char* path);

// Ends the process once the delay of a scheduled board reset has passed; the
// console calls it after each output.
void host_poll_scheduled_reset();

// Flushes the console, restores the terminal and saves the board's state;
// false when the state could not be saved (the run then fails).
bool host_shutdown();

// The console's part of host_shutdown and host_power_on.
void host_console_shutdown();
void host_console_power_on();

// Power-on state of the services: no mutexes, no scheduled reset, keys not
// at their end (for tests).
void host_power_on();
