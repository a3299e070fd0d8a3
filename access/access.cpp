#include "access/access.h"

#include "access/layout.h"

namespace {

// Answer for a request that has no place in the mapped flash.
constexpr std::int32_t no_place = -1;

std::uint32_t window_of(std::uint32_t address) {
    return address / window_size;
}
std::uint32_t offset_of(std::uint32_t address) {
    return address % window_size;
}

// Whether the flash from first to last (inclusive) lies within the flash the
// chips hold and in windows that are mapped. Windows above a smaller chip
// alias its low addresses, so an address beyond it would land on the boot
// loader.
bool in_mapped_flash(const flash_layout& layout, std::uint32_t first, std::uint32_t last) {
    if (last < first || last >= usable_flash_size()) {
        return false;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(layout.window_count);
    for (std::uint32_t w = window_of(first); w <= window_of(last); ++w) {
        if (w >= count || layout.windows[w] == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

std::int32_t flash_erase(std::uint32_t start, std::uint32_t end) {
    chip_desc* chip = attached_chip();
    if (chip == nullptr) {
        return flash_no_chip;
    }
    const flash_layout& layout = *get_layout();
    const std::uint32_t last = end - 1;
    if (end <= start || !in_mapped_flash(layout, start, last)) {
        return no_place;
    }
    const std::uint32_t fw = window_of(start);
    const std::uint32_t lw = window_of(last);
    flash_ptr const* windows = layout.windows;
    // Every end pointer lies one past the piece's last byte: the driver
    // rounds it up, so the block that holds the last byte is erased too, also
    // when that byte is the block's first.
    const flash_ptr last_end = windows[lw] + offset_of(last) + 1;
    if (fw == lw) {
        return chip->ops.erase_range(windows[fw] + offset_of(start), last_end);
    }
    // One piece per window, so that the driver never walks from one window's
    // mapping into the next. A piece that fails makes the whole range fail.
    std::int32_t failed = 0;
    const auto erase_piece = [&](flash_ptr from, flash_ptr to) {
        const std::int32_t result = chip->ops.erase_range(from, to);
        if (result < 0 && failed == 0) {
            failed = result;
        }
        return result;
    };
    erase_piece(windows[fw] + offset_of(start), windows[fw] + window_size);
    for (std::uint32_t i = fw + 1; i < lw; ++i) {
        erase_piece(windows[i], windows[i] + window_size);
    }
    const std::int32_t result = erase_piece(windows[lw], last_end);
    return failed < 0 ? failed : result;
}

// The block that holds address: the boot blocks at one end of the chip are
// smaller than the main blocks.
std::uint32_t flash_block_size_at(std::uint32_t address) {
    const chip_desc* chip = attached_chip();
    if (chip == nullptr) {
        return 0;
    }
    return chip->bootblk_count == 0 ? chip->sector_size : boot_block_lookup(*chip, address);
}

std::int32_t flash_write(const void* buffer, std::uint32_t address, std::uint32_t length) {
    chip_desc* chip = attached_chip();
    if (chip == nullptr) {
        return flash_no_chip;
    }
    const flash_layout& layout = *get_layout();
    const std::uint64_t end = std::uint64_t{address} + length;
    // The whole run goes to the window of its first byte, so it must end there.
    if (length == 0 || end > (std::uint64_t{window_of(address)} + 1) * window_size ||
        !in_mapped_flash(layout, address, address + (length - 1))) {
        return no_place;
    }
    return chip->ops.write_buffer(buffer, layout.windows[window_of(address)] + offset_of(address),
                                  length);
}

std::int32_t flash_write_over_erased(const void* buffer, std::uint32_t address,
                                     std::uint32_t length) {
    set_skip_erased_data(true);
    const std::int32_t result = flash_write(buffer, address, length);
    set_skip_erased_data(false);
    return result;
}

std::int32_t flash_sectorsize() {
    const chip_desc* chip = attached_chip();
    if (chip == nullptr) {
        return flash_no_chip;
    }
    return static_cast<std::int32_t>(chip->sector_size);
}

void flash_clear_failure() {
    clear_flash_fault();
}

flash_failure flash_last_failure() {
    const flash_fault& fault = last_flash_fault();
    const flash_layout& layout = *get_layout();
    const auto at = reinterpret_cast<std::uintptr_t>(fault.address);
    for (int w = 0; fault.noted && w < max_windows; ++w) {
        const auto window = reinterpret_cast<std::uintptr_t>(layout.windows[w]);
        if (window != 0 && at >= window && at - window < window_size) {
            const auto offset = static_cast<std::uint32_t>(at - window);
            return {true, fault.unsupported, fault.status,
                    static_cast<std::uint32_t>(w) * window_size + offset};
        }
    }
    return {false, false, 0, 0};
}
