// The image-file actions the main sequence performs: dump, check, update and
// erase of flash ranges, and the buffers they share.
#pragma once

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

// Dumps [address, address + size) into the file at path.
void dump_partition(const char* path, std::uint32_t address, std::uint32_t size);
// 0: valid image (or no header), -1: checksum mismatch.
std::int32_t check_image(const char* path);
// Writes the image file into flash; 0 when written, -1 when refused or failed.
std::int32_t update_partition(const char* path, std::uint32_t address);
// Erases [address, address + size); 0 when every block reads erased, -1 otherwise.
std::int32_t erase_partition(std::uint32_t address, std::uint32_t size);

// Power-on state of the actions' static buffers and records.
void image_power_on();
