// A power cut at a chosen bus access of the run ([faults] power_cut_after).
//
// Counted are the accesses that reach the flash model, the same that take a
// bus cycle on the board's clock: every write to a flash window, and every
// read while a chip is not in read-array mode (status polls, identifier and
// query reads). A read of the array is a plain load of memory and is not
// counted. The count starts at 1 with the first such access after the board
// is opened. After access N has reached the chips the power fails: each
// operation still running is torn (below), the chips come back at power-on,
// the board's files are saved as the power left them and the process ends as
// a SIGKILL ends it, with no further console output.
//
// What an operation running at the cut leaves, by the share of its time that
// has passed on the board's clock (of its busy status reads, for one that
// takes no time):
//   an erase:   each bit that was 0 reads 1 with that chance, so the block
//               moves from its old contents towards 0xFF as the erase goes on;
//   a program:  each bit that was to become 0 has done so with that chance;
//   a lock-bit change: the bit ends set or clear, either way.
// The chances come from a seed and the bit's flash address: the same seed
// and cut give the same flash, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// One operation the cut tore, for events.log.
struct torn_operation {
    const char* what;           // "erase", "buffer program", "word program", ...
    std::uint32_t address;      // flash address of the first unit it reached
    std::uint32_t percent_done; // share of its time that had passed
    std::string lock_result;    // a lock-bit change: what it left ("locked"); else empty
};

// What the board does at the cut: write events.log, save its files and end
// the process. It does not return.
using power_cut_handler = void (*)(std::uint64_t access, const std::vector<torn_operation>& torn);
void set_power_cut_handler(power_cut_handler handler);
[[noreturn]] void end_at_power_cut(std::uint64_t access, const std::vector<torn_operation>& torn);

// The events.log lines of a cut: "power cut after access N", then one line
// per torn operation.
std::vector<std::string> power_cut_lines(std::uint64_t access,
                                         const std::vector<torn_operation>& torn);

// The bits of the 16-bit unit at flash address `address` that the torn
// operation has reached: each set with chance `share` (0 to 1), drawn from
// the seed and the address.
std::uint16_t torn_bits(std::uint32_t seed, std::uint32_t address, double share);
// A lock-bit change cut short ends either way: true when it took effect.
bool torn_lock_took(std::uint32_t seed, std::uint32_t address);

} // namespace sim
