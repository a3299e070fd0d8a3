// A simulated flash bound to the bus as a board binds it, driven through the
// bus accessors exactly as a driver drives it.
#pragma once

#include "flashdrv/bus.h"
#include "sim/flash_bank.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace simtest {

inline constexpr std::uint32_t kb = 1024;

// The block-erase commands of the drivers, in order; the status command
// follows the confirm at once.
inline constexpr std::uint8_t erase_sequence[] = {0xFF, 0x50, 0x20, 0xD0, 0x70};

// A small chip for the model's rules: uniform 128 KB blocks (four of them), a
// 32-byte buffer and lock bits that survive power cycles.
sim::chip_config uniform_chip();
// A small bottom-boot chip: four 32 KB parameter blocks, then three 128 KB
// blocks, a 64-byte buffer, locked at power-on.
sim::chip_config boot_chip();

// Memory aligned to 256 KB, filled with 0xFF.
class aligned_storage {
  public:
    explicit aligned_storage(std::uint32_t size);
    ~aligned_storage();
    aligned_storage(const aligned_storage&) = delete;
    aligned_storage& operator=(const aligned_storage&) = delete;
    std::uint8_t* data() const { return data_; }
    std::uint32_t size() const { return size_; }

  private:
    std::uint8_t* mapping_;
    std::size_t mapping_size_;
    std::uint8_t* data_;
    std::uint32_t size_;
};

// A bank over aligned storage, its window bound to the bus at the storage.
class rig {
  public:
    explicit rig(const sim::chip_config& low) : rig(1, low, low) {}
    rig(int chips, const sim::chip_config& low, const sim::chip_config& high);
    ~rig();
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    sim::flash_bank& bank() { return *bank_; }
    std::uint8_t* window() const { return storage_.data(); }

    std::uint16_t r16(std::uint32_t offset) const { return bus_read16(window() + offset); }
    std::uint32_t r32(std::uint32_t offset) const { return bus_read32(window() + offset); }
    void w16(std::uint32_t offset, std::uint16_t value) { bus_write16(window() + offset, value); }
    void w32(std::uint32_t offset, std::uint32_t value) { bus_write32(window() + offset, value); }
    // One bus unit (16 bits for one chip, 32 for a pair).
    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value);
    // A command doubled into both chips on a pair.
    void command(std::uint32_t offset, std::uint8_t code);
    // Status through 0x70 and back to read array.
    std::uint32_t status();

    // The stored 16-bit unit of a chip at a chip byte offset, straight from
    // the storage.
    std::uint16_t stored(int chip, std::uint32_t chip_offset) const;
    void store(int chip, std::uint32_t chip_offset, std::uint16_t value);

    // Sequences as the drivers send them, at a flash address.
    void program(std::uint32_t offset, std::uint32_t value);
    void erase(std::uint32_t offset);
    void unlock(std::uint32_t offset);
    void lock(std::uint32_t offset);
    // Write to buffer: request at `request`, count, the units at `data`,
    // confirm `confirm_code` at `request`.
    void buffer(std::uint32_t request, std::uint32_t data, const std::vector<std::uint32_t>& units,
                std::uint8_t confirm_code = 0xD0);

  private:
    int chips_;
    aligned_storage storage_;
    std::unique_ptr<sim::flash_bank> bank_;
};

} // namespace simtest
