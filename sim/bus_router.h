// Routing of the host bus accessors (flashdrv/bus.h) to simulated devices.
//
// A bound device region is a range of the process's address space behind
// which a device model sits (a flash window, the reset register page). The
// host accessors look the address up here; outside every region they are
// plain volatile accesses.
#pragma once

#include <cstdint>

namespace sim {

class bus_device {
  public:
    virtual ~bus_device() = default;
    // offset: byte offset within the device; width: 16 or 32.
    virtual std::uint32_t bus_read(std::uint32_t offset, int width) = 0;
    virtual void bus_write(std::uint32_t offset, int width, std::uint32_t value) = 0;
    // True while a plain load from the region's memory gives what the device
    // would answer (flash in read-array mode), so reads can bypass the model.
    virtual bool plain_reads() const = 0;
};

// Binds [base, base + size) to device; offsets passed to the device start at
// device_offset for base. Regions do not overlap.
void bus_bind_region(std::uint8_t* base, std::uint32_t size, bus_device* device,
                     std::uint32_t device_offset);
// Unbinds the region that starts at base (no effect if none does).
void bus_unbind_region(std::uint8_t* base);
// Unbinds every region.
void bus_unbind_all();

} // namespace sim
