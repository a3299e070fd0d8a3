// What `romwarden-board show` prints: the board, the partition table the
// utility chooses for it, the lock bits and the last events.
#pragma once

#include "sim/board.h"

#include <cstdint>
#include <filesystem>
#include <string>

// The partition table and windows that the utility's flash setup arrives at.
struct partition_preview {
    int boot_width = 32;         // from the memory controller's boot-width register
    std::uint32_t chip_size = 0; // as the chip driver reports it (0: not in its table)
    int window_count = 0;
    std::uint32_t flash_size = 0;
    std::uint32_t boot_base = 0, boot_size = 0;
    std::uint32_t os_base = 0, os_size = 0;
    std::uint32_t psm_base = 0, psm_size = 0;
    std::uint32_t reg_base = 0, reg_size = 0;
    std::uint32_t rsv_base = 0, rsv_size = 0;
};

partition_preview preview_partitions(const sim::board_desc& board);

// The RAM size that the SDRAM configuration word gives.
std::uint64_t ram_size(std::uint32_t w);

// The full report of the board in dir.
std::string board_report(const std::filesystem::path& dir, const sim::board_desc& board);
