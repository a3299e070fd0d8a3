// What the image actions (dump, check, update, erase) share: the buffers, the
// flash lock, the refusal of a range the flash does not hold, the stop at a
// block boundary, the tally of the blocks kept under /K, and the answer of a
// file that did not open.
#pragma once

#include "platform/services.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t io_buffer_size = 0x40000;
inline constexpr std::size_t name_buffer_size = 33;

// One flash block at a time during the update; the check's read chunk.
extern std::uint8_t io_buffer[io_buffer_size];
// The image name shown before an update (32 characters and a terminator).
extern char name_buffer[name_buffer_size];

// Every refusal and failure of an action is reported with report_failure
// (class msg_error), which also sets the exit status (platform/run_status.h).

// The answer of an action whose file did not open. Nothing is reported: the
// main sequence ends the run with image_open_failure() as its error text.
inline constexpr std::int32_t image_not_opened = -2;
// Notes that the file at path did not open for reading or writing (how);
// returns image_not_opened.
std::int32_t note_not_opened(const char* path, const char* how);
// "Cannot Open <path> for <how>", of the file that did not open last.
const char* image_open_failure();

// The named mutex, waited for without time-out; null means no lock.
mutex_handle take_flash_lock();
void wait_flash_lock(mutex_handle handle);
void release_flash_lock(mutex_handle handle);

// Reports a range that the flash does not hold; true when it is usable.
bool check_flash_range(const char* what, std::uint32_t address, std::uint64_t size);

// An interrupt or termination request that came while the blocks before were
// worked on ends the run here, at a block boundary: each of them is complete
// (erased, programmed, read back), and next is where the work stops.
void stop_if_requested(std::uint32_t next);

// Blocks an update or erase under /K left alone, of those it went through.
struct keep_tally {
    std::uint32_t kept = 0;
    std::uint32_t blocks = 0;
};
// The erase's tally follows "Please Wait..."; the update's follows its block
// lines, which end without a line end, so its own comes first, as the Wrote
// line's does.
void report_kept(const keep_tally& tally, bool after_block_lines);

// Power-on state of the actions' static buffers and records.
void image_power_on();
