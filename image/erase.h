// The erase of a flash range, block by block, and its read-back.
#pragma once

#include <cstdint>

// Erases every block that holds a byte of [address, address + size), whole;
// 0 when each of those blocks reads erased over its whole length and the
// driver reported no failure, -1 when refused (past the end of flash) or
// failed: the main sequence then prints no "Erased !" / "Registry Erased !".
// With keep_unchanged (/K) the blocks that read erased already are left alone.
std::int32_t erase_partition(std::uint32_t address, std::uint32_t size, bool keep_unchanged);
