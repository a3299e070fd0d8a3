#include "access/access.h"

#include "access/layout.h"

#include <array>
#include <cstring>

namespace {

// Answer for a request that has no place in the mapped flash.
constexpr std::int32_t no_place = -1;

std::uint32_t window_of(std::uint32_t address) {
    return address / window_size;
}
std::uint32_t offset_of(std::uint32_t address) {
    return address % window_size;
}

} // namespace

std::int32_t flash_erase(std::uint32_t start, std::uint32_t end) {
    chip_desc* chip = attached_chip();
    if (chip == nullptr) {
        return flash_no_chip;
    }
    const flash_layout& layout = *get_layout();
    const std::uint32_t last = end - 1;
    if (end <= start || !range_mapped(start, end - start)) {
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
        !range_mapped(address, length)) {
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

std::int32_t flash_write_in_buffer(const void* buffer, std::uint32_t address, std::uint32_t length,
                                   bool over_erased) {
    set_buffer_short_runs(true);
    const std::int32_t result = over_erased ? flash_write_over_erased(buffer, address, length)
                                            : flash_write(buffer, address, length);
    set_buffer_short_runs(false);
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
                    static_cast<std::uint32_t>(w) * window_size + offset, fault.causes};
        }
    }
    return {false, false, 0, 0, {}};
}

bool range_in_flash(std::uint32_t address, std::uint64_t size) {
    return address + size <= usable_flash_size();
}

bool range_mapped(std::uint32_t address, std::uint64_t size) {
    if (size == 0) {
        return true;
    }
    const std::uint64_t last = address + (size - 1);
    if (last >= usable_flash_size()) {
        return false;
    }
    const flash_layout& layout = *get_layout();
    const auto count = static_cast<std::uint32_t>(layout.window_count);
    for (std::uint32_t w = window_of(address); w <= last / window_size; ++w) {
        if (w >= count || w >= max_windows || layout.windows[w] == nullptr) {
            return false;
        }
    }
    return true;
}

const std::uint8_t* flash_at(std::uint32_t address) {
    return get_layout()->windows[window_of(address)] + offset_of(address);
}

std::uint32_t window_piece_length(std::uint32_t address, std::uint32_t length) {
    const std::uint32_t room = window_size - offset_of(address);
    return length < room ? length : room;
}

namespace {

// Erased flash to compare with, a run at a time (memcmp runs at memory speed).
constexpr std::uint32_t erased_run = 4096;
constexpr std::array<std::uint8_t, erased_run> erased_bytes = [] {
    std::array<std::uint8_t, erased_run> bytes{};
    bytes.fill(erased_byte);
    return bytes;
}();

bool all_erased(const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; i += erased_run) {
        const std::uint32_t n = length - i < erased_run ? length - i : erased_run;
        if (std::memcmp(bytes + i, erased_bytes.data(), n) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool flash_reads(std::uint32_t address, const std::uint8_t* expected, std::uint32_t length) {
    while (length > 0) {
        const std::uint32_t n = window_piece_length(address, length);
        const bool same = expected == nullptr ? all_erased(flash_at(address), n)
                                              : std::memcmp(flash_at(address), expected, n) == 0;
        if (!same) {
            return false;
        }
        if (expected != nullptr) {
            expected += n;
        }
        address += n;
        length -= n;
    }
    return true;
}

bool first_flash_difference(std::uint32_t address, const std::uint8_t* expected,
                            std::uint32_t length, std::uint32_t& at, std::uint8_t& wanted,
                            std::uint8_t& found) {
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t want = expected != nullptr ? expected[i] : erased_byte;
        const std::uint8_t have = *flash_at(address + i);
        if (have != want) {
            at = address + i;
            wanted = want;
            found = have;
            return true;
        }
    }
    return false;
}
