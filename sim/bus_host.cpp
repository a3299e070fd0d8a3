// Host forms of the bus accessors: an access inside a bound device region goes
// to the device model (reads straight to memory while the device says a plain
// load answers the same), anything else is a plain volatile access.
//
// The region table is fixed and small; a lookup scans it after trying the
// region of the previous hit, and takes no lock and allocates nothing. A hit
// on an untraced flash bank makes its region the fast window, which the
// inline accessors of flashdrv/bus.h test before they come here.
#include "flashdrv/bus.h"
#include "sim/bus_router.h"
#include "sim/flash_bank.h"

#include <cstddef>
#include <stdexcept>

namespace {

struct region {
    std::uintptr_t begin = 0;
    std::uintptr_t size = 0; // bytes; 0 in an empty entry
    sim::bus_device* device = nullptr;
    std::uint32_t device_offset = 0;
    sim::flash_bank* bank = nullptr; // the device, where it is a flash bank
};

// A flash smaller than a window repeats through it, as the chip select
// decodes only the low address lines, and each repeat is a region of its own:
// the smallest board (a 64 KB chip) fills its four 16 MB windows with 1,024
// of them, beside the registers.
constexpr int max_regions = 4 * (16 << 20) / 0x10000 + 64;
// Entries from region_count on are empty, so that no address lies in them.
region regions[max_regions];
int region_count = 0;
// The region of the previous hit; an empty entry matches no address, so the
// pointer needs no check of its own.
const region* last_hit = &regions[0];

bool fast_path = true;
// The bank behind the fast window, while there is one.
sim::flash_bank* window_bank = nullptr;

void clear_window() {
    bus_fast_window = {};
    window_bank = nullptr;
}

// The routed path found r: an untraced bank's region becomes the fast window.
void offer_window(const region& r) {
    if (fast_path && r.bank != nullptr && !r.bank->traced()) {
        bus_fast_window = {r.begin, r.size, r.device_offset, r.bank->plain_flag()};
        window_bank = r.bank;
    }
}

[[gnu::always_inline]] inline bool holds(const region& r, std::uintptr_t at) {
    return at - r.begin < r.size;
}

[[gnu::always_inline]] inline const region* find(const std::uint8_t* addr) {
    const auto at = reinterpret_cast<std::uintptr_t>(addr);
    if (holds(*last_hit, at)) {
        return last_hit;
    }
    for (int i = 0; i < region_count; ++i) {
        if (holds(regions[i], at)) {
            last_hit = &regions[i];
            return last_hit;
        }
    }
    return nullptr;
}

std::uint32_t offset_in(const region& r, const std::uint8_t* addr) {
    return r.device_offset +
           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(addr) - r.begin);
}

} // namespace

bus_window bus_fast_window;

// The bank is final: these are direct calls.
std::uint32_t bus_window_read(std::uint32_t offset, int width) {
    return window_bank->window_read(offset, width);
}

void bus_window_write(std::uint32_t offset, int width, std::uint32_t value) {
    window_bank->window_write(offset, width, value);
}

std::uint16_t bus_routed_read16(const std::uint8_t* addr) {
    const region* r = find(addr);
    if (r == nullptr) {
        return *reinterpret_cast<const volatile std::uint16_t*>(addr);
    }
    offer_window(*r);
    if (r->device->plain_reads()) {
        return *reinterpret_cast<const volatile std::uint16_t*>(addr);
    }
    return static_cast<std::uint16_t>(r->device->bus_read(offset_in(*r, addr), 16));
}

std::uint32_t bus_routed_read32(const std::uint8_t* addr) {
    const region* r = find(addr);
    if (r == nullptr) {
        return *reinterpret_cast<const volatile std::uint32_t*>(addr);
    }
    offer_window(*r);
    if (r->device->plain_reads()) {
        return *reinterpret_cast<const volatile std::uint32_t*>(addr);
    }
    return r->device->bus_read(offset_in(*r, addr), 32);
}

void bus_routed_write16(std::uint8_t* addr, std::uint16_t value) {
    const region* r = find(addr);
    if (r == nullptr) {
        *reinterpret_cast<volatile std::uint16_t*>(addr) = value;
        return;
    }
    offer_window(*r);
    r->device->bus_write(offset_in(*r, addr), 16, value);
}

void bus_routed_write32(std::uint8_t* addr, std::uint32_t value) {
    const region* r = find(addr);
    if (r == nullptr) {
        *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
        return;
    }
    offer_window(*r);
    r->device->bus_write(offset_in(*r, addr), 32, value);
}

namespace sim {

void bus_bind_region(std::uint8_t* base, std::uint32_t size, bus_device* device,
                     std::uint32_t device_offset) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    const region added{begin, size, device, device_offset};
    for (int i = 0; i < region_count; ++i) {
        const region& r = regions[i];
        if (added.begin < r.begin + r.size && r.begin < added.begin + added.size) {
            throw std::invalid_argument("bus regions overlap");
        }
    }
    if (region_count == max_regions) {
        throw std::length_error("too many bus regions");
    }
    regions[region_count++] = added;
}

void bus_bind_region(std::uint8_t* base, std::uint32_t size, flash_bank* bank,
                     std::uint32_t device_offset) {
    bus_bind_region(base, size, static_cast<bus_device*>(bank), device_offset);
    regions[region_count - 1].bank = bank;
}

void bus_set_fast_path(bool on) {
    fast_path = on;
    if (!on) {
        clear_window();
    }
}

void bus_drop_fast_window(const flash_bank* bank) {
    if (bank == window_bank) {
        clear_window();
    }
}

bool bus_fast_window_bound() {
    return bus_fast_window.size != 0;
}

void bus_unbind_region(std::uint8_t* base) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    for (int i = 0; i < region_count; ++i) {
        if (regions[i].begin == begin) {
            if (bus_fast_window.begin == begin) {
                clear_window();
            }
            regions[i] = regions[--region_count];
            regions[region_count] = {};
            last_hit = &regions[0];
            return;
        }
    }
}

void bus_unbind_all() {
    for (region& r : regions) {
        r = {};
    }
    region_count = 0;
    last_hit = &regions[0];
    clear_window();
}

} // namespace sim
