#include "tests/sim/rig.h"

#include "sim/bus_router.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

namespace simtest {

sim::chip_config uniform_chip() {
    sim::chip_config c;
    c.device_code = 0x0018;
    c.buffer_code = 5;
    c.chip_size = 512 * kb;
    c.block_size = 128 * kb;
    c.locks = sim::lock_model::persistent;
    return c;
}

sim::chip_config boot_chip() {
    sim::chip_config c;
    c.device_code = 0x881B;
    c.buffer_code = 6;
    c.chip_size = 512 * kb;
    c.block_size = 128 * kb;
    c.boot_blocks = 4;
    c.boot_block_size = 32 * kb;
    c.locks = sim::lock_model::power_on_locked;
    return c;
}

namespace {

constexpr std::size_t alignment = std::size_t{256} * kb;

// Where a chip's unit lies in the storage: a pair interleaves its chips unit
// by unit, as the 32-bit bus sees them.
std::size_t storage_offset(int chips, int chip, std::uint32_t chip_offset) {
    if (chips != 2) {
        return chip_offset;
    }
    return (std::size_t{chip_offset} * 2) + (static_cast<std::size_t>(chip) * 2);
}

// Bytes of a chip, from its geometry or its device code's.
std::uint32_t chip_bytes(const sim::chip_config& config) {
    sim::chip_config c = config;
    if (c.chip_size == 0) {
        (void)sim::chip_defaults(c.device_code, c); // an unknown code keeps size 0
    }
    return c.chip_size;
}

} // namespace

aligned_storage::aligned_storage(std::uint32_t size)
    : mapping_size_(std::size_t{size} + alignment), size_(size) {
    void* m =
        mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    mapping_ = static_cast<std::uint8_t*>(m);
    const auto at = reinterpret_cast<std::uintptr_t>(mapping_);
    data_ = mapping_ + ((alignment - at % alignment) % alignment);
    std::memset(data_, 0xFF, size_);
}

aligned_storage::~aligned_storage() {
    munmap(mapping_, mapping_size_);
}

rig::rig(int chips, const sim::chip_config& low, const sim::chip_config& high)
    : chips_(chips),
      storage_(static_cast<std::uint32_t>(chips) *
               std::min(chip_bytes(low), chips == 2 ? chip_bytes(high) : chip_bytes(low))),
      bank_(std::make_unique<sim::flash_bank>(storage_.data(), chips, low, high)) {
    sim::bus_bind_region(storage_.data(), bank_->flash_size(), bank_.get(), 0);
}

rig::~rig() {
    sim::bus_unbind_all();
}

std::uint32_t rig::read(std::uint32_t offset) const {
    return chips_ == 2 ? r32(offset) : r16(offset);
}

void rig::write(std::uint32_t offset, std::uint32_t value) {
    if (chips_ == 2) {
        w32(offset, value);
    } else {
        w16(offset, static_cast<std::uint16_t>(value));
    }
}

void rig::command(std::uint32_t offset, std::uint8_t code) {
    const std::uint32_t unit = 0xFF00u | code;
    write(offset, chips_ == 2 ? (unit << 16 | unit) : unit);
}

std::uint32_t rig::status() {
    command(0, 0x70);
    const std::uint32_t value = read(0);
    command(0, 0xFF);
    return value;
}

std::uint16_t rig::stored(int chip, std::uint32_t chip_offset) const {
    const std::size_t at = storage_offset(chips_, chip, chip_offset);
    std::uint16_t value;
    std::memcpy(&value, storage_.data() + at, sizeof value);
    return value;
}

void rig::store(int chip, std::uint32_t chip_offset, std::uint16_t value) {
    const std::size_t at = storage_offset(chips_, chip, chip_offset);
    std::memcpy(storage_.data() + at, &value, sizeof value);
}

void rig::program(std::uint32_t offset, std::uint32_t value) {
    command(offset, 0x40);
    write(offset, value);
}

void rig::erase(std::uint32_t offset) {
    command(offset, 0x20);
    command(offset, 0xD0);
}

void rig::unlock(std::uint32_t offset) {
    command(offset, 0x60);
    command(offset, 0xD0);
}

void rig::lock(std::uint32_t offset) {
    command(offset, 0x60);
    command(offset, 0x01);
}

void rig::buffer(std::uint32_t request, std::uint32_t data, const std::vector<std::uint32_t>& units,
                 std::uint8_t confirm_code) {
    const std::uint32_t unit_bytes = chips_ == 2 ? 4 : 2;
    command(request, 0xE8);
    const auto count = static_cast<std::uint32_t>(units.size() - 1);
    write(request, chips_ == 2 ? (count << 16 | count) : count);
    for (std::size_t i = 0; i < units.size(); ++i) {
        write(data + static_cast<std::uint32_t>(i) * unit_bytes, units[i]);
    }
    command(request, confirm_code);
}

} // namespace simtest
