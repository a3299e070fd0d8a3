// The simulated board, by concern:
//   sim/board_config.h      the board description: board.toml read, resolved
//                           and written (its keys: sim/board_keys.h)
//   sim/board_dir.h         the board directory and the open board
//   sim/board_files.h       the board's own files: bounded reads, whole writes
//   sim/address_space.h     the physical address space the services reserve,
//                           bind and release
//   sim/reset_controller.h  the reset controller's registers
// The flash itself is sim/flash_bank.h over the parts of sim/parts.h.
//
// One board is open per process; board_power_on() puts every part of it back
// to power-on (for tests).
#pragma once

#include "sim/address_space.h"
#include "sim/board_config.h"
#include "sim/board_dir.h"
#include "sim/board_files.h"
#include "sim/reset_controller.h"
