// The flash parts the NOR model knows, one row per device code: what the
// part's datasheet gives for its geometry, write buffer, block locking and
// operation times.
//
// Legend of a row:
//   device_code      the code the part answers at identifier unit 1
//   chip_size        bytes of one chip
//   block_size       bytes of one main block
//   boot_blocks      number of parameter blocks (0: uniform blocks), each of
//   boot_block_size  bytes, at the top end of the chip where boot_at_top,
//   boot_at_top      else at the bottom
//   buffer_code      low nibble of identifier unit 0x2A: a write buffer of 2^n
//                    bytes; 0: the part has no write buffer
//   locks            how the part locks its blocks (lock_model)
//   times            typical times of its operations, for the estimate of a
//                    run in timing.txt (sim/part_timing.h) and for the time
//                    an operation takes on a board that applies them
//                    ([timing] factor); null where the table holds none
#pragma once

#include <cstdint>

namespace sim {

// none: the part has no block locking (every block reads unlocked, lock
// commands complete without effect); persistent: lock bits kept across power
// cycles, clear-lock clears every block of the chip (StrataFlash J3);
// power_on_locked: every block locked at power-on, clear-lock unlocks the
// addressed block only (P30/P33, K3, C3).
enum class lock_model { none, persistent, power_on_locked };

// Typical times of one part class, in microseconds.
struct part_times {
    const char* part_class; // as timing.txt names it
    double block_erase;     // one main block
    double parameter_erase; // one parameter (boot) block
    double buffer_program;  // one full write buffer
    double word_program;    // one unit
    double clear_locks;     // one clear-lock operation
    double set_lock;        // one set-lock operation
    double buffer_request;  // from a buffer request until the buffer is available
};

struct flash_part {
    std::uint16_t device_code;
    std::uint32_t chip_size;
    std::uint32_t block_size;
    std::uint32_t boot_blocks;
    std::uint32_t boot_block_size;
    bool boot_at_top;
    std::uint8_t buffer_code;
    lock_model locks;
    const part_times* times;
};

// The row of a device code; null for a part the model does not know.
const flash_part* find_part(std::uint16_t device_code);

} // namespace sim
