#include "access/layout.h"

#include "platform/console.h"
#include "platform/physmem.h"

#include <algorithm>

namespace {

// One 16-bit chip: boot loader, operating system, PSM and registry in 16 MB.
constexpr flash_layout default_layout16 = {
    .max_chips = 2,
    .bus_width = 16,
    .window_count = 1,
    .flash_size = 0x1000000,
    .boot_base = 0,
    .boot_size = 0x60000,
    .os_base = 0x60000,
    .os_size = 0x9A0000,
    .psm_base = 0xA00000,
    .psm_size = 0x580000,
    .reg_base = 0xF80000,
    .reg_size = 0x80000,
    .rsv_base = 0,
    .rsv_size = 0,
    .windows = {},
    .chips = {},
};

// A pair of 16-bit chips on the 32-bit bus: 32 MB, mapped as four windows.
constexpr flash_layout default_layout32 = {
    .max_chips = 2,
    .bus_width = 32,
    .window_count = 4,
    .flash_size = 0x2000000,
    .boot_base = 0,
    .boot_size = 0x80000,
    .os_base = 0x80000,
    .os_size = 0x1080000,
    .psm_base = 0x1100000,
    .psm_size = 0xE80000,
    .reg_base = 0x1F80000,
    .reg_size = 0x80000,
    .rsv_base = 0,
    .rsv_size = 0,
    .windows = {},
    .chips = {},
};

constexpr std::uint32_t size_32mb = 0x2000000;
constexpr std::uint32_t size_64mb = 0x4000000;

// The 64 MB pair keeps the boot loader and the operating system where they
// are and moves the PSM and the registry into the upper 32 MB.
constexpr std::uint32_t psm_base_64mb = 0x2000000;
constexpr std::uint32_t psm_size_64mb = 0x1F80000;
constexpr std::uint32_t reg_shift_64mb = 0x2000000;

struct layout_state {
    flash_layout* cur_layout = &layout32;
    std::int32_t chip_index = -1;
    chip_desc* cur_chip = nullptr;
    // Set once the windows were released; the flash is not set up again.
    bool torn_down = false;
};

layout_state state;

flash_ptr map_window(std::int32_t i) {
    const std::uint32_t phys = window_phys_base + static_cast<std::uint32_t>(i) * window_size;
    return static_cast<flash_ptr>(map_physical(phys, 0, window_size, false));
}

// A 32 MB chip on the 16-bit bus takes the PSM and registry placement and
// the window count of the pair; the operating system grows up to the PSM.
// True when the chip asks for it and the layout was changed.
bool adjust_for_32mb_16bit(flash_layout& layout, const flash_layout& pair,
                           std::uint32_t chip_size) {
    if (chip_size != size_32mb || layout.bus_width != 16) {
        return false;
    }
    layout.flash_size = chip_size;
    layout.max_chips = pair.max_chips;
    layout.window_count = pair.window_count;
    layout.psm_base = pair.psm_base;
    layout.psm_size = pair.psm_size;
    layout.os_size = layout.psm_base - layout.os_base;
    layout.reg_base = pair.reg_base;
    layout.reg_size = pair.reg_size;
    return true;
}

// 64 MB of flash: the PSM and the registry move into the upper 32 MB. True
// when the chip asks for it and the layout was changed.
bool adjust_for_64mb(flash_layout& layout, std::uint32_t chip_size) {
    if (chip_size != size_64mb) {
        return false;
    }
    layout.flash_size = size_64mb;
    layout.psm_base = psm_base_64mb;
    layout.psm_size = psm_size_64mb;
    layout.reg_base += reg_shift_64mb;
    return true;
}

// Chips smaller than the layout, or of a size the driver does not know: the
// run keeps the layout (the partition letters stay), and says once that the
// flash beyond the chips is not used.
void report_smaller_flash(const flash_layout& layout, std::uint32_t chip_size) {
    constexpr std::uint32_t mbyte = 0x100000;
    if (chip_size == 0) {
        print_msg(msg_progress, " Found Flash of unknown Size, no Flash access....\n\r");
    } else if (chip_size < layout.flash_size) {
        print_msg(msg_progress, " Found %uMByte Flash, the %uMByte Layout is used up to it....\n\r",
                  static_cast<unsigned>(chip_size / mbyte),
                  static_cast<unsigned>(layout.flash_size / mbyte));
    }
}

} // namespace

flash_layout layout16 = default_layout16;
flash_layout layout32 = default_layout32;

flash_layout layout_for_flash(std::int32_t bus_width, std::uint32_t chip_size) {
    flash_layout layout = bus_width == 16 ? default_layout16 : default_layout32;
    adjust_for_32mb_16bit(layout, default_layout32, chip_size);
    adjust_for_64mb(layout, chip_size);
    return layout;
}

flash_ptr flash_setup(std::int32_t chip_number) {
    if (state.chip_index != -1 || state.torn_down) {
        return nullptr;
    }
    if (get_bootwidth() == 16) {
        print_msg(msg_progress, "16Bit Bootwidth\n\r");
        state.cur_layout = &layout16;
    } else {
        print_msg(msg_progress, "32Bit Bootwidth\n\r");
        state.cur_layout = &layout32;
    }
    flash_layout& layout = *state.cur_layout;
    if (chip_number < 1 || chip_number > layout.max_chips) {
        return nullptr;
    }

    flash_ptr window0 = map_window(0);
    if (window0 == nullptr) {
        return nullptr;
    }
    state.chip_index = chip_number - 1;
    layout.windows[0] = window0;

    chip_desc* chip = layout.bus_width == 32 ? attach_flash32(window0) : attach_flash16(window0);
    layout.chips[state.chip_index] = chip;
    state.cur_chip = chip;

    if (adjust_for_32mb_16bit(layout, layout32, chip->chip_size)) {
        print_msg(msg_progress, " Found 32MByte Flash (16Bit)....\n\r");
    }
    for (std::int32_t i = 1; i < layout.window_count; ++i) {
        flash_ptr window = map_window(i);
        if (window == nullptr) {
            return nullptr;
        }
        layout.windows[i] = window;
    }
    if (adjust_for_64mb(layout, chip->chip_size)) {
        print_msg(msg_progress, " Found 64MByte Flash....\n\r");
    }
    report_smaller_flash(layout, chip->chip_size);
    return layout.windows[0];
}

std::int32_t flash_teardown() {
    flash_layout& layout = *state.cur_layout;
    for (std::int32_t i = 0; i < layout.window_count; ++i) {
        // At the end of the run a window that does not unmap holds nothing
        // that could still be lost; the others are released all the same.
        (void)unmap_physical(layout.windows[i], window_size);
        // The released range may be handed out again; keep no pointer into it.
        layout.windows[i] = nullptr;
    }
    state.cur_chip = nullptr;
    state.torn_down = true;
    return 0;
}

flash_layout* get_layout() {
    return state.cur_layout;
}

chip_desc* get_chip() {
    if (state.chip_index == -1) {
        return nullptr;
    }
    return state.cur_layout->chips[state.chip_index];
}

std::uint32_t usable_flash_size() {
    const flash_layout& layout = *state.cur_layout;
    if (state.cur_chip == nullptr) {
        return layout.flash_size;
    }
    return std::min(layout.flash_size, state.cur_chip->chip_size);
}

chip_desc* attached_chip() {
    return state.cur_chip;
}

void layout_power_on() {
    layout16 = default_layout16;
    layout32 = default_layout32;
    state = layout_state{};
}
