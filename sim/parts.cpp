// The flash parts of the NOR model, from their datasheets.
#include "sim/parts.h"

#include <algorithm>
#include <array>

namespace sim {
namespace {

constexpr std::uint32_t kb = 1024;
constexpr std::uint32_t mb = 1024 * kb;

// Intel StrataFlash Memory (J3), 32/64/128/256 Mbit, datasheet order number
// 290667, table "Block Erase, Program, and Lock-Bit Configuration
// Performance", typical column at VCC 2.7-3.6 V: write buffer program of 32
// bytes 218 us (the "6.8 us per byte effective programming time" of its
// first page), byte/word program 210 us, block erase 1.0 s, clear block
// lock-bits 0.5 s (one operation clears every block), set lock-bit 64 us.
// The J3 has uniform blocks; a board that gives it parameter blocks counts
// them at the block's time. Neither datasheet gives a time for the buffer
// request: an idle chip has its buffer available at once (0).
constexpr part_times j3{"J3", 1.0e6, 1.0e6, 218.0, 210.0, 0.5e6, 64.0, 0.0};

// Intel StrataFlash Embedded Memory (P30), datasheet order number 306666,
// table "Program and Erase Characteristics", typical column: buffered program
// of an aligned 32-word buffer 440 us (its first page: buffered programming
// at 7 us per byte), single word program 90 us, erase of a 128 KB main block
// 1.2 s and of a 32 KB parameter block 0.4 s. Locking is "zero-latency": a
// lock change takes only its bus cycles. The P33 parts are counted at these
// times too.
constexpr part_times p30{"P30", 1.2e6, 0.4e6, 440.0, 90.0, 0.0, 0.0, 0.0};

constexpr auto persistent = lock_model::persistent;
constexpr auto locked = lock_model::power_on_locked;

// StrataFlash J3 (and J5, FlashFile S3): uniform blocks, 32-byte buffer, lock
// bits kept across power-off and cleared all at once. K3/K18 and P30/P33
// (bottom boot: four 32 KB parameter blocks): 64-byte buffer, every block
// locked at power-on. Advanced+ Boot Block C3: eight 8 KB parameter blocks,
// 64 KB main blocks, no write buffer, locked at power-on. Only J3 and
// P30/P33 have times here.
// clang-format off
constexpr std::array<flash_part, 17> parts{{
    // code      chip     block  boot blocks  top   buf locks       times
    {0x0015,  8 * mb, 128 * kb, 0,       0, false, 5, persistent, nullptr}, // J5 64 Mbit
    {0x0016,  4 * mb, 128 * kb, 0,       0, false, 5, persistent, &j3},     // J3 32 Mbit
    {0x0017,  8 * mb, 128 * kb, 0,       0, false, 5, persistent, &j3},     // J3 64 Mbit
    {0x0018, 16 * mb, 128 * kb, 0,       0, false, 5, persistent, &j3},     // J3 128 Mbit
    {0x001D, 32 * mb, 128 * kb, 0,       0, false, 5, persistent, &j3},     // J3 256 Mbit
    {0x00D4,  4 * mb,  64 * kb, 0,       0, false, 5, persistent, nullptr}, // S3 32 Mbit
    {0x8801,  8 * mb, 128 * kb, 0,       0, false, 6, locked,     nullptr}, // K3/K18 64 Mbit
    {0x8802, 16 * mb, 128 * kb, 0,       0, false, 6, locked,     nullptr}, // K3/K18 128 Mbit
    {0x8803, 32 * mb, 128 * kb, 0,       0, false, 6, locked,     nullptr}, // K3/K18 256 Mbit
    {0x881B, 16 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 128 Mbit
    {0x881C, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 256 Mbit
    {0x8820,  8 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 64 Mbit
    {0x8821, 16 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 128 Mbit
    {0x891C, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 256 Mbit
    {0x8922, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked,     &p30},    // P30/P33 256 Mbit
    {0x88C4,  4 * mb,  64 * kb, 8,  8 * kb, true,  0, locked,     nullptr}, // C3 32 Mbit, top boot
    {0x88C5,  4 * mb,  64 * kb, 8,  8 * kb, false, 0, locked,     nullptr}, // C3 32 Mbit, bottom boot
}};
// clang-format on

} // namespace

const flash_part* find_part(std::uint16_t device_code) {
    const auto it = std::find_if(parts.begin(), parts.end(),
                                 [&](const flash_part& p) { return p.device_code == device_code; });
    return it == parts.end() ? nullptr : &*it;
}

} // namespace sim
