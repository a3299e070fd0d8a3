// What the run did to the flash, for the exit status a script reads.
//
// The status is decided by whether a command that changes a chip (unlock,
// erase, program, lock-bit change) was sent, not by the message printed: the
// drivers report each such command here, and every refusal or failure is
// reported through report_failure (platform/console.h).
#pragma once

#include <cstdint>

// The exit statuses of a run that could go on.
inline constexpr std::int32_t status_done = 0;
// Refused or failed before any change: the flash is as it was.
inline constexpr std::int32_t status_unchanged = 1;
// Stopped by a stop request after the flash changed.
inline constexpr std::int32_t status_stopped = 2;
// Failed after the flash changed.
inline constexpr std::int32_t status_failed = 3;

// A command that changes a chip was sent; also for a flash found changed by
// someone else, so that a failure reported afterwards counts as one after a
// change (a flash that moved under a backup).
void note_flash_changed();
bool flash_changed();

// A refusal or failure (report_failure calls it).
void note_run_failed();
bool run_failed();

// The status of the run so far: 0 without a failure; with one, 1 while no
// chip changed, else 3 (a registry erase after a refused update changed the
// flash too: the run is no longer one that left it as it was).
std::int32_t run_status();
// The status of a run that a stop request ends now: 3 after a failure once
// the flash changed, otherwise 2 once it changed, else 1.
std::int32_t stop_status();

// Power-on state: no change, no failure.
void run_status_power_on();
