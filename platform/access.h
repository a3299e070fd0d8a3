// Flash access layer: erase and program by flash address through the windows
// of the current layout and the operations of the attached chip.
#pragma once

#include <cstdint>

// Answer of every operation when no chip is attached.
inline constexpr std::int32_t flash_no_chip = -101;

// Erases the blocks of [start, end).
std::int32_t flash_erase(std::uint32_t start, std::uint32_t end);
// Programs length bytes from buffer at the flash address.
std::int32_t flash_write(const void* buffer, std::uint32_t address, std::uint32_t length);
// Main block size of the attached chip.
std::int32_t flash_sectorsize();
