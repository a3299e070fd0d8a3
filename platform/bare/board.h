// An emulated board: how one QEMU machine plays the board that the utility
// expects. Each board folder (platform/qemu-virt, platform/qemu-connex)
// implements these; the start-up, the address translation and the services
// in platform/bare are the same on every board.
//
// The machine tells where each physical range that the utility maps lies on
// it: the 16 MB flash windows on the machine's flash, the memory controller
// and the power manager with its reset register on the machine's own
// registers or on static pages that hold the register values of such a board.
#pragma once

#include <cstdint>

struct machine_range {
    std::uint32_t address; // where the range starts on the machine
    bool device;           // device memory: every access must reach it
};

// The processor core, for what differs between them: the format of the
// translation table entries and the registers that exist.
enum class machine_core {
    armv7,  // ARMv7-A (QEMU's Cortex-A15)
    xscale, // ARMv5TE with the XScale's MMU (QEMU's PXA255)
};

struct machine_layout {
    machine_core core;
    // The machine's RAM starts here; the flat map shows every address below
    // it as device memory, and RAM up to the reserved address space.
    std::uint32_t ram_base;
};

extern const machine_layout board_machine;

// Where the physical range [phys, phys + size) of the board lies on the
// machine; false when the board has nothing there or the range leaves the
// region it starts in.
bool board_resolve(std::uint64_t phys, std::uint32_t size, machine_range* where);

// The word that the reset register (physical 0x40F00008) holds now.
std::uint32_t board_reset_register();

// The machine's free-running counter, in microseconds since an arbitrary
// start; monotonic.
std::uint64_t board_clock_us();

// Puts the board's registers in the state the utility finds after the boot
// loader; runs before address translation is on.
void board_power_on();
