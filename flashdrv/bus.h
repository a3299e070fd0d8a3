// Bus accessors: the only way the utility touches flash and processor registers.
//
// Each call is exactly one load or store of the bus width, in program order.
// In a target build it is a single volatile access. In the host build the
// accessor first asks the simulated board whether the address lies in a bound
// device region (a flash window, the reset register page); if so the device
// model executes the access, otherwise it is a plain volatile access.
#pragma once

#include <cstdint>

// A pointer into mapped flash or a mapped register page.
using flash_ptr = std::uint8_t*;

#if defined(ROMWARDEN_BARE_METAL)

inline std::uint16_t bus_read16(const std::uint8_t* addr) {
    return *reinterpret_cast<const volatile std::uint16_t*>(addr);
}
inline std::uint32_t bus_read32(const std::uint8_t* addr) {
    return *reinterpret_cast<const volatile std::uint32_t*>(addr);
}
inline void bus_write16(std::uint8_t* addr, std::uint16_t value) {
    *reinterpret_cast<volatile std::uint16_t*>(addr) = value;
}
inline void bus_write32(std::uint8_t* addr, std::uint32_t value) {
    *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
}

#else

// Host forms, implemented beside the simulated board (sim/bus_host.cpp).
//
// One bound flash region is the fast window, tested first with a subtract and
// a compare: while the flash reads as memory (read-array mode, no trace) a
// read there is a plain load, anything else a direct call into the flash
// model. Every other address takes the routed path: the table of device
// regions, or a plain access outside them.
struct bus_window {
    std::uintptr_t begin = 0;
    std::uintptr_t size = 0; // 0: no fast window
    std::uint32_t device_offset = 0;
    const bool* plain_reads = nullptr; // the flash's own flag
};
extern bus_window bus_fast_window;

std::uint32_t bus_window_read(std::uint32_t offset, int width);
void bus_window_write(std::uint32_t offset, int width, std::uint32_t value);
std::uint16_t bus_routed_read16(const std::uint8_t* addr);
std::uint32_t bus_routed_read32(const std::uint8_t* addr);
void bus_routed_write16(std::uint8_t* addr, std::uint16_t value);
void bus_routed_write32(std::uint8_t* addr, std::uint32_t value);

// The offset of addr in the fast window; the window's size or more outside it.
inline std::uintptr_t bus_window_offset(const std::uint8_t* addr) {
    return reinterpret_cast<std::uintptr_t>(addr) - bus_fast_window.begin;
}

inline std::uint16_t bus_read16(const std::uint8_t* addr) {
    const std::uintptr_t at = bus_window_offset(addr);
    if (at < bus_fast_window.size) {
        if (*bus_fast_window.plain_reads) {
            return *reinterpret_cast<const volatile std::uint16_t*>(addr);
        }
        return static_cast<std::uint16_t>(
            bus_window_read(bus_fast_window.device_offset + static_cast<std::uint32_t>(at), 16));
    }
    return bus_routed_read16(addr);
}
inline std::uint32_t bus_read32(const std::uint8_t* addr) {
    const std::uintptr_t at = bus_window_offset(addr);
    if (at < bus_fast_window.size) {
        if (*bus_fast_window.plain_reads) {
            return *reinterpret_cast<const volatile std::uint32_t*>(addr);
        }
        return bus_window_read(bus_fast_window.device_offset + static_cast<std::uint32_t>(at), 32);
    }
    return bus_routed_read32(addr);
}
inline void bus_write16(std::uint8_t* addr, std::uint16_t value) {
    const std::uintptr_t at = bus_window_offset(addr);
    if (at < bus_fast_window.size) {
        bus_window_write(bus_fast_window.device_offset + static_cast<std::uint32_t>(at), 16, value);
        return;
    }
    bus_routed_write16(addr, value);
}
inline void bus_write32(std::uint8_t* addr, std::uint32_t value) {
    const std::uintptr_t at = bus_window_offset(addr);
    if (at < bus_fast_window.size) {
        bus_window_write(bus_fast_window.device_offset + static_cast<std::uint32_t>(at), 32, value);
        return;
    }
    bus_routed_write32(addr, value);
}

#endif
