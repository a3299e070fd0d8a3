// Message classes and the verbosity mask every subsystem prints through.
#pragma once

#include "platform/run_status.h"
#include "platform/services.h"

#include <cstdint>

// Classes of console messages; a message is shown when its bit is in `verbosity`.
inline constexpr std::uint32_t msg_error = 0x04;
inline constexpr std::uint32_t msg_progress = 0x08;
inline constexpr std::uint32_t msg_transfer = 0x10;
inline constexpr std::uint32_t msg_device = 0x80;
inline constexpr std::uint32_t msg_debug = 0x100;

inline constexpr std::uint32_t verbosity_initial = 0x7F;

// The message-class mask; set by the option /V, read everywhere.
extern std::uint32_t verbosity;

// Prints when `verbosity` holds msg_class.
[[gnu::format(printf, 2, 3)]] void print_msg(std::uint32_t msg_class, const char* format, ...);

// Prints an error (class msg_error) for an action that was refused or failed
// and marks the run as failed (platform/run_status.h): the exit status is 1
// when the flash had not changed yet, 3 when it had.
[[gnu::format(printf, 1, 2)]] void report_failure(const char* format, ...);

// Power-on state: initial mask, no failure recorded.
void console_power_on();
