// Test bench for the chip drivers: a simulated flash bound to the bus over
// storage aligned like the board's windows, its bus trace, and the console
// text the drivers print.
#pragma once

#include "flashdrv/chip.h"
#include "sim/flash_bank.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flashdrv_test {

inline constexpr std::uint32_t kib = 1024;
inline constexpr std::uint32_t mib = 1024 * kib;

using lines = std::vector<std::string>;

lines concat(std::initializer_list<lines> parts);
// The first n lines, and the last n.
lines head(const lines& all, std::size_t n);
lines tail(const lines& all, std::size_t n);
// A trace line "W <offset>=<value>" in hex.
std::string write_line(std::uint32_t offset, std::uint32_t value);
// Bytes that differ from their neighbours and from erased flash.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed);
// A pointer with the given value, never dereferenced.
flash_ptr raw_address(std::uintptr_t value);

// What the action prints on the console (standard output).
std::string printed_by(const std::function<void()>& action);

// The datasheet configuration of a device code, shrunk to `size` bytes.
sim::chip_config chip(std::uint16_t device_code, std::uint32_t size = mib);

// One chip, or a pair (low, high), over storage aligned to 256 KB and bound to
// the bus at base(); the storage starts erased.
class flash_board {
  public:
    explicit flash_board(const sim::chip_config& only);
    flash_board(const sim::chip_config& low, const sim::chip_config& high);
    ~flash_board();
    flash_board(const flash_board&) = delete;
    flash_board& operator=(const flash_board&) = delete;

    flash_ptr base() const { return storage_; }
    flash_ptr at(std::uint32_t offset) const { return storage_ + offset; }
    std::uint32_t size() const { return size_; }
    sim::flash_bank& bank() { return *bank_; }
    // Sets the lock bit of the block that holds chip_offset in chip (0 low, 1 high).
    void set_locked(int chip, std::uint32_t chip_offset, bool locked);
    bool locked(int chip, std::uint32_t chip_offset) const;

    // Stops recording (reads in read-array mode then bypass the model).
    void stop_trace();
    // Forgets the accesses recorded so far.
    void restart_trace() { trace_.clear(); }
    const std::vector<sim::bus_access>& trace() const { return trace_; }
    // The trace as "W 20000=ff50" and "R 20004" lines (offsets and values in hex).
    lines accesses() const;
    std::size_t writes_of(std::uint32_t value) const;
    std::size_t reads_at(std::uint32_t offset) const;
    // Offsets of the writes of value, in order.
    std::vector<std::uint32_t> offsets_of(std::uint32_t value) const;

  private:
    flash_board(int chips, const sim::chip_config& low, const sim::chip_config& high);

    flash_ptr storage_ = nullptr;
    std::uint32_t size_ = 0;
    sim::flash_bank* bank_ = nullptr;
    std::vector<sim::bus_access> trace_;
};

// Both drivers and the console at power-on for every test.
class driver_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace flashdrv_test
