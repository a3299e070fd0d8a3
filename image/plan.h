// The block plan: what an update or an erase does to each erase block of its
// range, how many bytes it programs and how long the chips take for it.
//
// The plan is a computation over bytes the caller hands in: the image bytes
// of each update block (or what the check counted of them, plan_piece) and
// the flash as it reads there. It touches no flash
// and prints nothing, so the utility's dry run (/N), the summary that /K
// shows before its question and `romwarden-image plan` all make it alike.
// It follows the rules of the real run: an update block is erased and
// programmed unless /K finds it holding its bytes already; under /K the
// chunks of 0xFF are not programmed, as the drivers leave them out over
// erased flash; an erase block is erased unless /K finds it erased.
//
// Use: plan_begin, then plan_update_block or plan_erase_block for each
// block in flash order, then read the blocks, the totals and the times.
#pragma once

#include "flashdrv/parts.h"

#include <cstddef>
#include <cstdint>

// The flash the plan is made for: the part behind the driver and how the
// driver reaches it.
struct plan_chips {
    std::uint32_t key;          // part key: the pair's device word, part_key of a single chip
    std::uint32_t unit_bytes;   // 2 (one chip) or 4 (a pair)
    part_geometry geometry;     // sizes on the bus (part_geometry_of)
    part_writes writes;         // how the driver programs the part
    std::uint32_t buffer_units; // write buffer, in bus units
};

// The chips a driver serves for a part key on a bus of 16 or 32 bits, as the
// drivers' parts table describes them; the write buffer is the part's own
// (plan_buffer_units).
plan_chips plan_chips_for(std::uint32_t key, std::uint32_t bus_width);

// The write buffer of a part in bus units: 32 for the parts with parameter
// blocks and the K3/K18 (64-byte buffers), 16 for the rest (32 bytes).
std::uint32_t plan_buffer_units(std::uint32_t key);

// redo: a block an interrupted run left incomplete, written again even where
// it reads right.
enum class plan_action : std::uint8_t { keep, write, erase, redo };

// One erase block of the range.
struct plan_block {
    std::uint32_t address;
    std::uint32_t size;
    plan_action action;
    bool differs; // the flash does not hold what the run leaves there
    // Image bytes programmed: 0 unless write, but for a kept first block
    // whose signature goes in last, the signature's.
    std::uint32_t bytes;
};

// The figures of the whole plan.
struct plan_totals {
    std::uint32_t blocks; // erase blocks of the range
    std::uint32_t erases; // of them, erased (write or erase)
    std::uint32_t kept;
    std::uint32_t differ;
    std::uint64_t bytes;            // image bytes programmed
    std::uint32_t parameter_erases; // of the erases, parameter blocks
    std::uint64_t buffer_programs;
    std::uint64_t word_programs;
};

// Microseconds on the chips, from the parts table: typical, and at most.
// Both chips of a pair work at once. The plan cannot see lock bits: the
// typical time counts no lock-bit clear, the maximum one before every erase.
struct plan_time {
    std::uint64_t typical_us;
    std::uint64_t max_us;
};

// Starts an empty plan for the chips; keep_unchanged is /K.
void plan_begin(const plan_chips& chips, bool keep_unchanged);

// An image with a boot record: the update programs its first block, at
// first_block, with the record's signature left erased, and the signature
// last. Under /K that block is then kept when it holds the image but for a
// still-erased signature (only the signature's bytes are programmed), and it
// is written when it holds the image, signature included, while another
// block of the plan is written: no old signature may stand in front of
// blocks that are being rewritten. Call it after plan_begin.
void plan_signature_last(std::uint32_t first_block);

// Whether the plan writes the first block of plan_signature_last although it
// holds the image with its signature, because another block is written.
bool plan_rewrites_signed_block();

// The block at address is written (or erased) again whatever it holds: the
// block an interrupted run of the same update or erase left incomplete.
// Call it after plan_begin.
void plan_redo(std::uint32_t address);

// One block of an update at address (block bytes, a multiple of the erase
// blocks there): image holds the length bytes programmed from its start, the
// rest of the block stays erased; flash is the block as it reads now. Adds
// one entry per erase block of it.
void plan_update_block(std::uint32_t address, std::uint32_t block, const std::uint8_t* image,
                       std::uint32_t length, const std::uint8_t* flash);

// The bytes the driver sends at once in a long write on the chips: one
// write buffer, or one bus unit on a part it programs unit by unit.
std::uint32_t plan_chunk_bytes(const plan_chips& chips);

// The smallest erase block of the chips: a parameter block, or the main
// block where there are none.
std::uint32_t plan_smallest_block(const plan_chips& chips);

// One block's image bytes as the check knew them once it had read the file,
// without the bytes themselves: their fingerprint and where they hold chunks
// of 0xFF.
struct plan_piece {
    std::uint32_t length; // bytes programmed from the block's start
    std::uint32_t print;  // their CRC-32C (image/fingerprint.h)
    std::uint32_t span;   // erased holds one count per span bytes of the block
    // Per span: the bytes of its chunks (plan_chunk_bytes, counted from the
    // block's start, the last one short where the length ends) that are
    // all 0xFF.
    const std::uint32_t* erased;
};

// Whether a block of length image bytes can be planned from a plan_piece:
// a write no longer than eight bus units goes unit by unit, and the chunks
// of plan_piece do not tell which of its units are 0xFF.
bool plan_piece_tells(std::uint32_t length);

// plan_update_block for a block known by its plan_piece. The block counts as
// holding its bytes when its first length bytes have the piece's fingerprint
// and the rest reads erased: the run that follows compares the bytes
// themselves. Not for the first block of plan_signature_last under /K,
// whose signature the plan compares byte by byte.
void plan_update_piece(std::uint32_t address, std::uint32_t block, const plan_piece& piece,
                       const std::uint8_t* flash);

// One erase block at address, size bytes, as flash reads there now.
void plan_erase_block(std::uint32_t address, std::uint32_t size, const std::uint8_t* flash);

// The size of the erase block that holds address, by the plan's chips.
std::uint32_t plan_erase_block_size(std::uint32_t address);

// The entries so far, in flash order; index below plan_block_count().
std::size_t plan_block_count();
const plan_block& plan_block_at(std::size_t index);
// The blocks the plan erases span [first, end): false when it erases none.
bool plan_erased_span(std::uint32_t& first, std::uint32_t& end);

plan_totals plan_figures();
plan_time plan_seconds();

// "Plan: erase %u, keep %u of %u Blocks (%u differ from the Flash), program
// %u Bytes, about %u.%u s on the Chips (at most %u.%u s)", no line ends: the
// typical time to the nearest tenth of a second, the maximum rounded up.
void format_plan_summary(char* out, std::size_t size);

// Power-on state: an empty plan.
void plan_power_on();
