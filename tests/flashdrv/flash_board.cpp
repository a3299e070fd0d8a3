#include "tests/flashdrv/flash_board.h"

#include "platform/console.h"
#include "sim/bus_router.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace flashdrv_test {

lines concat(std::initializer_list<lines> parts) {
    lines all;
    for (const lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

lines head(const lines& all, std::size_t n) {
    return n > all.size() ? all : lines(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

lines tail(const lines& all, std::size_t n) {
    return n > all.size() ? all : lines(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

std::string write_line(std::uint32_t offset, std::uint32_t value) {
    char line[40];
    std::snprintf(line, sizeof line, "W %x=%x", offset, value);
    return line;
}

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

flash_ptr raw_address(std::uintptr_t value) {
    return reinterpret_cast<flash_ptr>(value); // NOLINT(performance-no-int-to-ptr)
}

std::string printed_by(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

sim::chip_config chip(std::uint16_t device_code, std::uint32_t size) {
    sim::chip_config config;
    config.device_code = device_code;
    EXPECT_TRUE(sim::chip_defaults(device_code, config)) << std::hex << device_code;
    config.chip_size = size;
    return config;
}

flash_board::flash_board(const sim::chip_config& only) : flash_board(1, only, only) {}

flash_board::flash_board(const sim::chip_config& low, const sim::chip_config& high)
    : flash_board(2, low, high) {}

flash_board::flash_board(int chips, const sim::chip_config& low, const sim::chip_config& high) {
    constexpr std::size_t window_alignment = std::size_t{256} * kib;
    const std::uint32_t chip_size =
        chips == 2 ? std::min(low.chip_size, high.chip_size) : low.chip_size;
    size_ = chip_size * static_cast<std::uint32_t>(chips);
    storage_ = static_cast<flash_ptr>(std::aligned_alloc(window_alignment, size_));
    if (storage_ == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(storage_, 0xFF, size_);
    bank_ = new sim::flash_bank(storage_, chips, low, high);
    bank_->set_trace(&trace_);
    sim::bus_bind_region(storage_, size_, bank_, 0);
}

flash_board::~flash_board() {
    sim::bus_unbind_region(storage_);
    delete bank_;
    std::free(storage_);
}

void flash_board::stop_trace() {
    bank_->set_trace(nullptr);
}

void flash_board::set_locked(int chip, std::uint32_t chip_offset, bool locked) {
    std::vector<std::uint8_t> bits = bank_->lock_bits();
    bits.at(bank_->lock_index(chip, chip_offset)) = locked ? 1 : 0;
    bank_->set_lock_bits(bits);
}

bool flash_board::locked(int chip, std::uint32_t chip_offset) const {
    return bank_->lock_bits().at(bank_->lock_index(chip, chip_offset)) != 0;
}

lines flash_board::accesses() const {
    lines all;
    for (const sim::bus_access& a : trace_) {
        if (a.write) {
            all.push_back(write_line(a.offset, a.value));
        } else {
            char line[40];
            std::snprintf(line, sizeof line, "R %x", a.offset);
            all.emplace_back(line);
        }
    }
    return all;
}

std::size_t flash_board::writes_of(std::uint32_t value) const {
    return static_cast<std::size_t>(
        std::count_if(trace_.begin(), trace_.end(),
                      [value](const sim::bus_access& a) { return a.write && a.value == value; }));
}

std::size_t flash_board::reads_at(std::uint32_t offset) const {
    return static_cast<std::size_t>(
        std::count_if(trace_.begin(), trace_.end(), [offset](const sim::bus_access& a) {
            return !a.write && a.offset == offset;
        }));
}

std::vector<std::uint32_t> flash_board::offsets_of(std::uint32_t value) const {
    std::vector<std::uint32_t> offsets;
    for (const sim::bus_access& a : trace_) {
        if (a.write && a.value == value) {
            offsets.push_back(a.offset);
        }
    }
    return offsets;
}

void driver_test::SetUp() {
    flash16_power_on();
    flash32_power_on();
    console_power_on();
    // Quiet unless a test asks for a class: attach prints its line otherwise.
    verbosity = 0;
}

void driver_test::TearDown() {
    sim::bus_unbind_all();
    flash16_power_on();
    flash32_power_on();
}

} // namespace flashdrv_test
