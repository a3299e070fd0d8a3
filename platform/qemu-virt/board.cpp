// The emulated 32-bit board: an XScale board that boots from a pair of 16-bit
// flash chips on a 32-bit bus, built from QEMU's virt machine: the four 16 MB
// flash windows on the machine's second flash bank (QEMU's CFI flash model),
// the memory controller and the power manager with its reset register on
// static pages that hold the register values of such a board.
#include "platform/bare/board.h"

#include <cstring>

namespace {

// The register values of a 32-bit XScale board with 64 MB of SDRAM: the ROM
// bus width bit of chip select 0 (MSC0 bit 3) is clear, and the SDRAM
// configuration reads 0xC9.
constexpr std::uint32_t mdcnfg_offset = 0;
constexpr std::uint32_t mdcnfg_value = 0xC9;
constexpr std::uint32_t msc0_offset = 8;
constexpr std::uint32_t msc0_value = 0;
constexpr std::uint32_t reset_register_offset = 8;

constexpr std::uint32_t memctrl_span = 0x1000;
constexpr std::uint32_t power_manager_span = 0x10000;

struct register_pages {
    alignas(4096) std::uint8_t memctrl[memctrl_span];
    alignas(4096) std::uint8_t power_manager[power_manager_span];
};

register_pages pages;

// One region of the board's physical address space. Flash lies on the
// machine at a fixed address, registers on a static page.
struct board_region {
    std::uint64_t phys;
    std::uint32_t span;
    std::uint32_t machine_address; // when page is null
    std::uint8_t* page;
    bool device;
};

// The virt machine's second flash bank (QEMU's pflash unit 1).
constexpr std::uint32_t machine_flash_bank1 = 0x04000000;

const board_region regions[] = {
    {0x10000000, 0x4000000, machine_flash_bank1, nullptr, true},     // flash windows 0 to 3
    {0x48000000, memctrl_span, 0, pages.memctrl, false},             // XScale memory controller
    {0x40F00000, power_manager_span, 0, pages.power_manager, false}, // power manager, reset
};

void put_word(std::uint8_t* page, std::uint32_t offset, std::uint32_t value) {
    std::memcpy(page + offset, &value, sizeof value);
}

} // namespace

// The clock is the processor's generic timer: its virtual count (CNTVCT, 64
// bits) at the frequency CNTFRQ holds, both readable at PL1. The instruction
// barrier (its CP15 form, which the ARMv5TE code of the utility may use)
// keeps the count from being read ahead of the code before it.
std::uint64_t board_clock_us() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t frequency = 0;
    asm volatile("mcr p15, 0, %2, c7, c5, 4\n\t" // instruction barrier
                 "mrrc p15, 1, %0, %1, c14"      // CNTVCT
                 : "=&r"(low), "=&r"(high)
                 : "r"(0)
                 : "memory");
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(frequency)); // CNTFRQ
    if (frequency == 0) {
        return 0;
    }
    const std::uint64_t ticks = std::uint64_t{high} << 32 | low;
    constexpr std::uint64_t us_per_s = 1000000;
    return ticks / frequency * us_per_s + ticks % frequency * us_per_s / frequency;
}

// The virt machine's RAM starts at 1 GB; everything below is devices and flash.
const machine_layout board_machine = {machine_core::armv7, 0x40000000};

bool board_resolve(std::uint64_t phys, std::uint32_t size, machine_range* where) {
    for (const board_region& region : regions) {
        if (phys >= region.phys && phys + size <= region.phys + region.span) {
            const auto base =
                region.page != nullptr
                    ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(region.page))
                    : region.machine_address;
            where->address = base + static_cast<std::uint32_t>(phys - region.phys);
            where->device = region.device;
            return true;
        }
    }
    return false;
}

std::uint32_t board_reset_register() {
    std::uint32_t value = 0;
    std::memcpy(&value, pages.power_manager + reset_register_offset, sizeof value);
    return value;
}

void board_power_on() {
    std::memset(&pages, 0, sizeof pages);
    put_word(pages.memctrl, mdcnfg_offset, mdcnfg_value);
    put_word(pages.memctrl, msc0_offset, msc0_value);
}
