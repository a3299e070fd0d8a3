// The simulated board: its description (board.toml), its directory (flash.bin,
// locks.bin, events.log) and the physical address space that the services
// reserve, bind and release.
//
// One board is open per process. The flash windows are shared mappings of
// flash.bin, so reads through a window see the file and every program or erase
// persists; the memory-controller page and the reset-controller page are
// memory of this process.
#pragma once

#include "sim/flash_bank.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class cpu_family { xscale, sa1110 };
// Which chip of a pair a fault or a lock command applies to.
enum class chip_select { low, high, both };

// The registry value "IoBase" that tells an SA-1110.
inline constexpr std::uint32_t sa1110_serial_iobase = 0xA8050000;

// Physical placement of what the board offers.
inline constexpr std::uint64_t flash_phys_base = 0x10000000;
inline constexpr std::uint64_t flash_phys_span = 0x4000000; // four 16 MB windows
inline constexpr std::uint32_t window_bytes = 0x1000000;
inline constexpr std::uint64_t xscale_memctrl_phys = 0x48000000;
inline constexpr std::uint64_t sa1110_memctrl_phys = 0xA0000000;
inline constexpr std::uint64_t reset_block_phys = 0x40F00000;
inline constexpr std::uint32_t reset_block_span = 0x10000;
inline constexpr std::uint32_t reset_register_offset = 8; // physical 0x40F00008
inline constexpr std::uint32_t reservation_alignment = 0x40000;

struct board_faults {
    std::optional<chip_select> never_ready;
    std::vector<std::uint32_t> erase_fails;   // flash addresses
    std::vector<std::uint32_t> program_fails; // flash addresses
    std::uint32_t busy_polls = 0;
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

// The board directory: ROMWARDEN_BOARD, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/romwarden/board.
std::filesystem::path board_dir_from_environment();

// Reads a file of the board whole: it must be a regular file, and more than
// max_bytes are never read (text then holds max_bytes + 1 bytes). A FIFO or a
// device in its place is refused without waiting on it.
[[nodiscard]] bool read_board_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   std::string& text, std::string& error);
// Writes a file whole: into a temporary of its own beside it, then renamed
// over it. On failure the file is as it was and no temporary stays.
[[nodiscard]] bool replace_file(const std::filesystem::path& path, const void* data,
                                std::size_t size, std::string& error);

// The name of the board's own file (board.toml, flash.bin, locks.bin,
// events.log, timing.txt, the lock file) that path names in the board
// directory dir, by any name: through "..", symbolic links or another hard
// link; null when it names none. A path that does not exist yet is judged by
// where it would be created.
const char* board_file_named(const std::filesystem::path& dir, const std::filesystem::path& path);
// The same for a file already open, by its device and inode.
const char* board_file_of(const std::filesystem::path& dir, int fd);

// Writes board.toml, an erased flash.bin and the storage-card folder into dir
// (created if needed). Refuses a directory that already holds a board.
// Processes that create a board in one directory at once take turns.
[[nodiscard]] bool create_board(const std::filesystem::path& dir, const board_config& config,
                                std::string& error);

// Reads the board of dir without opening it for a run (for the board tool).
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

// The value of the reset register at physical 0x40F00008, if it was written in
// this run.
std::optional<std::uint32_t> reset_register_written();

// Physical address space. A reservation is inaccessible address space,
// aligned to reservation_alignment; successive reservations lie at ascending
// addresses while none is released between them.
void* phys_reserve(std::uint32_t size);
// Binds [base, base + size) of a reservation to physical memory at phys: the
// flash windows, the memory controller of the board's family or the reset
// controller. Any other physical address fails.
[[nodiscard]] bool phys_bind(void* base, std::uint64_t phys, std::uint32_t size);
// Releases the whole reservation that starts at base.
[[nodiscard]] bool phys_release(void* base);

// Closes the board and forgets every reservation (for tests).
void board_power_on();

} // namespace sim
