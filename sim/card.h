// The board's storage card, as the estimate of a run sees it: the bytes the
// utility read from image files, and the speed at which the card gives them.
//
// On the board an image lives on the storage card, and reading it takes time
// of its own beside the chips' operations: a 32 MB image read at a few MB a
// second takes seconds each time the file is read. timing.txt prices the
// bytes read at the card's speed ([timing] card_kb_s of board.toml) on a line
// of its own (sim/part_timing.h); the board's clock does not move with it.
#pragma once

#include <cstdint>

namespace sim {

// The card's speed when board.toml gives none: 4 MB a second.
inline constexpr std::uint32_t default_card_kb_s = 4096;

// Nothing read yet, at the given speed (kilobytes of 1024 bytes a second).
void card_power_on(std::uint32_t kb_s = default_card_kb_s);
// The utility read `bytes` bytes from an image file.
void card_read(std::uint64_t bytes);
[[nodiscard]] std::uint64_t card_bytes_read();
[[nodiscard]] std::uint32_t card_kb_s();
// Microseconds the bytes read so far take at the card's speed.
[[nodiscard]] double card_read_us();

} // namespace sim
