// The emulated board: an XScale board that boots from a pair of 16-bit flash
// chips on a 32-bit bus, built from QEMU's virt machine. Tells where each
// physical range that the utility maps lies on the machine: the four 16 MB
// flash windows on the machine's second flash bank (QEMU's CFI flash model),
// the memory controller and the power manager with its reset register on
// static pages that hold the register values of such a board.
#pragma once

#include <cstdint>

struct machine_range {
    std::uint32_t address; // where the range starts on the machine
    bool device;           // device memory: every access must reach it
};

// Where the physical range [phys, phys + size) of the board lies on the
// machine; false when the board has nothing there or the range leaves the
// region it starts in.
bool board_resolve(std::uint64_t phys, std::uint32_t size, machine_range* where);

// The word that the reset register (physical 0x40F00008) holds now.
std::uint32_t board_reset_register();

// Power-on values of the register pages.
void board_power_on();
