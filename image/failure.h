// The failures the chips reported during an erase or a programming, and the
// cause that the actions print beside the block that failed.
#pragma once

#include <cstdint>

// Whether the chips reported a failure inside [block, block + size) since the
// failures were last cleared.
bool chips_refused(std::uint32_t block, std::uint32_t size);

// " (cause)" for a failure inside [block, block + size), as the chips' status
// showed it; otherwise when the chips showed nothing there.
const char* failure_cause(std::uint32_t block, std::uint32_t size, const char* otherwise);

// A block that reads back with data after the chips said it was erased.
inline constexpr const char* not_blank = " (not blank after erase)";
