// Chip driver interface: the chip descriptor with its table of thirteen
// operations, the attach operations of both drivers, the block-size lookup,
// the flash command set and the busy-wait that times every poll.
#pragma once

#include "flashdrv/bus.h"

#include <cstdint>

// Operation table, in slot order. "Unit" is 16 bits for the single chip and
// 32 bits for the pair.
struct chip_ops {
    std::int32_t (*probe)(flash_ptr base);                       // 0
    std::uint32_t (*identify)(flash_ptr base);                   // 1
    std::uint32_t (*read_manufacturer)(flash_ptr address);       // 2
    std::int32_t (*read_aux_id)(flash_ptr base);                 // 3
    void (*set_base)(flash_ptr base);                            // 4
    flash_ptr (*restore_base)();                                 // 5
    std::uint32_t (*set_read_config)(std::uint32_t flag);        // 6 (the pair answers 0)
    std::int32_t (*erase_block)(flash_ptr block);                // 7
    std::int32_t (*erase_range)(flash_ptr start, flash_ptr end); // 8
    std::int32_t (*write_buffer)(const void* source, flash_ptr destination,
                                 std::uint32_t length);                   // 9
    std::uint32_t (*read_status)();                                       // 10
    std::int32_t (*program_unit)(flash_ptr address, std::uint16_t value); // 11
    std::int32_t (*program_word)(flash_ptr address, std::uint32_t value); // 12
};

// Identity and geometry of the flash behind one driver, and its operations.
struct chip_desc {
    std::uint32_t device_id;
    std::uint32_t manufacturer_id;
    std::uint32_t aux_id;
    std::uint32_t chip_size; // 0: identifier not in the geometry table
    std::uint32_t sector_size;
    std::uint32_t spare_1;
    std::uint32_t spare_2;
    std::uint32_t bootblk_count;
    std::uint32_t bootblk_size;
    std::uint32_t bootblk_at_bottom;
    flash_ptr attach_base;
    flash_ptr chip_base;
    chip_ops ops;
};

// Command bytes of the Intel/Sharp extended command set.
namespace flash_cmd {
inline constexpr std::uint8_t read_array = 0xFF;
inline constexpr std::uint8_t read_identifier = 0x90;
inline constexpr std::uint8_t read_status = 0x70;
inline constexpr std::uint8_t clear_status = 0x50;
inline constexpr std::uint8_t erase_setup = 0x20;
inline constexpr std::uint8_t confirm = 0xD0;
inline constexpr std::uint8_t program = 0x40;
inline constexpr std::uint8_t write_to_buffer = 0xE8;
inline constexpr std::uint8_t lock_setup = 0x60;
inline constexpr std::uint8_t read_config = 0x03;
} // namespace flash_cmd

// Status register bits.
namespace flash_status {
inline constexpr std::uint32_t ready = 0x80;
inline constexpr std::uint32_t erase_error = 0x20;
inline constexpr std::uint32_t program_error = 0x10;
inline constexpr std::uint32_t vpp_low = 0x08;
inline constexpr std::uint32_t block_locked = 0x02;
inline constexpr std::uint32_t errors = erase_error | program_error | vpp_low | block_locked;
} // namespace flash_status

// Attach the driver to the flash whose window 0 starts at `window`.
[[nodiscard]] chip_desc* attach_flash16(flash_ptr window);
[[nodiscard]] chip_desc* attach_flash32(flash_ptr window);

// Size of the erase block that holds `address` (a pointer into the chip).
std::uint32_t get_sectorsize(flash_ptr address);
std::uint32_t get32_sectorsize(flash_ptr address);

// Busy-waits n units: a countdown from n * 25 that the optimiser keeps.
void spin_delay(std::uint32_t n);

// Steps of the countdown per spin_delay unit: 25, as on the board. Tests that
// run a chip into its polling budget lower it so that the full budget (the
// number of polls is unchanged) passes quickly; flash16_power_on and
// flash32_power_on restore 25.
inline constexpr std::uint32_t spin_steps_per_unit = 25;
void set_spin_steps(std::uint32_t steps_per_unit);

// Units spin_delay has waited since power-on. A test reads where and how long
// a poll waits from it without timing anything.
std::uint64_t spin_units_waited();

// A poll whose count is spent goes on reading until the clock shows that
// poll_time_margin times the part's maximum time for its operation has passed
// (flashdrv/parts.h): the counts alone are loop steps, whose length depends on
// the processor, and on a fast one they end before a slow part's erase does.
// The margin stays below 4, so that a chip that never gets ready is given up
// before 4 times the maximum, the last wait included.
inline constexpr std::uint32_t poll_time_margin = 3;
// Off: the counts alone decide, as before the clock took part. On at power-on.
void set_poll_time_limits(bool on);
bool poll_time_limits();

// Busy-wait at power-on: 25 steps per unit, nothing waited yet, no fault
// noted, every unit programmed, time limits on.
// flash16_power_on and flash32_power_on call it.
void spin_power_on();

// Block size at `offset` bytes from the chip start for a descriptor with boot
// blocks (bootblk_count not 0), by the boot-block fields.
std::uint32_t boot_block_lookup(const chip_desc& desc, std::uint32_t offset);

// Whether erase_range must skip the block; no block is reserved.
[[nodiscard]] bool is_block_reserved(flash_ptr block_start, flash_ptr block_end);

// What one chip's status register says of a failed operation.
enum class chip_cause : std::uint8_t {
    none, // ready, no error bit: this chip did its part
    no_ready_status,
    vpp_low,
    block_locked,
    command_sequence_error,
    erase_error,
    program_error,
};
// The cause in one chip's 16-bit status register.
[[nodiscard]] chip_cause chip_status_cause(std::uint16_t status);
// How the cause is named beside the failing block; null for none.
[[nodiscard]] const char* chip_cause_phrase(chip_cause cause);

// The cause chip by chip: of_chip[0] is the single chip or the pair's low chip
// (data lines 0-15), of_chip[1] the pair's high chip (16-31).
inline constexpr std::uint32_t max_bus_chips = 2;
struct chip_causes {
    std::uint32_t chips; // chips on the bus; 0 when no status was read
    chip_cause of_chip[max_bus_chips];
};

// Why the last failing operation failed. The operations answer only -1; the
// drivers note here what the chips showed at the first failure since
// clear_flash_fault, so that the caller can name the cause beside the block
// it reports (the first failure is the first block, in ascending order).
struct flash_fault {
    bool noted;
    bool unsupported;     // the device code is not one the driver erases or programs
    std::uint32_t status; // the status unit read (a pair: high chip in bits 16-31)
    flash_ptr address;    // where it was read, or the block refused
    chip_causes causes;   // what the status means, read where it was read
};
const flash_fault& last_flash_fault();
void clear_flash_fault();
// A status read that did not show ready, or showed ready with error bits,
// with the cause of each chip the driver found in it.
void note_flash_fault(std::uint32_t status, flash_ptr address, const chip_causes& causes);
// The device code rules the operation out before any command.
void note_unsupported_chip(flash_ptr address);
// Every command byte the steps send: one that changes a chip (the confirm of
// an erase, a buffered program or a lock-bit clear, and a unit program) is
// reported to the run's status (platform/run_status.h).
void note_command(std::uint8_t cmd);

// While on, write_buffer sends no unit program and no write-buffer program
// whose data are all 0xFF. Only for a destination that reads erased, where
// such a program would change nothing; off at power-on.
void set_skip_erased_data(bool on);
bool skip_erased_data();

// While on, write_buffer sends a run of up to eight units through the write
// buffer too, where the part has one, as a longer run: from the first
// boundary of eight units on. At such a boundary that is one buffer program
// in place of a unit program for each unit. Off at power-on, so that every
// other short write goes unit by unit.
void set_buffer_short_runs(bool on);
bool buffer_short_runs();

// Power-on state of both drivers (descriptors, bases, codes, flags), for tests.
void flash16_power_on();
void flash32_power_on();
