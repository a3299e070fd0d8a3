// The emulated 16-bit board: an XScale board that boots from one 16-bit
// flash chip, built from QEMU's connex machine (a Gumstix PXA255) with its
// patched flash bank, which identifies as an Intel 28F128J3 (0x0018, 16 MB):
// flash window 0 on the bank at address 0, the memory controller and the
// power manager with its reset register on the processor's own registers.
#include "platform/bare/board.h"

#include "flashdrv/bus.h"

namespace {

// The PXA255's memory controller and power manager, at their own addresses.
constexpr std::uint32_t memctrl_base = 0x48000000;
constexpr std::uint32_t memctrl_span = 0x1000;
constexpr std::uint32_t power_manager_base = 0x40F00000;
constexpr std::uint32_t power_manager_span = 0x10000;
constexpr std::uint32_t reset_register = power_manager_base + 8; // PSPR

// QEMU's memory controller reads 0 after reset and keeps what is written, so
// the start-up writes what the board's boot loader would: the ROM bus width
// bit of chip select 0 (MSC0 bit 3, RBW0) set for the 16-bit boot flash, the
// SDRAM configuration of 64 MB. Nothing reads the timing fields; they stay 0.
constexpr std::uint32_t mdcnfg_offset = 0;
constexpr std::uint32_t mdcnfg_value = 0xC9;
constexpr std::uint32_t msc0_offset = 8;
constexpr std::uint32_t msc0_value = 1u << 3;

// The OS timer's count register (OSCR): 32 bits at 3.6864 MHz, so it wraps
// every 19.4 minutes; the clock extends it to 64 bits by counting the wraps
// it sees. It stays monotonic however seldom it is read, and exact over any
// span in which it is read at least once a wrap, as a poll reads it.
constexpr std::uint32_t os_timer_count = 0x40A00010;
constexpr std::uint64_t os_timer_hz = 3686400;

struct counter_state {
    std::uint32_t last = 0;
    std::uint64_t wraps = 0;
};
counter_state counter;

constexpr std::uint32_t flash_bank = 0x00000000;
constexpr std::uint32_t window_span = 0x1000000;

struct board_region {
    std::uint64_t phys;
    std::uint32_t span;
    std::uint32_t machine_address;
};

const board_region regions[] = {
    {0x10000000, window_span, flash_bank},                        // flash window 0
    {memctrl_base, memctrl_span, memctrl_base},                   // memory controller
    {power_manager_base, power_manager_span, power_manager_base}, // power manager, reset
};

flash_ptr machine_word(std::uint32_t address) {
    return reinterpret_cast<flash_ptr>(static_cast<std::uintptr_t>(address));
}

} // namespace

// The PXA255's SDRAM bank 0 starts at 0xA0000000; below it lie the flash and
// the processor's registers.
const machine_layout board_machine = {machine_core::xscale, 0xA0000000};

bool board_resolve(std::uint64_t phys, std::uint32_t size, machine_range* where) {
    for (const board_region& region : regions) {
        if (phys >= region.phys && phys + size <= region.phys + region.span) {
            where->address =
                region.machine_address + static_cast<std::uint32_t>(phys - region.phys);
            where->device = true;
            return true;
        }
    }
    return false;
}

std::uint32_t board_reset_register() {
    return bus_read32(machine_word(reset_register));
}

// The OS timer lies below the RAM, where the flat map shows the registers as
// device memory.
std::uint64_t board_clock_us() {
    const std::uint32_t now = bus_read32(machine_word(os_timer_count));
    if (now < counter.last) {
        ++counter.wraps;
    }
    counter.last = now;
    const std::uint64_t ticks = counter.wraps << 32 | now;
    constexpr std::uint64_t us_per_s = 1000000;
    return ticks / os_timer_hz * us_per_s + ticks % os_timer_hz * us_per_s / os_timer_hz;
}

void board_power_on() {
    counter = counter_state{};
    bus_write32(machine_word(memctrl_base + mdcnfg_offset), mdcnfg_value);
    bus_write32(machine_word(memctrl_base + msc0_offset), msc0_value);
    bus_write32(machine_word(reset_register), 0);
}
