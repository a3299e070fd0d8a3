// The simulated flash of a board: one 16-bit NOR chip on a 16-bit bus, or two
// on a 32-bit bus (the low chip on bits 0-15, the high chip on bits 16-31),
// over the bytes of flash.bin in flash-address order.
#pragma once

#include "sim/bus_router.h"

#include <cstdint>
#include <vector>

namespace sim {

enum class lock_model { none, persistent, power_on_locked };

struct chip_config {
    std::uint16_t manufacturer_code = 0x0089;
    std::uint16_t device_code = 0x0018;
    std::uint8_t buffer_code = 5; // low nibble of identifier unit 0x2A
    std::uint32_t chip_size = 0;  // bytes of this chip
    std::uint32_t block_size = 0; // main block, bytes of this chip
    std::uint32_t boot_blocks = 0;
    std::uint32_t boot_block_size = 0;
    lock_model locks = lock_model::none;
    // Faults.
    bool never_ready = false;
    std::vector<std::uint32_t> erase_fails;   // chip byte offsets; their blocks refuse to erase
    std::vector<std::uint32_t> program_fails; // chip byte offsets; their blocks refuse to program
    std::uint32_t busy_polls = 0;
};

// Fills geometry, buffer code and lock model of a known device code from its
// datasheet; false for an unknown code (the fields are left alone).
bool chip_defaults(std::uint16_t device_code, chip_config& config);

// One bus access, for the optional trace.
struct bus_access {
    std::uint32_t offset; // flash address
    std::uint8_t width;   // 16 or 32
    bool write;
    std::uint32_t value;
};

class flash_bank final : public bus_device {
  public:
    // storage: flash.bin mapped shared (chips × chip_size bytes); chips: 1 or 2.
    flash_bank(std::uint8_t* storage, int chips, const chip_config& low, const chip_config& high);
    ~flash_bank() override;
    flash_bank(const flash_bank&) = delete;
    flash_bank& operator=(const flash_bank&) = delete;

    std::uint32_t flash_size() const;
    int bus_width() const; // 16 or 32

    // bus_device: offsets are flash addresses below flash_size().
    std::uint32_t bus_read(std::uint32_t offset, int width) override;
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override;
    bool plain_reads() const override;

    // Read-array mode and cleared status in every chip; lock bits by model.
    void power_on();

    // Persistent lock bits: one byte per main block of each chip, the low
    // chip's blocks first.
    std::vector<std::uint8_t> lock_bits() const;
    void set_lock_bits(const std::vector<std::uint8_t>& bits);

    // Optional trace of every bus access (null: off).
    void set_trace(std::vector<bus_access>* trace);

  private:
    struct impl;
    impl* impl_;
};

} // namespace sim
