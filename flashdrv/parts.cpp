// The parts table of the drivers. The simulated chips keep their own table
// (sim/), so that the model can disagree with what the drivers believe.
#include "flashdrv/parts.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint32_t kib = 1024;
constexpr std::uint32_t mib = 1024 * kib;

// Times of the operations, from the datasheets (at VCC 2.7-3.6 V, 25 C for
// the typical column, over the whole range for the maximum). The drivers take
// these rather than the maxima that a chip's CFI query gives (offsets 0x1F to
// 0x26: typical 2^n, maximum 2^m times that): reading them would add a query
// and its reads to every identification, where the bus accesses are to stay
// as they are, and a chip in the middle of an operation answers no query.
// The datasheet maxima are also the tighter bound: a J3 answers a typical
// erase of 2^10 ms with a multiplier of 2^4, 16.4 s, where its datasheet
// guarantees 5 s.
//
// Intel StrataFlash Memory (J3), datasheet 290667, "Block Erase, Program, and
// Lock-Bit Configuration Performance": block erase 1.0 s, at most 5.0 s;
// write buffer program of 32 bytes 218 us, at most 654 us; word program
// 210 us, at most 630 us; clear block lock-bits 0.5 s, at most 0.70 s; set
// lock-bit 64 us, at most 75 us. Its blocks are uniform; a parameter block
// counts at the block's time.
constexpr part_times j3_times{
    .main_erase = {1000000, 5000000},
    .parameter_erase = {1000000, 5000000},
    .buffer_program = {218, 654},
    .word_program = {210, 630},
    .lock_clear = {500000, 700000},
    .lock_set = {64, 75},
};

// Intel StrataFlash Embedded Memory (P30), datasheet 306666, "Program and
// Erase Characteristics": a 128 KB main block 1.2 s, at most 4 s; a 32 KB
// parameter block 0.4 s, at most 2.5 s; a buffer of 32 words 440 us, at most
// 880 us; a single word 90 us, at most 200 us. Its locking is "zero-latency"
// and has no time of its own there; the J3's lock times, the slowest of the
// table, stand in for its maximum.
constexpr part_times p30_times{
    .main_erase = {1200000, 4000000},
    .parameter_erase = {400000, 2500000},
    .buffer_program = {440, 880},
    .word_program = {90, 200},
    .lock_clear = {0, 700000},
    .lock_set = {0, 75},
};

// The parts without times here (the StrataFlash J5 and K3/K18, the FlashFile
// S3, the Advanced+ Boot Block C3, and the 0xA6A6 row) and any unknown code
// take the slowest figure of each column above, a conservative choice: their
// figures are not checked here, and a longer wait costs only a chip that
// never gets ready.
constexpr part_times slowest_times{
    .main_erase = {1200000, 5000000},
    .parameter_erase = {1000000, 5000000},
    .buffer_program = {440, 880},
    .word_program = {210, 630},
    .lock_clear = {500000, 700000},
    .lock_set = {64, 75},
};

// One chip's figures; a pair has twice each size.
struct flash_part {
    std::uint32_t key;
    std::uint32_t chip_size = 0; // 0: no geometry row
    std::uint32_t block_size = 0;
    bool boot_blocks = false;       // four small blocks at the bottom
    bool single = false;            // the 16-bit driver erases and programs it
    bool single_sizes_only = false; // the pair driver has no geometry row for it
    part_writes pair = part_writes::refused;
    const part_times* times = nullptr; // null: slowest_times
};

constexpr auto buffered = part_writes::buffered;

constexpr std::array parts{
    // Kept from the board's table: the pair reaches it with a chip answering
    // 0xA6A6 beside one answering 0; no single chip's key ever equals it.
    flash_part{.key = 0x0000A6A6, .chip_size = 1 * mib, .block_size = 4 * kib},
    flash_part{.key = 0x00160016,
               .chip_size = 4 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered,
               .times = &j3_times},
    flash_part{.key = 0x00170017,
               .chip_size = 8 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered,
               .times = &j3_times},
    flash_part{.key = 0x00180018,
               .chip_size = 16 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered,
               .times = &j3_times},
    flash_part{.key = 0x001D001D,
               .chip_size = 32 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered,
               .times = &j3_times},
    flash_part{.key = 0x88018801,
               .chip_size = 8 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered},
    flash_part{.key = 0x88028802,
               .chip_size = 16 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered},
    flash_part{.key = 0x88038803,
               .chip_size = 32 * mib,
               .block_size = 128 * kib,
               .single = true,
               .pair = buffered},
    flash_part{.key = 0x881B881B,
               .chip_size = 16 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .pair = buffered,
               .times = &p30_times},
    flash_part{.key = 0x88218821,
               .chip_size = 16 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .pair = buffered,
               .times = &p30_times},
    flash_part{.key = 0x881C881C,
               .chip_size = 32 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .pair = buffered,
               .times = &p30_times},
    flash_part{.key = 0x891C891C,
               .chip_size = 32 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .pair = buffered,
               .times = &p30_times},
    flash_part{.key = 0x89228922,
               .chip_size = 32 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .pair = buffered,
               .times = &p30_times},
    // 64 Mbit with bottom parameter blocks, the smallest part of its family;
    // only the single-chip driver knows it.
    flash_part{.key = 0x88208820,
               .chip_size = 8 * mib,
               .block_size = 128 * kib,
               .boot_blocks = true,
               .single = true,
               .single_sizes_only = true,
               .times = &p30_times},
    // Pairs programmed unit by unit, no geometry row.
    flash_part{.key = 0x00150015, .pair = part_writes::unit_only},
    flash_part{.key = 0x00D400D4, .pair = part_writes::unit_only},
    flash_part{.key = 0x88C488C4, .pair = part_writes::unit_only},
    flash_part{.key = 0x88C588C5, .pair = part_writes::unit_only},
};

// A part without a geometry row: one chip's default block, no size.
constexpr std::uint32_t default_block_size = 128 * kib;
// Boot blocks: four at the bottom, a quarter of a main block each.
constexpr std::uint32_t boot_block_count = 4;
constexpr std::uint32_t boot_block_size = 32 * kib;

const flash_part* find_part(std::uint32_t key) {
    const auto* row = std::find_if(parts.begin(), parts.end(),
                                   [key](const flash_part& p) { return p.key == key; });
    return row == parts.end() ? nullptr : row;
}

} // namespace

part_geometry part_geometry_of(std::uint32_t key, std::uint32_t chips) {
    const flash_part* part = find_part(key);
    if (part == nullptr || part->chip_size == 0 || (chips > 1 && part->single_sizes_only)) {
        return {.sector_size = default_block_size * chips, .chip_size = 0};
    }
    return {
        .sector_size = part->block_size * chips,
        .chip_size = part->chip_size * chips,
        .bootblk_count = part->boot_blocks ? boot_block_count : 0,
        .bootblk_size = part->boot_blocks ? boot_block_size * chips : 0,
    };
}

bool single_chip_accepts(std::uint16_t device_code) {
    const flash_part* part = find_part(part_key(device_code));
    return part != nullptr && part->single;
}

part_writes pair_writes(std::uint32_t device_word) {
    const flash_part* part = find_part(device_word);
    return part == nullptr ? part_writes::refused : part->pair;
}

const part_times& part_times_of(std::uint32_t key) {
    const flash_part* part = find_part(key);
    return part == nullptr || part->times == nullptr ? slowest_times : *part->times;
}
