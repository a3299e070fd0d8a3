// 32-bit paired-chip driver: two 16-bit flash chips side by side on a 32-bit
// bus, the low chip on bits 0-15 and the high chip on bits 16-31. Every
// command is one 32-bit store with the command in both halves (0xFFxxFFxx), so
// both chips act at once; a status is ready only when both chips show ready.
// Unit i lies at byte offset 4 * i from the chip base.
//
// The public face is attach_flash32, get32_sectorsize and the chip_ops table
// (flashdrv/chip.h). The operations below are those entry points and the
// driver's internal steps, named here so that tests can drive them one by one.
#pragma once

#include "flashdrv/chip.h"
#include "flashdrv/steps.h"

#include <cstdint>

namespace flash32 {

using driver_state = flashdrv::driver_state;

// The pair's bus, with what the shared steps need of this driver.
struct layout : flashdrv::chip_pair_bus {
    static driver_state& state();
    static std::uint32_t block_size(flash_ptr address) { return get32_sectorsize(address); }
    static constexpr flashdrv::poll_budget erase_poll{5000, 1000, true};
};
using steps = flashdrv::command_steps<layout>;

inline const driver_state& state() {
    return layout::state();
}

// Slot operations.
std::int32_t probe(flash_ptr base);
std::uint32_t identify(flash_ptr base);
inline constexpr auto& read_manufacturer = steps::read_manufacturer;
inline constexpr auto& read_aux_id = steps::read_aux_id;
inline constexpr auto& set_base = steps::set_base;
inline constexpr auto& restore_base = steps::restore_base;
std::uint32_t set_read_config(std::uint32_t flag); // answers 0
[[nodiscard]] std::int32_t erase_block(flash_ptr block);
std::int32_t erase_range(flash_ptr start, flash_ptr end); // answers 0
[[nodiscard]] std::int32_t write_buffer(const void* source, flash_ptr destination,
                                        std::uint32_t length);
inline constexpr auto& read_status = steps::read_status;
[[nodiscard]] std::int32_t program_unit(flash_ptr address, std::uint16_t value);
inline constexpr auto& program_word = steps::program;

// The operation table, slot by slot.
inline constexpr chip_ops operations{
    .probe = probe,
    .identify = identify,
    .read_manufacturer = read_manufacturer,
    .read_aux_id = read_aux_id,
    .set_base = set_base,
    .restore_base = restore_base,
    .set_read_config = set_read_config,
    .erase_block = erase_block,
    .erase_range = erase_range,
    .write_buffer = write_buffer,
    .read_status = read_status,
    .program_unit = program_unit,
    .program_word = program_word,
};

// Internal steps.
std::uint32_t lookup_geometry();
[[nodiscard]] bool is_erasable(std::uint32_t device_word); // the erase-and-write list
[[nodiscard]] bool is_buffered(std::uint32_t device_word); // the buffered list
inline constexpr auto& read_lock_status = steps::read_lock_status;
inline constexpr auto& unlock_block = steps::unlock_block;
[[nodiscard]] std::int32_t buffered_write(const void* source, flash_ptr destination,
                                          std::uint32_t length);

} // namespace flash32
