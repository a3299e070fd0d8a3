// Host forms of the bus accessors: an access inside a bound device region goes
// to the device model (reads straight to memory while the device says a plain
// load answers the same), anything else is a plain volatile access.
//
// The region table is fixed and small; a lookup scans it after trying the
// region of the previous hit, and takes no lock and allocates nothing.
#include "flashdrv/bus.h"
#include "sim/bus_router.h"

#include <cstddef>
#include <stdexcept>

namespace {

struct region {
    std::uintptr_t begin = 0;
    std::uintptr_t size = 0; // bytes; 0 in an empty entry
    sim::bus_device* device = nullptr;
    std::uint32_t device_offset = 0;
};

constexpr int max_regions = 64;
// Entries from region_count on are empty, so that no address lies in them.
region regions[max_regions];
int region_count = 0;
// The region of the previous hit; an empty entry matches no address, so the
// pointer needs no check of its own.
const region* last_hit = &regions[0];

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

std::uint16_t bus_read16(const std::uint8_t* addr) {
    const region* r = find(addr);
    if (r == nullptr || r->device->plain_reads()) {
        return *reinterpret_cast<const volatile std::uint16_t*>(addr);
    }
    return static_cast<std::uint16_t>(r->device->bus_read(offset_in(*r, addr), 16));
}

std::uint32_t bus_read32(const std::uint8_t* addr) {
    const region* r = find(addr);
    if (r == nullptr || r->device->plain_reads()) {
        return *reinterpret_cast<const volatile std::uint32_t*>(addr);
    }
    return r->device->bus_read(offset_in(*r, addr), 32);
}

void bus_write16(std::uint8_t* addr, std::uint16_t value) {
    const region* r = find(addr);
    if (r == nullptr) {
        *reinterpret_cast<volatile std::uint16_t*>(addr) = value;
        return;
    }
    r->device->bus_write(offset_in(*r, addr), 16, value);
}

void bus_write32(std::uint8_t* addr, std::uint32_t value) {
    const region* r = find(addr);
    if (r == nullptr) {
        *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
        return;
    }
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

void bus_unbind_region(std::uint8_t* base) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    for (int i = 0; i < region_count; ++i) {
        if (regions[i].begin == begin) {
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
}

} // namespace sim
