// Parts of the driver interface that both drivers share: the busy-wait, the
// reserved-block predicate and the boot-block rule of the block-size lookup.
#include "flashdrv/chip.h"

namespace {

std::uint32_t spin_steps = spin_steps_per_unit;
std::uint64_t spin_waited = 0;
flash_fault fault{};
bool skip_erased = false;

void note(const flash_fault& what) {
    if (!fault.noted) {
        fault = what;
    }
}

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
}

void set_skip_erased_data(bool on) {
    skip_erased = on;
}

bool skip_erased_data() {
    return skip_erased;
}

const flash_fault& last_flash_fault() {
    return fault;
}

void clear_flash_fault() {
    fault = flash_fault{};
}

void note_flash_fault(std::uint32_t status, flash_ptr address) {
    note({true, false, status, address});
}

void note_unsupported_chip(flash_ptr address) {
    note({true, true, 0, address});
}

void spin_delay(std::uint32_t n) {
    spin_waited += n;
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
