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

class flash_bank;

// Binds [base, base + size) to device; offsets passed to the device start at
// device_offset for base. Regions do not overlap.
void bus_bind_region(std::uint8_t* base, std::uint32_t size, bus_device* device,
                     std::uint32_t device_offset);
// The same for a flash bank, whose region may become the bus's fast window:
// the region of the last routed access to an untraced bank, which the host
// accessors test first (flashdrv/bus.h). Each access takes the same way into
// the model as through the region table, without the lookup and the
// virtual calls.
void bus_bind_region(std::uint8_t* base, std::uint32_t size, flash_bank* bank,
                     std::uint32_t device_offset);
// Whether flash banks may take the fast window (on at start); off, every
// access takes the routed path. For tests that compare the two.
void bus_set_fast_path(bool on);
// Empties the fast window if it belongs to bank.
void bus_drop_fast_window(const flash_bank* bank);
// Whether the fast window holds a region now.
bool bus_fast_window_bound();
// Unbinds the region that starts at base (no effect if none does).
void bus_unbind_region(std::uint8_t* base);
// Unbinds every region.
void bus_unbind_all();

} // namespace sim
