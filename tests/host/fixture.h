// A board directory of a test, opened for the test process like a run opens
// it, and closed again (with the services' state) afterwards.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace host_test {

// Bytes of a flash whose every 32-bit word holds its own flash address, so
// that each place of the flash is told apart from every other.
std::string address_pattern(std::uint32_t size);

class open_board {
  public:
    // Writes board.toml and a flash.bin (the pattern, or erased) and opens it.
    open_board(const std::string& board_toml, std::uint32_t flash_size, bool pattern = false);
    ~open_board();
    open_board(const open_board&) = delete;
    open_board& operator=(const open_board&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string events() const;

  private:
    test::temp_dir dir_;
};

} // namespace host_test
