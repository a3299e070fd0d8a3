// 16-bit chip driver: one flash chip on a 16-bit bus. Every command is one
// 16-bit store 0xFFxx, every status or identifier read one 16-bit load; unit i
// lies at byte offset 2 * i from the chip base.
//
// The public face is attach_flash16, get_sectorsize and the chip_ops table
// (flashdrv/chip.h). The operations below are those entry points and the
// driver's internal steps, named here so that tests can drive them one by one.
#pragma once

#include "flashdrv/chip.h"

#include <cstdint>

namespace flash16 {

// Everything the driver keeps between calls; flash16_power_on resets it.
struct driver_state {
    chip_desc desc;
    flash_ptr cur_base;
    std::uint32_t manufacturer_code; // last codes read in identifier mode
    std::uint32_t device_code;
    std::uint32_t wb_units;         // write-buffer size in 16-bit units
    std::uint32_t found_block_size; // sector_size of the last geometry lookup
    bool id_line_done;              // the identification line had its one chance
};

const driver_state& state();

// Slot operations.
std::int32_t probe(flash_ptr base);
std::uint32_t identify(flash_ptr base);
std::uint32_t read_manufacturer(flash_ptr address);
std::int32_t read_aux_id(flash_ptr base);
void set_base(flash_ptr base);
flash_ptr restore_base();
std::uint32_t set_read_config(std::uint32_t flag);
std::int32_t erase_block(flash_ptr block);
std::int32_t erase_range(flash_ptr start, flash_ptr end);
std::int32_t write_buffer(const void* source, flash_ptr destination, std::uint32_t length);
std::uint32_t read_status();
std::int32_t program_unit(flash_ptr address, std::uint16_t value);
std::int32_t program_word(flash_ptr address, std::uint32_t value);

// Internal steps.
std::uint32_t lookup_geometry();
bool is_supported(std::uint32_t device_code);
std::uint32_t read_lock_status(flash_ptr block);
std::int32_t unlock_block(flash_ptr block);
std::int32_t buffered_write(const void* source, flash_ptr destination, std::uint32_t length);

} // namespace flash16
