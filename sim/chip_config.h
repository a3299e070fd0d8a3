// One chip of the NOR model: the configuration it runs with (geometry,
// identifiers, lock model and its faults) and the operations it counts. The
// chip (sim/nor_chip.h) and the bank of chips (sim/flash_bank.h) share them,
// and so does the board description that fills them in.
#pragma once

#include "sim/parts.h"

#include <cstdint>
#include <vector>

namespace sim {

// How long each operation of the chip takes on the board's clock, in
// nanoseconds; 0: it completes at once.
struct op_times {
    std::uint64_t erase = 0;           // one main block
    std::uint64_t parameter_erase = 0; // one parameter (boot) block
    std::uint64_t buffer_program = 0;  // one write buffer, whatever it holds
    std::uint64_t word_program = 0;
    std::uint64_t lock_clear = 0;
    std::uint64_t lock_set = 0;
    std::uint64_t buffer_request = 0; // until the write buffer is available
    bool operator==(const op_times&) const = default;
};

struct chip_config {
    std::uint16_t manufacturer_code = 0x0089;
    std::uint16_t device_code = 0x0018;
    std::uint8_t buffer_code = 5; // low nibble of identifier unit 0x2A: buffer of 2^n bytes
    std::uint32_t chip_size = 0;  // bytes of this chip
    std::uint32_t block_size = 0; // main block, bytes of this chip
    std::uint32_t boot_blocks = 0;
    std::uint32_t boot_block_size = 0;
    lock_model locks = lock_model::none;
    // Faults.
    bool never_ready = false;
    std::vector<std::uint32_t> erase_fails;   // chip byte offsets; their blocks refuse to erase
    std::vector<std::uint32_t> program_fails; // chip byte offsets; their blocks refuse to program
    std::uint32_t busy_polls = 0;
    // The operations' times; busy_polls status reads come on top.
    op_times times;
    // chip byte offsets; their blocks see the program/erase voltage low: every
    // program, erase and lock change there fails with status bit 3
    std::vector<std::uint32_t> vpp_low_blocks;
    // chip byte offsets; their blocks are locked down: they read locked, a
    // clear-lock completes and leaves them locked
    std::vector<std::uint32_t> locked_down;
    // chip byte offsets; their blocks take the confirm of an erase or of a
    // buffered program as a wrong second write (a command sequence error)
    std::vector<std::uint32_t> sequence_errors;
    // chip byte offsets of worn cells: bit 0 of the byte stays 1 whatever is
    // programmed, and the program reports success
    std::vector<std::uint32_t> stuck_bits;
    // Added beside the board keys: parameter blocks at the top end (C3 top
    // boot); and a chip whose program/erase voltage is low (every program,
    // erase and lock change fails with status bit 3).
    bool boot_at_top = false;
    bool vpp_low = false;
};

// Operations the chips carried out (refused ones are not counted), for
// estimates of the time the same work takes on real parts.
struct op_counters {
    std::uint64_t block_erases = 0;
    std::uint64_t parameter_erases = 0; // of the block erases, those of parameter blocks
    std::uint64_t buffer_programs = 0;
    std::uint64_t buffer_units = 0; // 16-bit units programmed by those buffer programs
    std::uint64_t word_programs = 0;
    std::uint64_t unlocks = 0;   // clear-lock operations
    std::uint64_t lock_sets = 0; // set-lock operations
};

} // namespace sim
