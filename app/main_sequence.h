// The main sequence and the console conventions shared by every action.
#pragma once

#include <cstdint>

// Runs the utility once; returns the process exit code.
std::int32_t main_sequence(const wchar_t* wide_command_line);

// Prints (class msg_error), waits for a key unless quiet, closes the open image
// file, releases the words and ends the process with -code.
[[noreturn]] void fatal_error(std::int32_t code, const char* text);

// Prints count / 16 lines of words and characters from start.
void dump_words(const std::uint8_t* start, std::uint32_t count);

std::uint32_t query_board_id();
void* load_board_library();
// 1 when the board library scheduled the reset, 0 without it.
std::int32_t request_board_reset(std::int32_t cold);

// Narrows the wide command line into command_line, one character per byte.
// 0 when it is there (a missing or empty line leaves it empty); -1 when it is
// refused (longer than 255 characters, or a character above 0xFF), with a
// message of class msg_error.
std::int32_t narrow_command_line(const wchar_t* wide_command_line);

// Power-on state of the main sequence (board library handles, references).
void main_sequence_power_on();
