// Flash layout: partition table, bus width, 16 MB windows and attached chip.
#pragma once

#include "flashdrv/chip.h"

#include <cstdint>

inline constexpr std::uint32_t window_size = 0x1000000;
inline constexpr std::uint32_t window_phys_base = 0x10000000;
inline constexpr int max_windows = 4;

struct flash_layout {
    std::int32_t max_chips;
    std::int32_t bus_width;
    std::int32_t window_count;
    std::uint32_t flash_size;
    std::uint32_t boot_base;
    std::uint32_t boot_size;
    std::uint32_t os_base;
    std::uint32_t os_size;
    std::uint32_t psm_base;
    std::uint32_t psm_size;
    std::uint32_t reg_base;
    std::uint32_t reg_size;
    std::uint32_t rsv_base;
    std::uint32_t rsv_size;
    flash_ptr windows[max_windows];
    chip_desc* chips[max_windows];
};

extern flash_layout layout16;
extern flash_layout layout32;

// The partition table of a board kind: the default layout of the bus width
// (16: one chip, otherwise the pair) adjusted to the flash size that the chip
// driver reports, as flash_setup adjusts it. Nothing is probed, printed,
// mapped or attached: windows and chips are null.
flash_layout layout_for_flash(std::int32_t bus_width, std::uint32_t chip_size);

// Probes the board, chooses and adjusts the layout, maps the windows and
// attaches the driver; returns the pointer of window 0, or null.
flash_ptr flash_setup(std::int32_t chip_number);
// Releases the windows; returns 0.
std::int32_t flash_teardown();
flash_layout* get_layout();
// The attached chip, null while no window 0 is mapped.
chip_desc* get_chip();

// The bytes of flash that the attached chips hold inside the layout: the
// layout's flash_size, or the chips' size when they are smaller, or 0 when
// their size is unknown (an identifier the driver has no geometry for). No
// flash address at or above it is erased, programmed or dumped: windows
// above smaller chips alias their low addresses, the boot loader. Without a
// chip attached: the layout's flash_size.
std::uint32_t usable_flash_size();

// The chip the access layer works with; null when none is attached.
chip_desc* attached_chip();

// Power-on state: default layouts, nothing mapped or attached.
void layout_power_on();
