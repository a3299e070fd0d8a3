// 16-bit chip driver: one flash chip on a 16-bit bus. Every command is one
// 16-bit store 0xFFxx, every status or identifier read one 16-bit load; unit i
// lies at byte offset 2 * i from the chip base.
//
// The public face is attach_flash16, get_sectorsize and the chip_ops table
// (flashdrv/chip.h). The operations below are those entry points and the
// driver's internal steps, named here so that tests can drive them one by one.
#pragma once

#include "flashdrv/chip.h"
#include "flashdrv/steps.h"

#include <cstdint>

namespace flash16 {

using driver_state = flashdrv::driver_state;

// The single chip's bus, with what the shared steps need of this driver.
struct layout : flashdrv::single_chip_bus {
    static driver_state& state();
    static std::uint32_t block_size(flash_ptr address) { return get_sectorsize(address); }
    static constexpr flashdrv::poll_budget erase_poll{50000, 1000, true};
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
std::uint32_t set_read_config(std::uint32_t flag); // answers the flag
[[nodiscard]] std::int32_t erase_block(flash_ptr block);
std::int32_t erase_range(flash_ptr start, flash_ptr end); // answers 0
[[nodiscard]] std::int32_t write_buffer(const void* source, flash_ptr destination,
                                        std::uint32_t length);
inline constexpr auto& read_status = steps::read_status;
inline constexpr auto& program_unit = steps::program;
[[nodiscard]] std::int32_t program_word(flash_ptr address, std::uint32_t value);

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
[[nodiscard]] bool is_supported(std::uint32_t device_code);
inline constexpr auto& read_lock_status = steps::read_lock_status;
inline constexpr auto& unlock_block = steps::unlock_block;
[[nodiscard]] std::int32_t buffered_write(const void* source, flash_ptr destination,
                                          std::uint32_t length);

} // namespace flash16
