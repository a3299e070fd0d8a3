// What `romwarden-board show` prints: the board, the partition table the
// utility chooses for it, the lock bits and the last events.
#pragma once

#include "access/layout.h"
#include "sim/board.h"

#include <cstdint>
#include <filesystem>
#include <string>

// The partition table and windows that the utility's flash setup arrives at.
struct partition_preview {
    int boot_width = 32;         // from the memory controller's boot-width register
    std::uint32_t chip_size = 0; // as the chip driver reports it (0: not in its table)
    flash_layout layout{};       // the utility's table for that width and size
};

partition_preview preview_partitions(const sim::board_desc& board);

// The full report of the board in dir.
std::string board_report(const std::filesystem::path& dir, const sim::board_desc& board);
