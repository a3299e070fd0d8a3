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
std::uint16_t bus_read16(const std::uint8_t* addr);
std::uint32_t bus_read32(const std::uint8_t* addr);
void bus_write16(std::uint8_t* addr, std::uint16_t value);
void bus_write32(std::uint8_t* addr, std::uint32_t value);

#endif
