// The board directory: board.toml, flash.bin, locks.bin, events.log and
// timing.txt of the simulated board, and the one board a process has open.
//
// Opening the board maps flash.bin, loads the persistent lock bits and powers
// the chips on; closing it saves what must survive the run (locks.bin, and
// the estimate of the run on the real parts in timing.txt).
#pragma once

#include "sim/board_config.h"
#include "sim/board_files.h"
#include "sim/flash_bank.h"

#include <filesystem>
#include <string>

namespace sim {

// The board directory: ROMWARDEN_BOARD, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/romwarden/board.
std::filesystem::path board_dir_from_environment();

// Writes board.toml, an erased flash.bin and the storage-card folder into dir
// (created if needed). Refuses a directory that already holds a board.
// Processes that create a board in one directory at once take turns.
[[nodiscard]] bool create_board(const std::filesystem::path& dir, const board_config& config,
                                std::string& error);

// Reads the board of dir without opening it for a run (the board tool; and
// board_open before it opens the board).
[[nodiscard]] bool load_board_desc(const std::filesystem::path& dir, board_desc& desc,
                                   std::string& error);

// Opens the board of dir for this run: creates the default board where dir
// holds no board.toml (created_default tells), maps flash.bin, loads the lock
// bits and powers the chips on.
[[nodiscard]] bool board_open(const std::filesystem::path& dir, std::string& error,
                              bool* created_default = nullptr);
bool board_is_open();
// The open board; only while board_is_open().
const board_desc& board();
const std::filesystem::path& board_dir();
flash_bank& board_flash();
// Writes the persistent lock bits to locks.bin (where the lock model keeps them)
// and the estimate of the run on the real parts to timing.txt (sim/part_timing.h).
// False, with one line on standard error per file, when one cannot be saved.
[[nodiscard]] bool board_save_state();
// Saves the state, releases every mapping and closes the board.
void board_close();

// Appends one line (without its line end) to events.log of the open board.
void board_log_event(const std::string& line);

// Closes the board, forgets every reservation of the address space and
// powers the reset controller on (for tests).
void board_power_on();

} // namespace sim
