// Datasheet typical times of the flash operations, and the estimate of how
// long the operations the NOR model carried out would take on the real parts.
//
// The board keeps the estimate of its last run in timing.txt of the board
// directory (written when the run ends, beside locks.bin); `romwarden-board
// show` prints it. Its lines:
//   total <seconds> s
//   <chip> 0x<code> <class>: <n> block erases, <n> buffer programs,
//       <n> word programs, <n> clear-locks, <n> set-locks = <seconds> s
//   card <n> bytes read at <n> KB/s = <seconds> s
//   simulated <seconds> s
// (one line per chip; "total" is "total unknown" when a chip's part has no
// times in the parts table, sim/parts.h). The two chips of a pair work at once, so a pair takes
// as long as its slower chip. "simulated" is the time the run took on the
// board's clock (sim/clock.h): the chips' operations as the board times them
// ([timing] of board.toml), the polls that waited for them and the bus
// accesses. "card" prices the bytes the utility read from image files at the
// storage card's speed (sim/card.h); it is in neither "total" nor
// "simulated", and "simulated" stays the last line.
#pragma once

#include "sim/flash_bank.h"
#include "sim/parts.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sim {

// The times of the part with this device code; null where the table has none.
const part_times* find_part_times(std::uint16_t device_code);

// Microseconds the counted operations take at the typical times.
double estimate_us(const op_counters& counts, const part_times& times);

// The text of timing.txt for the operations the bank carried out.
std::string timing_text(const flash_bank& bank);

// Writes timing.txt of dir for the bank's operations; false with error set
// when the file cannot be written.
[[nodiscard]] bool save_timing(const std::filesystem::path& dir, const flash_bank& bank,
                               std::string& error);

// The section of the board report: the estimate of the last run, from
// timing.txt of dir.
std::string timing_report(const std::filesystem::path& dir);

} // namespace sim
