// The simulated flash of a board: one 16-bit NOR chip on a 16-bit bus, or two
// on a 32-bit bus (the low chip on bits 0-15, the high chip on bits 16-31),
// over the bytes of flash.bin in flash-address order.
//
// Bus widths: on a pair a 32-bit access reaches both chips at once and a
// 16-bit access reaches the one chip that bit 1 of the offset selects (clear:
// low chip). On a single chip a 32-bit access is two 16-bit accesses, the low
// half at the offset first, then the high half at offset + 2.
//
// Storage: on a pair chip k (0 low, 1 high) holds bytes 4 * i + 2 * k and the
// next of unit i; a single chip holds unit i at bytes 2 * i. The contents live
// only there, so every program and erase lands in the storage at once.
#pragma once

#include "sim/bus_router.h"
#include "sim/chip_config.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// Fills geometry, buffer code and lock model of a known device code from its
// row of the parts table (sim/parts.h); false for an unknown code (the fields
// are left alone).
[[nodiscard]] bool chip_defaults(std::uint16_t device_code, chip_config& config);

// One bus access, for the optional trace.
struct bus_access {
    std::uint32_t offset; // flash address
    std::uint8_t width;   // 16 or 32
    bool write;
    std::uint32_t value;
};

// A digest of the accesses that reach the model, in program order: each
// access (offset, width, direction, and the value written or the answer read)
// folds into value, and count counts them. Unlike the trace it leaves the
// reads in read-array mode plain loads, so it sees the bus path the untraced
// runs take.
struct access_digest {
    std::uint64_t value = 0xCBF29CE484222325; // FNV-1a offset basis
    std::uint64_t count = 0;
    void add(const bus_access& access);
};

class nor_chip;

class flash_bank final : public bus_device {
  public:
    // storage: flash.bin mapped shared (chips × chip_size bytes); chips: 1 or 2.
    // A configuration without geometry (chip_size 0) takes it from
    // chip_defaults; the chips of a pair use the smaller chip_size of the two.
    // Throws std::invalid_argument for a geometry that does not fit together.
    flash_bank(std::uint8_t* storage, int chips, const chip_config& low, const chip_config& high);
    ~flash_bank() override;
    flash_bank(const flash_bank&) = delete;
    flash_bank& operator=(const flash_bank&) = delete;

    std::uint32_t flash_size() const;
    int bus_width() const; // 16 or 32
    int chips() const;

    // bus_device: offsets are flash addresses below flash_size().
    std::uint32_t bus_read(std::uint32_t offset, int width) override;
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override;
    // The bus's fast window reads and writes here: the same as bus_read and
    // bus_write, with shortcuts for the commonest accesses (status polls, the
    // data of a buffered program). The routed path keeps bus_read and
    // bus_write, the reference they are tested against.
    std::uint32_t window_read(std::uint32_t offset, int width);
    void window_write(std::uint32_t offset, int width, std::uint32_t value);
    // True while every chip is in read-array mode and no trace is set (with a
    // trace every read goes through the model so that it is recorded).
    bool plain_reads() const override;
    // The same as plain_reads(), kept as the bank's state changes: the bus's
    // fast window reads it before each load (stable while the bank lives).
    const bool* plain_flag() const;
    bool traced() const;

    // Read-array mode and cleared status in every chip; lock bits by model.
    void power_on();

    // For storage that is a shared mapping of flash.bin: the chips give the
    // mapping's pages back behind their erases (sim/storage_pages.h), so that
    // the pages the windows read count once in the resident set.
    void give_back_pages();

    // Persistent lock bits: one byte per block of each chip (every parameter
    // block is a block of its own), the low chip's blocks first.
    std::vector<std::uint8_t> lock_bits() const;
    void set_lock_bits(const std::vector<std::uint8_t>& bits);
    // Number of blocks of a chip, and the index in lock_bits() of the block
    // that holds a chip byte offset.
    std::uint32_t block_count(int chip) const;
    std::uint32_t lock_index(int chip, std::uint32_t chip_offset) const;

    // The power fails after the `after`-th access that reaches the model from
    // now on (sim/power_cut.h), seeded by `seed`; 0: never. While armed every
    // access takes the routed path, so that each is counted alone.
    void arm_power_cut(std::uint64_t after, std::uint32_t seed);
    // The accesses counted since the cut was armed.
    std::uint64_t power_cut_accesses() const;

    // Optional trace of every bus access (null: off). A traced bank leaves
    // the bus's fast window and takes the routed path.
    void set_trace(std::vector<bus_access>* trace);
    // Optional digest of every access that reaches the model (null: off).
    void set_digest(access_digest* digest);

    // Operations carried out since construction or reset_counters(), for the
    // whole bank or for one chip.
    op_counters counters() const;
    op_counters chip_counters(int chip) const;
    void reset_counters();

    // The configuration a chip runs with (geometry filled in).
    const chip_config& config(int chip) const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace sim
