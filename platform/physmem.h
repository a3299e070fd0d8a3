// Physical memory and board probing: mapping of physical ranges, the processor
// family, the boot bus width and the RAM size from the memory controller.
#pragma once

#include <cstdint>

// Maps size bytes at physical (high:low) into the process; returns a pointer
// to the byte at the physical address, or null.
void* map_physical(std::uint32_t low, std::uint32_t high, std::uint32_t size, std::uint8_t cached);
// Releases the mapping whose first page holds pointer; size is not used.
[[nodiscard]] std::int32_t unmap_physical(void* pointer, std::uint32_t size);

// 1 for XScale, 0 for SA-1110.
std::int32_t is_xscale();
// Maps the memory controller into `memctrl` and returns 16 or 32.
std::int32_t get_bootwidth();
// RAM size in bytes from the SDRAM configuration register.
std::int32_t get_ramsize();

// What the memory controller's words say, decoded without reading them (the
// board tool shows a board by them): the boot bus width, 16 or 32, that the
// boot-width register of the family holds, and the RAM size in bytes that an
// SDRAM configuration word gives.
std::int32_t boot_width_of(bool xscale, std::uint32_t boot_width_register);
std::uint32_t sdram_size(std::uint32_t sdram_config);

// The mapped register page of the memory controller; null until get_bootwidth.
extern volatile std::uint8_t* memctrl;

void physmem_power_on();
