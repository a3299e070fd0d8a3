// The board description: board.toml as written (board_config), the board as
// the simulation runs it with every default filled in (board_desc), and the
// reading, resolving and writing between them. The keys themselves are the
// table of sim/board_keys.h.
#pragma once

#include "sim/chip_config.h"
#include "sim/clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class cpu_family { xscale, sa1110 };
// Which chip of a pair a fault or a lock command applies to.
enum class chip_select { low, high, both };

// The largest flash a board has: what its four 16 MB flash windows show
// (sim/address_space.h places them).
inline constexpr std::uint32_t max_flash_bytes = 0x4000000;
// The largest erase block of the bus: the utility holds one in its 256 KB
// transfer buffer.
inline constexpr std::uint32_t max_bus_block = 0x40000;
// A board description is a few hundred bytes; a file far larger is not one.
inline constexpr std::size_t max_board_toml_bytes = 0x10000;
// [faults] or [timing] and one key under it, plus an array: deeper nesting names no key
// of a board, and the parser descends once per level.
inline constexpr std::size_t max_board_toml_nesting = 8;

// The registry value "IoBase" that tells an SA-1110.
inline constexpr std::uint32_t sa1110_serial_iobase = 0xA8050000;

struct board_faults {
    std::optional<chip_select> never_ready;
    std::vector<std::uint32_t> erase_fails;   // flash addresses
    std::vector<std::uint32_t> program_fails; // flash addresses
    std::uint32_t busy_polls = 0;
    std::vector<std::uint32_t> vpp_low;          // flash addresses
    std::vector<std::uint32_t> locked_down;      // flash addresses
    std::vector<std::uint32_t> sequence_errors;  // flash addresses
    std::vector<std::uint32_t> stuck_bits;       // flash addresses of bytes
    std::uint32_t power_cut_after = 0;           // the power fails after this access (0: never)
    std::optional<std::uint32_t> power_cut_seed; // absent: power_cut_after
};

// The [timing] table: how long the chips' operations take on the board's
// clock, and how fast that clock moves with the utility's waits and bus
// accesses. An operation's time is its key where given, else the part's
// typical time (sim/parts.h) times `factor`.
struct board_timing {
    std::optional<std::uint32_t> factor;
    std::optional<std::uint32_t> erase_us;
    std::optional<std::uint32_t> parameter_erase_us;
    std::optional<std::uint32_t> buffer_program_us;
    std::optional<std::uint32_t> word_program_us;
    std::optional<std::uint32_t> lock_clear_us;
    std::optional<std::uint32_t> lock_set_us;
    std::optional<std::uint32_t> buffer_request_us;
    std::optional<std::uint32_t> spin_unit_ns;
    std::optional<std::uint32_t> bus_cycle_ns;
    std::optional<std::uint32_t> card_kb_s;
};

// board.toml as written: every key is optional; absent keys take the default
// (fixed, or "by device" from the part's datasheet).
struct board_config {
    std::optional<std::uint32_t> bus_width;
    std::optional<std::uint16_t> device_code;
    std::optional<std::uint16_t> device_code_high;
    std::optional<std::uint16_t> manufacturer_code;
    std::optional<std::uint8_t> buffer_code;
    std::optional<std::uint32_t> chip_size;
    std::optional<std::uint32_t> block_size;
    std::optional<std::uint32_t> boot_blocks;
    std::optional<std::uint32_t> boot_block_size;
    std::optional<lock_model> locks;
    std::optional<std::uint32_t> serial_iobase;
    std::optional<std::uint32_t> boot_width_register;
    std::optional<std::uint32_t> sdram_config;
    std::optional<bool> board_library;
    std::optional<bool> reset_export;
    std::optional<bool> hal_reboot;
    board_faults faults;
    board_timing timing;
};

// The board as the simulation runs it: every default filled in.
struct board_desc {
    int chips = 2; // 1: a 16-bit board, 2: a pair on a 32-bit bus
    chip_config low;
    chip_config high;
    cpu_family family = cpu_family::xscale;
    std::optional<std::uint32_t> serial_iobase;
    std::uint32_t boot_width_register = 0;
    std::uint32_t sdram_config = 0xC9;
    bool board_library = true;
    bool reset_export = true;
    bool hal_reboot = true;
    clock_rates rates;
    std::uint32_t card_kb_s = 4096; // the storage card's speed (sim/card.h)
    // The power cut (sim/power_cut.h): after which access (0: none), and its seed.
    std::uint32_t power_cut_after = 0;
    std::uint32_t power_cut_seed = 0;
    std::uint32_t flash_size() const { return low.chip_size * static_cast<std::uint32_t>(chips); }
    int bus_width() const { return chips == 2 ? 32 : 16; }
};

// Parses board.toml text; source names the file in messages. On failure
// error holds one line that names the file and the key.
[[nodiscard]] bool parse_board_config(std::string_view text, const std::string& source,
                                      board_config& config, std::string& error);
// Fills in the defaults and checks the combination (geometry, faults).
[[nodiscard]] bool resolve_board(const board_config& config, const std::string& source,
                                 board_desc& desc, std::string& error);
// board.toml text holding every key that config sets; parse_board_config
// reads it back to the same config.
std::string format_board_config(const board_config& config);

const char* lock_model_name(lock_model model);
const char* family_name(cpu_family family);
// The boot-width register word of a family's memory controller for a bus width.
std::uint32_t derived_boot_width_register(cpu_family family, int bus_width);
// The byte offset in one chip of a flash address.
std::uint32_t chip_offset(const board_desc& desc, std::uint32_t flash_address);

} // namespace sim
