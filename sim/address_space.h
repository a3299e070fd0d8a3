// The physical address space of the simulated board, as the platform services
// see it: a reservation is inaccessible address space of this process; binding
// part of it to a physical address maps what the board has there (a flash
// window, the memory controller of its family, the reset controller) and
// routes bus accesses inside it to the device model (sim/bus_router.h).
//
// The flash windows are shared mappings of flash.bin, so reads through a
// window see the file and every program or erase persists; the
// memory-controller page and the reset-controller page are memory of this
// process.
#pragma once

#include "sim/board_config.h"

#include <cstdint>

namespace sim {

class flash_bank;

// Physical placement of what the board offers.
inline constexpr std::uint64_t flash_phys_base = 0x10000000;
inline constexpr std::uint64_t flash_phys_span = max_flash_bytes; // four 16 MB windows
inline constexpr std::uint32_t window_bytes = 0x1000000;
inline constexpr std::uint64_t xscale_memctrl_phys = 0x48000000;
inline constexpr std::uint64_t sa1110_memctrl_phys = 0xA0000000;
inline constexpr std::uint32_t reservation_alignment = 0x40000;

// The board the physical addresses show: its description (the memory
// controller's family and words), flash.bin open as flash_fd (the flash
// windows map it) and the bank that bus accesses in the windows reach. The
// board directory attaches the board it opens and detaches it when it closes
// it (sim/board_dir.h); while none is attached every binding fails.
void phys_attach_board(const board_desc& desc, int flash_fd, flash_bank& flash);
void phys_detach_board();

// A reservation, aligned to reservation_alignment; successive reservations
// lie at ascending addresses while none is released between them.
void* phys_reserve(std::uint32_t size);
// Binds [base, base + size) of a reservation to physical memory at phys: the
// flash windows of the attached board, the memory controller of its family or the
// reset controller. Any other physical address fails.
[[nodiscard]] bool phys_bind(void* base, std::uint64_t phys, std::uint32_t size);
// Releases the whole reservation that starts at base.
[[nodiscard]] bool phys_release(void* base);

// Releases every reservation: nothing reserved, nothing bound, as at power-on.
void phys_release_all();

} // namespace sim
