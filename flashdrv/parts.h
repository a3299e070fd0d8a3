// The flash parts the drivers know: device codes, sizes, boot blocks, and
// whether each driver erases and programs them through the write buffer or
// unit by unit. Both drivers and the board tool's preview read this one table.
#pragma once

#include <cstdint>

// How a driver programs a part.
enum class part_writes : std::uint8_t {
    refused,   // neither erased nor programmed
    unit_only, // erased, and programmed one bus unit at a time
    buffered,  // erased, and programmed through the write buffer
};

// Sizes of the flash behind one driver: one chip, or chips side by side.
struct part_geometry {
    std::uint32_t sector_size = 0; // main block
    std::uint32_t chip_size = 0;   // 0: the part has no geometry row
    std::uint32_t bootblk_count = 0;
    std::uint32_t bootblk_size = 0;
};

// The key of a part is the device word a pair of two such chips reads (the
// high chip's code in bits 16-31, the low chip's in bits 0-15); the single
// chip builds it from its one code in both halves.
constexpr std::uint32_t part_key(std::uint16_t device_code) {
    return std::uint32_t{device_code} << 16 | device_code;
}

// Geometry for a key, scaled to `chips` chips side by side on the bus. A key
// without a geometry row answers the default block size and chip size 0.
[[nodiscard]] part_geometry part_geometry_of(std::uint32_t key, std::uint32_t chips);

// Whether the single chip is erased and programmed (it always uses the buffer
// for long runs), by its 16-bit device code.
[[nodiscard]] bool single_chip_accepts(std::uint16_t device_code);

// How the pair is programmed, by the device word it reads.
[[nodiscard]] part_writes pair_writes(std::uint32_t device_word);

// How long one operation takes on one chip, in microseconds: typical and
// at most, from the part's datasheet.
struct op_time {
    std::uint32_t typical_us;
    std::uint32_t max_us;
};

// The times of a part's operations. The chips of a pair work at once, so a
// pair takes as long as one chip.
struct part_times {
    op_time main_erase;      // a main block
    op_time parameter_erase; // a boot (parameter) block
    op_time buffer_program;  // a full write buffer
    op_time word_program;    // one bus unit
    op_time lock_clear;
    op_time lock_set;
};

// The times of a part, by its key; a key without datasheet times answers the
// slowest figures of the table, so that no poll of an unknown part gives up
// sooner than it would for a known one.
[[nodiscard]] const part_times& part_times_of(std::uint32_t key);
