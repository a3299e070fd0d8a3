// Address translation on an emulated board. The machine's own address space
// is mapped flat (every address to itself), so the program runs where it was
// linked and sees the machine's memory and devices where they are. Above it
// lies address space that is reserved and bound to physical memory on
// request, the way the board's kernel maps physical memory into a process.
// Caches stay off: every access reaches memory or the device.
#pragma once

#include <cstdint>

// Builds the flat map with nothing reserved; translation itself is not touched.
void mmu_power_on();
// Shows the page at page (4 KB aligned, in RAM) at the high exception vectors
// (0xFFFF0000) too; false when it cannot.
bool mmu_map_vectors(const void* page);
// Turns address translation on with the map that mmu_power_on built.
void mmu_enable();

// Reserves size bytes of address space without access, starting on a 16 MB
// boundary; null when size is 0 or no room is left.
void* mmu_reserve(std::uint32_t size);
// Maps size bytes from the start of the reservation at base to the machine
// address target (page-aligned). Device memory is accessed exactly as the
// program says, never merged or read ahead. false when base is no
// reservation, the range does not fit it, or it is already bound.
bool mmu_bind(void* base, std::uint32_t target, std::uint32_t size, bool device);
// Releases the reservation that starts at base, with its binding.
bool mmu_release(void* base);
