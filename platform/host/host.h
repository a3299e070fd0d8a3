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

// The board directory of this run: the open board's, or the one the
// environment names before a board is open.
std::filesystem::path host_board_dir();

// Where file_open looks for a path: a path that starts with a backslash lies
// in the board directory, its backslashes read as folder separators.
std::filesystem::path host_resolve_path(const char* path);

// Ends the process once the delay of a scheduled board reset has passed; the
// console calls it after each output.
void host_poll_scheduled_reset();

// Flushes the console, restores the terminal and saves the board's state;
// false when the state could not be saved (the run then fails).
bool host_shutdown();

// First thing at the entry of each program: any of the standard streams
// (descriptors 0 to 2) that is closed is opened on /dev/null, so that no file
// the program opens later (flash.bin) takes its place. False when /dev/null
// cannot be opened.
bool host_open_standard_streams();

// The utility's signals: console output into a closed pipe is dropped
// (SIGPIPE ignored); SIGINT, SIGTERM and SIGHUP wait for a block boundary
// while an erase or update works (flash_work_begin), end a key read once
// the flash work began (host_key_wait_begin), and otherwise, like SIGQUIT,
// end the run at once with the terminal restored. A signal that the
// parent had ignored stays ignored.
void host_install_signal_handlers();

// A key read, from before the console is flushed for it to its end: once
// the run's flash work has begun, a stop request (SIGINT, SIGTERM, SIGHUP)
// in between ends the key read instead of the process, and
// host_key_wait_end tells it. Before any flash work, and outside key reads,
// a request ends the run at once.
void host_key_wait_begin();
bool host_key_wait_end();
// One byte of standard input for a key read: the byte, key_end_of_input at
// the end of input or on an error, or key_stop_request when a stop request
// ended the wait (see host_key_wait_begin).
int host_read_key_byte();

// Restores the terminal if a key read left it raw; safe in a signal handler.
void host_console_restore_terminal_now();

// Removes the temporary of a dump that is being written; safe in a signal
// handler, for a signal that ends the run before the dump is complete.
void host_files_remove_temporary_now();
// Drops a dump that was not completed (the run ends before it): its
// temporary goes, and the file it would have replaced stays as it was.
void host_files_shutdown();

// The console's part of host_shutdown and host_power_on.
void host_console_shutdown();
void host_console_power_on();
void host_signals_power_on();
void host_files_power_on();

// Power-on state of the services: no mutexes, no scheduled reset, keys not
// at their end, no flash work and no stop request (for tests).
void host_power_on();
