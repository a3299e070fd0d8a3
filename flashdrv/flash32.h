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

#include <cstdint>

namespace flash32 {

// Everything the driver keeps between calls; flash32_power_on resets it.
struct driver_state {
    chip_desc desc;
    flash_ptr cur_base;
    std::uint32_t manufacturer_word; // last words read in identifier mode
    std::uint32_t device_word;       // (high chip in bits 16-31)
    std::uint32_t wb_units;          // write-buffer size in 32-bit units
    std::uint32_t found_block_size;  // sector_size of the last geometry lookup
    std::uint32_t found_chip_size;   // chip_size of the last geometry lookup
    bool id_line_done;               // the identification line had its one chance
};

const driver_state& state();

// Slot operations.
std::int32_t probe(flash_ptr base);
std::uint32_t identify(flash_ptr base);
std::uint32_t read_manufacturer(flash_ptr address);
std::int32_t read_aux_id(flash_ptr base);
void set_base(flash_ptr base);
flash_ptr restore_base();
std::uint32_t set_read_config(std::uint32_t flag); // answers 0
std::int32_t erase_block(flash_ptr block);
std::int32_t erase_range(flash_ptr start, flash_ptr end);
std::int32_t write_buffer(const void* source, flash_ptr destination, std::uint32_t length);
std::uint32_t read_status();
std::int32_t program_unit(flash_ptr address, std::uint16_t value);
std::int32_t program_word(flash_ptr address, std::uint32_t value);

// Internal steps.
std::uint32_t lookup_geometry();
bool is_erasable(std::uint32_t device_word); // the erase-and-write list
bool is_buffered(std::uint32_t device_word); // the buffered list
std::uint32_t read_lock_status(flash_ptr block);
std::int32_t unlock_block(flash_ptr block);
std::int32_t buffered_write(const void* source, flash_ptr destination, std::uint32_t length);

} // namespace flash32
