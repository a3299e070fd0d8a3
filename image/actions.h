// The image-file actions the main sequence performs: dump, check, update and
// erase of flash ranges, and the buffers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint32_t io_buffer_size = 0x40000;
inline constexpr std::size_t name_buffer_size = 33;

// One flash block at a time during the update; the check's read chunk.
extern std::uint8_t io_buffer[io_buffer_size];
// The image name shown before an update (32 characters and a terminator).
extern char name_buffer[name_buffer_size];
// The image file the check holds open; fatal_error closes it.
extern std::FILE* open_image_file;

// Every refusal and failure below is reported with report_failure (class
// msg_error), which also makes the exit status 255.

// Dumps [address, address + size) into the file at path, with the image
// header unless raw_dump. A range past the end of flash is refused before the
// file is opened; a short or failed write leaves the checksum field 0.
void dump_partition(const char* path, std::uint32_t address, std::uint32_t size);
// 0: valid image (or no header), -1: checksum mismatch, or a path that is
// not a regular file. On -1 the main sequence reports "No Valid Image found:
// %s\n\r" with report_failure, so that a script sees from the exit status
// that nothing was written. A valid image stays open (open_image_file) with
// what the check read of it, for the update.
std::int32_t check_image(const char* path);
// Writes the image file into flash: the file the check left open, or, without
// a check before, the file read once here. Only what was read is written: the
// header is compared before the first erase, each block's data before its
// erase, and the length read is the length written. 0 when written, -1 when
// refused (block-unaligned destination, data past the end of flash, a header
// that changed: nothing erased) or failed (a block that changed in the file,
// or did not erase, program or read back: the update stops there and prints
// no "Wrote" line). The file is closed afterwards.
std::int32_t update_partition(const char* path, std::uint32_t address);
// Closes the image file the check left open, and forgets what it read.
void close_image_file();
// Erases every block that holds a byte of [address, address + size), whole;
// 0 when each of those blocks reads erased over its whole length and the
// driver reported no failure, -1 when refused (past the end of flash) or
// failed: the main sequence then prints no "Erased !" / "Registry Erased !".
std::int32_t erase_partition(std::uint32_t address, std::uint32_t size);

// Power-on state of the actions' static buffers and records.
void image_power_on();
