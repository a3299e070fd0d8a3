// A simulated board opened in this process, with every module of the flash
// platform at its power-on state, and the console text of the calls made on it.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace plat {

// Registry states that tell the processor family.
enum class registry { xscale, sa1110, missing };

// The four boards the layouts are made for.
struct board_kind {
    const char* name;
    int bus_width;
    std::uint16_t device_code;
    std::uint32_t flash_size; // of the chip, or of the pair
};

inline constexpr board_kind chip_16mb{"chip_16MB", 16, 0x0018, 0x1000000};
inline constexpr board_kind chip_32mb{"chip_32MB", 16, 0x001D, 0x2000000};
inline constexpr board_kind pair_32mb{"pair_32MB", 32, 0x0018, 0x2000000};
inline constexpr board_kind pair_64mb{"pair_64MB", 32, 0x001D, 0x4000000};

// board.toml lines for a board kind and a registry state.
std::string board_toml(const board_kind& kind, registry reg);

// Marker word written at the start of each 16 MB of flash.bin: window i of a
// board whose flash reaches that far shows marker(i) at its first byte.
std::uint32_t marker(std::uint32_t window);

class board_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the board (flash.bin all fill, a marker at each 16 MB) and opens it.
    void open_board(const std::string& toml, std::uint32_t flash_size, std::uint8_t fill = 0xFF);
    void open_board(const board_kind& kind, registry reg);

    // Console text from here on is collected until console_text().
    void start_console();
    std::string console_text();

    test::temp_dir dir_;

  private:
    bool capturing_ = false;
    int boards_ = 0;
};

// Takes the whole simulated address space in 16 MB reservations, then gives
// the lowest `left_free` of them back, so that later reservations find only
// that room.
void fill_address_space(int left_free);

// Every module of the platform, the drivers, the options and the simulated
// board back at their power-on state.
void power_on_all();

} // namespace plat
