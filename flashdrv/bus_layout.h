// The two layouts of the bus that the command steps are written over: how
// wide a bus unit is, how one value reaches every chip at once, and which
// part of a unit each chip drives.
#pragma once

#include "flashdrv/bus.h"

#include <cstdint>

namespace flashdrv {

// One chip on a 16-bit bus.
struct single_chip_bus {
    using unit = std::uint16_t;
    static constexpr std::uint32_t unit_bytes = 2;
    static constexpr std::uint32_t chips = 1;
    static constexpr unit every_chip(std::uint32_t value) { return static_cast<unit>(value); }
    static constexpr std::uint16_t of_chip(unit value, std::uint32_t /*chip*/) { return value; }
    static unit read(const std::uint8_t* at) { return bus_read16(at); }
    static void write(std::uint8_t* at, unit value) { bus_write16(at, value); }
};

// Two chips side by side on a 32-bit bus: the low chip on bits 0-15, the high
// chip on bits 16-31.
struct chip_pair_bus {
    using unit = std::uint32_t;
    static constexpr std::uint32_t unit_bytes = 4;
    static constexpr std::uint32_t chips = 2;
    static constexpr unit every_chip(std::uint32_t value) { return value << 16 | value; }
    // The half of a unit that chip 0 (low) or 1 (high) drives.
    static constexpr std::uint16_t of_chip(unit value, std::uint32_t chip) {
        return static_cast<std::uint16_t>(value >> (16 * chip));
    }
    static unit read(const std::uint8_t* at) { return bus_read32(at); }
    static void write(std::uint8_t* at, unit value) { bus_write32(at, value); }
};

} // namespace flashdrv
