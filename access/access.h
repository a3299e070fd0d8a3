// Flash access layer: erase and program by flash address through the windows
// of the current layout and the operations of the attached chip.
#pragma once

#include "flashdrv/chip.h"

#include <cstdint>

// Answer of every operation when no chip is attached.
inline constexpr std::int32_t flash_no_chip = -101;

// Erases every block that holds a byte of [start, end), whole; a piece that
// fails makes the result negative.
[[nodiscard]] std::int32_t flash_erase(std::uint32_t start, std::uint32_t end);
// Programs length bytes from buffer at the flash address.
[[nodiscard]] std::int32_t flash_write(const void* buffer, std::uint32_t address,
                                       std::uint32_t length);
// The same into flash that reads erased: no unit or buffer program whose data
// are all 0xFF is sent, since there it would change nothing.
[[nodiscard]] std::int32_t flash_write_over_erased(const void* buffer, std::uint32_t address,
                                                   std::uint32_t length);
// flash_write, or with over_erased flash_write_over_erased, where a run of
// up to eight bus units also goes through the write buffer when the part has
// one: at a boundary of eight units, one buffer program (otherwise such a
// run goes unit by unit).
[[nodiscard]] std::int32_t flash_write_in_buffer(const void* buffer, std::uint32_t address,
                                                 std::uint32_t length, bool over_erased);
// Main block size of the attached chip.
[[nodiscard]] std::int32_t flash_sectorsize();
// Size of the erase block that holds the flash address (a boot block or a
// main block); 0 when no chip is attached.
std::uint32_t flash_block_size_at(std::uint32_t address);

// What the chips showed at the first failure since flash_clear_failure, for
// naming the cause beside the block that failed.
struct flash_failure {
    bool noted;
    bool unsupported;      // the chips' identifier rules erase and programming out
    std::uint32_t status;  // the status unit as the driver read it
    std::uint32_t address; // the flash address it was read at
    chip_causes causes;    // what the status means, chip by chip, as the driver read it
};
void flash_clear_failure();
// noted is false also when the address lies in no mapped window.
flash_failure flash_last_failure();

// ---------------------------------------------------------------------------
// The flash as the windows of the current layout show it, for reading.

// What a byte of erased flash reads as.
inline constexpr std::uint8_t erased_byte = 0xFF;

// Whether [address, address + size) ends inside the flash the chips hold
// (usable_flash_size).
bool range_in_flash(std::uint32_t address, std::uint64_t size);
// Whether every byte of [address, address + size) lies inside the flash the
// chips hold and in a window that is mapped; an empty range lies anywhere.
// Windows above a smaller chip alias its low addresses, so an address beyond
// it would land on the boot loader. The one rule for every access by flash
// address: the actions refuse a range by it, and erase and programming too.
bool range_mapped(std::uint32_t address, std::uint64_t size);
// The mapped byte at a flash address that range_mapped allows.
const std::uint8_t* flash_at(std::uint32_t address);
// Bytes of [address, address + length) that lie in the window of address.
std::uint32_t window_piece_length(std::uint32_t address, std::uint32_t length);
// Whether the mapped flash range reads as erased (expected null) or as the
// length bytes at expected.
bool flash_reads(std::uint32_t address, const std::uint8_t* expected, std::uint32_t length);
// The first byte of [address, address + length) that does not read as
// expected (erased when expected is null); false when there is none.
bool first_flash_difference(std::uint32_t address, const std::uint8_t* expected,
                            std::uint32_t length, std::uint32_t& at, std::uint8_t& wanted,
                            std::uint8_t& found);
