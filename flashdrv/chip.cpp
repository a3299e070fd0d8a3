// Parts of the driver interface that both drivers share: the busy-wait, the
// reserved-block predicate, the boot-block rule of the block-size lookup and
// the record of the first failure with the cause in each chip's status.
#include "flashdrv/chip.h"

#include "platform/run_status.h"
#include "platform/services.h"

#include <array>

namespace {

std::uint32_t spin_steps = spin_steps_per_unit;
std::uint64_t spin_waited = 0;
flash_fault fault{};
bool skip_erased = false;
bool short_runs_buffered = false;
bool time_limits = true;

void note(const flash_fault& what) {
    if (!fault.noted) {
        fault = what;
    }
}

// The error bits of a ready chip, in the order they are told apart: a low
// programming voltage or a locked block also set the erase or program bit,
// and those two together mean a command sequence the chip refused.
struct error_cause {
    std::uint32_t bits;
    chip_cause cause;
};
constexpr std::array<error_cause, 5> error_causes{{
    {flash_status::vpp_low, chip_cause::vpp_low},
    {flash_status::block_locked, chip_cause::block_locked},
    {flash_status::erase_error | flash_status::program_error, chip_cause::command_sequence_error},
    {flash_status::erase_error, chip_cause::erase_error},
    {flash_status::program_error, chip_cause::program_error},
}};

struct cause_phrase {
    chip_cause cause;
    const char* phrase;
};
constexpr std::array<cause_phrase, 6> cause_phrases{{
    {chip_cause::no_ready_status, "no ready status"},
    {chip_cause::vpp_low, "VPP low"},
    {chip_cause::block_locked, "block locked"},
    {chip_cause::command_sequence_error, "command sequence error"},
    {chip_cause::erase_error, "erase error"},
    {chip_cause::program_error, "program error"},
}};

} // namespace

void set_spin_steps(std::uint32_t steps_per_unit) {
    spin_steps = steps_per_unit;
}

std::uint64_t spin_units_waited() {
    return spin_waited;
}

void spin_power_on() {
    spin_steps = spin_steps_per_unit;
    spin_waited = 0;
    clear_flash_fault();
    skip_erased = false;
    short_runs_buffered = false;
    time_limits = true;
}

void set_poll_time_limits(bool on) {
    time_limits = on;
}

bool poll_time_limits() {
    return time_limits;
}

void set_skip_erased_data(bool on) {
    skip_erased = on;
}

bool skip_erased_data() {
    return skip_erased;
}

void set_buffer_short_runs(bool on) {
    short_runs_buffered = on;
}

bool buffer_short_runs() {
    return short_runs_buffered;
}

const flash_fault& last_flash_fault() {
    return fault;
}

void clear_flash_fault() {
    fault = flash_fault{};
}

void note_flash_fault(std::uint32_t status, flash_ptr address, const chip_causes& causes) {
    note({true, false, status, address, causes});
}

void note_unsupported_chip(flash_ptr address) {
    note({true, true, 0, address, {}});
}

void note_command(std::uint8_t cmd) {
    if (cmd == flash_cmd::confirm || cmd == flash_cmd::program) {
        note_flash_changed();
    }
}

chip_cause chip_status_cause(std::uint16_t status) {
    if ((status & flash_status::ready) == 0) {
        return chip_cause::no_ready_status;
    }
    for (const error_cause& row : error_causes) {
        if ((status & row.bits) == row.bits) {
            return row.cause;
        }
    }
    return chip_cause::none;
}

const char* chip_cause_phrase(chip_cause cause) {
    for (const cause_phrase& row : cause_phrases) {
        if (row.cause == cause) {
            return row.phrase;
        }
    }
    return nullptr;
}

void spin_delay(std::uint32_t n) {
    spin_waited += n;
    clock_spun(n);
    // A volatile counter: every step is a load, a test and a store that the
    // compiler must keep.
    volatile std::uint64_t count = std::uint64_t{n} * spin_steps;
    while (count != 0) {
        count = count - 1;
    }
}

bool is_block_reserved(flash_ptr /*block_start*/, flash_ptr /*block_end*/) {
    return false;
}

std::uint32_t boot_block_lookup(const chip_desc& desc, std::uint32_t offset) {
    const std::uint32_t boot_area = desc.bootblk_count * desc.bootblk_size;
    const bool in_boot_area =
        desc.bootblk_at_bottom != 0 ? offset < boot_area : offset >= desc.chip_size - boot_area;
    return in_boot_area ? desc.bootblk_size : desc.sector_size;
}
