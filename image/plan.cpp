// The block plan: per erase block one action, and the operations the chips
// carry out for it, counted as the drivers issue them.
#include "image/plan.h"

#include "flashdrv/chip.h"
#include "image/fingerprint.h"
#include "image/update_end.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t erased = 0xFF;

// More erase blocks than any flash the drivers know has (64 MB in blocks of
// 128 KB and the parameter blocks); a longer range still counts in the
// totals.
constexpr std::size_t max_plan_blocks = 2048;

// Runs up to eight bus units are programmed unit by unit; longer ones
// through the write buffer (flashdrv/steps.h).
constexpr std::uint32_t word_mode_units = 8;

constexpr std::uint64_t us_per_tenth = 100000;

// The first block of an image whose signature goes in last (see
// plan_signature_last), while the plan is made.
struct signed_block {
    bool last = false; // the signature goes in last
    std::uint32_t address = 0;
    bool held = false;     // kept with its signature in place, for now
    std::size_t first = 0; // its entries
    std::size_t count = 0;
    plan_totals as_written{};             // what writing it adds to the totals
    std::array<std::uint32_t, 8> bytes{}; // its entries' bytes when written
    bool settled = false;                 // held turned into a write, or left kept
    bool rewritten = false;
};

struct plan_state {
    plan_chips chips{};
    bool keep_unchanged = false;
    bool redo = false; // the block at redo_address is written whatever it holds
    std::uint32_t redo_address = 0;
    signed_block signed_first{};
    plan_totals totals{};
    std::size_t count = 0;
    std::array<plan_block, max_plan_blocks> blocks{};
};

plan_state plan;

bool all_erased(const std::uint8_t* bytes, std::uint32_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == erased; });
}

// The block holds the image bytes and reads erased behind them.
bool block_holds(const std::uint8_t* image, std::uint32_t length, const std::uint8_t* flash,
                 std::uint32_t block) {
    return std::memcmp(flash, image, length) == 0 && all_erased(flash + length, block - length);
}

// One block's image as the plan gets it: its bytes, or what the check
// counted of them.
struct block_image {
    const std::uint8_t* bytes; // null: known by piece alone
    const plan_piece* piece;
    std::uint32_t length;
};

bool image_held(const block_image& image, const std::uint8_t* flash, std::uint32_t block) {
    if (image.bytes != nullptr) {
        return block_holds(image.bytes, image.length, flash, block);
    }
    return crc32c(0, flash, image.length) == image.piece->print &&
           all_erased(flash + image.length, block - image.length);
}

// The bytes in the chunks of [from, to) that are all 0xFF, chunks of chunk
// bytes from from on; from is a multiple of the piece's span, and to either
// one or the image's length.
std::uint32_t erased_bytes(const block_image& image, std::uint32_t from, std::uint32_t to,
                           std::uint32_t chunk) {
    std::uint32_t erased_count = 0;
    if (image.bytes != nullptr) {
        for (std::uint32_t at = from; at < to; at += chunk) {
            const std::uint32_t bytes = std::min(chunk, to - at);
            if (all_erased(image.bytes + at, bytes)) {
                erased_count += bytes;
            }
        }
        return erased_count;
    }
    const std::uint32_t span = image.piece->span;
    for (std::uint32_t at = from; at < to; at += span) {
        erased_count += image.piece->erased[at / span];
    }
    return erased_count;
}

void add_entry(const plan_block& entry) {
    plan_totals& t = plan.totals;
    ++t.blocks;
    if (entry.differs) {
        ++t.differ;
    }
    if (entry.action == plan_action::keep) {
        ++t.kept;
    } else {
        ++t.erases;
        if (entry.size < plan.chips.geometry.sector_size) {
            ++t.parameter_erases;
        }
    }
    t.bytes += entry.bytes;
    if (plan.count < plan.blocks.size()) {
        plan.blocks[plan.count++] = entry;
    }
}

// Whether the update block at address is the first block of an image whose
// signature goes in last (plan_signature_last).
bool signed_first_block(std::uint32_t address) {
    return plan.signed_first.last && address == plan.signed_first.address;
}

bool buffered_write(std::uint32_t length) {
    const plan_chips& c = plan.chips;
    return c.writes == part_writes::buffered && length > word_mode_units * c.unit_bytes;
}

// The programs of the image bytes [from, to) of a write of length bytes
// (image from its start), one erase block of it, as the driver sends them:
// unit by unit for a short run or a part without buffer, else one buffer
// program per chunk, a chunk ending at the buffer's boundary. The first
// block of an image whose signature goes in last sends even a short run
// through the buffer (a boot record alone). Under /K a unit or chunk that
// is all 0xFF is not sent. Returns the image bytes sent.
std::uint32_t count_programs(std::uint32_t address, const block_image& image, std::uint32_t from,
                             std::uint32_t to) {
    const plan_chips& c = plan.chips;
    const bool buffered = buffered_write(image.length) ||
                          (c.writes == part_writes::buffered && signed_first_block(address));
    const std::uint32_t chunk = buffered ? plan_chunk_bytes(c) : c.unit_bytes;
    const std::uint32_t erased_count =
        plan.keep_unchanged ? erased_bytes(image, from, to, chunk) : 0;
    // Only the last chunk of the image may be short: a remainder in the
    // erased bytes is that chunk.
    const std::uint32_t chunks = (to - from + chunk - 1) / chunk;
    const std::uint32_t erased_chunks = (erased_count + chunk - 1) / chunk;
    // Unit by unit, every chunk is one unit program.
    if (buffered) {
        plan.totals.buffer_programs += chunks - erased_chunks;
    } else {
        plan.totals.word_programs += chunks - erased_chunks;
    }
    return to - from - erased_count;
}

std::uint64_t tenths_rounded(std::uint64_t us) {
    return (us + us_per_tenth / 2) / us_per_tenth;
}

std::uint64_t tenths_up(std::uint64_t us) {
    return (us + us_per_tenth - 1) / us_per_tenth;
}

// Adds the erase blocks of one update block, written unless /K finds that
// it holds its bytes.
void add_block(std::uint32_t address, std::uint32_t block, const block_image& image, bool holds) {
    const std::uint32_t length = image.length;
    const bool keep = plan.keep_unchanged && holds;
    for (std::uint32_t at = 0; at < block;) {
        const std::uint32_t size = plan_erase_block_size(address + at);
        if (size == 0) {
            return;
        }
        plan_block entry{address + at, size, keep ? plan_action::keep : plan_action::write, !holds,
                         0};
        if (!keep && at < length) {
            entry.bytes = count_programs(address, image, at, std::min(length, at + size));
        }
        add_entry(entry);
        at += size;
    }
    // The first block of a boot record goes in with its signature erased;
    // the signature follows on its own, unit by unit, once every block is in.
    if (!keep && signed_first_block(address)) {
        plan.totals.word_programs += boot_signature_size / plan.chips.unit_bytes;
    }
}

// The block holds the image but for its signature, which reads erased.
bool holds_but_signature(const std::uint8_t* image, std::uint32_t length, const std::uint8_t* flash,
                         std::uint32_t block) {
    constexpr std::uint32_t behind = boot_signature_offset + boot_signature_size;
    return length >= behind && std::memcmp(flash, image, boot_signature_offset) == 0 &&
           !all_erased(image + boot_signature_offset, boot_signature_size) &&
           all_erased(flash + boot_signature_offset, boot_signature_size) &&
           std::memcmp(flash + behind, image + behind, length - behind) == 0 &&
           all_erased(flash + length, block - length);
}

// A first block kept while its signature is programmed at the end, unit by
// unit: its bytes count in the first entry.
void keep_for_the_signature(std::uint32_t address, std::uint32_t block) {
    const std::size_t first = plan.count;
    for (std::uint32_t at = 0; at < block;) {
        const std::uint32_t size = plan_erase_block_size(address + at);
        if (size == 0) {
            break;
        }
        add_entry({address + at, size, plan_action::keep, at == 0, 0});
        at += size;
    }
    if (plan.count > first) {
        plan.blocks[first].bytes = boot_signature_size;
    }
    plan.totals.bytes += boot_signature_size;
    plan.totals.word_programs += boot_signature_size / plan.chips.unit_bytes;
}

plan_totals difference(const plan_totals& after, const plan_totals& before) {
    plan_totals d{};
    d.blocks = after.blocks - before.blocks;
    d.erases = after.erases - before.erases;
    d.kept = after.kept - before.kept;
    d.differ = after.differ - before.differ;
    d.bytes = after.bytes - before.bytes;
    d.parameter_erases = after.parameter_erases - before.parameter_erases;
    d.buffer_programs = after.buffer_programs - before.buffer_programs;
    d.word_programs = after.word_programs - before.word_programs;
    return d;
}

// Turns the written first block back into a kept one, or a kept one into
// the write it was planned as (forward).
void apply_signed(const signed_block& first, bool forward) {
    const plan_totals& d = first.as_written;
    const auto sign = [forward](auto& total, auto by) {
        total = forward ? total + by : total - by;
    };
    sign(plan.totals.erases, d.erases);
    sign(plan.totals.bytes, d.bytes);
    sign(plan.totals.parameter_erases, d.parameter_erases);
    sign(plan.totals.buffer_programs, d.buffer_programs);
    sign(plan.totals.word_programs, d.word_programs);
    if (forward) {
        plan.totals.kept -= d.erases;
    } else {
        plan.totals.kept += d.erases;
    }
}

// The entries of the first block, as far as the plan keeps them.
std::size_t signed_entries(const signed_block& first) {
    return std::min({first.count, first.bytes.size(), plan.count - first.first});
}

void undo_write(signed_block& first) {
    apply_signed(first, false);
    for (std::size_t i = 0; i < signed_entries(first); ++i) {
        plan_block& entry = plan.blocks[first.first + i];
        first.bytes[i] = entry.bytes;
        entry.action = plan_action::keep;
        entry.bytes = 0;
    }
}

// Once every block is planned: a first block kept with its signature in
// place is written after all when another block is.
void settle() {
    signed_block& first = plan.signed_first;
    if (!first.held || first.settled) {
        return;
    }
    first.settled = true;
    if (plan.totals.erases == 0) {
        return;
    }
    first.rewritten = true;
    apply_signed(first, true);
    for (std::size_t i = 0; i < signed_entries(first); ++i) {
        plan_block& entry = plan.blocks[first.first + i];
        entry.action = plan_action::write;
        entry.bytes = first.bytes[i];
    }
}

// The block an interrupted run left incomplete: written again, even where
// it holds its bytes.
void redo_block(std::uint32_t address, std::uint32_t block, const block_image& image,
                const std::uint8_t* flash) {
    const bool holds = image_held(image, flash, block);
    const std::size_t first = plan.count;
    add_block(address, block, image, false);
    for (std::size_t i = first; i < plan.count; ++i) {
        plan.blocks[i].action = plan_action::redo;
        if (holds) {
            plan.blocks[i].differs = false;
            --plan.totals.differ;
        }
    }
}

} // namespace

std::uint32_t plan_buffer_units(std::uint32_t key) {
    constexpr std::uint32_t small_buffer = 16;
    constexpr std::uint32_t large_buffer = 32;
    // The 0x88xx and 0x89xx codes (K3/K18, P30/P33) have 64-byte buffers.
    constexpr std::uint32_t large_family = 0x8800;
    const auto code = static_cast<std::uint16_t>(key & 0xFFFF);
    return code >= large_family ? large_buffer : small_buffer;
}

plan_chips plan_chips_for(std::uint32_t key, std::uint32_t bus_width) {
    const std::uint32_t chips = bus_width == 32 ? 2 : 1;
    const auto device_code = static_cast<std::uint16_t>(key & 0xFFFF);
    plan_chips c{};
    c.key = key;
    c.unit_bytes = 2 * chips;
    c.geometry = part_geometry_of(key, chips);
    if (chips == 1) {
        c.writes = single_chip_accepts(device_code) ? part_writes::buffered : part_writes::refused;
    } else {
        c.writes = pair_writes(key);
    }
    c.buffer_units = plan_buffer_units(key);
    return c;
}

void plan_begin(const plan_chips& chips, bool keep_unchanged) {
    plan.chips = chips;
    plan.keep_unchanged = keep_unchanged;
    plan.redo = false;
    plan.redo_address = 0;
    plan.signed_first = signed_block{};
    plan.totals = plan_totals{};
    plan.count = 0;
}

void plan_redo(std::uint32_t address) {
    plan.redo = true;
    plan.redo_address = address;
}

void plan_signature_last(std::uint32_t first_block) {
    plan.signed_first.last = true;
    plan.signed_first.address = first_block;
}

std::uint32_t plan_erase_block_size(std::uint32_t address) {
    const part_geometry& g = plan.chips.geometry;
    if (g.bootblk_count == 0) {
        return g.sector_size;
    }
    chip_desc desc{};
    desc.sector_size = g.sector_size;
    desc.chip_size = g.chip_size;
    desc.bootblk_count = g.bootblk_count;
    desc.bootblk_size = g.bootblk_size;
    desc.bootblk_at_bottom = 1;
    return boot_block_lookup(desc, address);
}

void plan_update_block(std::uint32_t address, std::uint32_t block, const std::uint8_t* image,
                       std::uint32_t length, const std::uint8_t* flash) {
    const block_image bytes{image, nullptr, length};
    if (plan.redo && address == plan.redo_address) {
        redo_block(address, block, bytes, flash);
        return;
    }
    signed_block& first = plan.signed_first;
    if (!signed_first_block(address) || !plan.keep_unchanged) {
        add_block(address, block, bytes, image_held(bytes, flash, block));
        return;
    }
    if (holds_but_signature(image, length, flash, block)) {
        keep_for_the_signature(address, block);
        return;
    }
    const bool holds = block_holds(image, length, flash, block);
    if (!holds) {
        add_block(address, block, bytes, false);
        return;
    }
    // Kept for now; written after all if another block is written.
    const plan_totals before = plan.totals;
    first.first = plan.count;
    add_block(address, block, bytes, false);
    first.count = plan.count - first.first;
    // Planned as a write, though it holds what the run leaves there.
    for (std::size_t i = first.first; i < plan.count; ++i) {
        plan.blocks[i].differs = false;
        --plan.totals.differ;
    }
    first.as_written = difference(plan.totals, before);
    first.held = true;
    undo_write(first);
}

bool plan_piece_tells(std::uint32_t length) {
    return plan.chips.writes != part_writes::buffered || buffered_write(length);
}

void plan_update_piece(std::uint32_t address, std::uint32_t block, const plan_piece& piece,
                       const std::uint8_t* flash) {
    const block_image known{nullptr, &piece, piece.length};
    if (plan.redo && address == plan.redo_address) {
        redo_block(address, block, known, flash);
        return;
    }
    add_block(address, block, known, image_held(known, flash, block));
}

std::uint32_t plan_chunk_bytes(const plan_chips& chips) {
    return chips.writes == part_writes::buffered ? chips.buffer_units * chips.unit_bytes
                                                 : chips.unit_bytes;
}

std::uint32_t plan_smallest_block(const plan_chips& chips) {
    const part_geometry& g = chips.geometry;
    return g.bootblk_count != 0 && g.bootblk_size != 0 ? g.bootblk_size : g.sector_size;
}

void plan_erase_block(std::uint32_t address, std::uint32_t size, const std::uint8_t* flash) {
    const bool differs = !all_erased(flash, size);
    if (plan.redo && address == plan.redo_address) {
        add_entry({address, size, plan_action::redo, differs, 0});
        return;
    }
    const bool keep = plan.keep_unchanged && !differs;
    add_entry({address, size, keep ? plan_action::keep : plan_action::erase, differs, 0});
}

std::size_t plan_block_count() {
    settle();
    return plan.count;
}

const plan_block& plan_block_at(std::size_t index) {
    settle();
    return plan.blocks[std::min(index, plan.blocks.size() - 1)];
}

bool plan_erased_span(std::uint32_t& first, std::uint32_t& end) {
    settle();
    bool any = false;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const plan_block& b = plan.blocks[i];
        if (b.action == plan_action::keep) {
            continue;
        }
        if (!any) {
            first = b.address;
        }
        end = b.address + b.size;
        any = true;
    }
    return any;
}

bool plan_rewrites_signed_block() {
    settle();
    return plan.signed_first.rewritten;
}

plan_totals plan_figures() {
    settle();
    return plan.totals;
}

plan_time plan_seconds() {
    settle();
    const part_times& times = part_times_of(plan.chips.key);
    const plan_totals& t = plan.totals;
    // In 64 bits: a whole flash of erases at their maximum passes 2^32 us.
    const std::uint64_t erases = t.erases;
    const std::uint64_t parameter_erases = t.parameter_erases;
    const std::uint64_t main_erases = erases - parameter_erases;
    const auto sum = [&](std::uint32_t op_time::*column) {
        return main_erases * (times.main_erase.*column) +
               parameter_erases * (times.parameter_erase.*column) +
               t.buffer_programs * (times.buffer_program.*column) +
               t.word_programs * (times.word_program.*column);
    };
    // A locked block costs a lock-bit clear before its erase.
    return {sum(&op_time::typical_us), sum(&op_time::max_us) + erases * times.lock_clear.max_us};
}

void format_plan_summary(char* out, std::size_t size) {
    const plan_totals t = plan_figures();
    const plan_time time = plan_seconds();
    const std::uint64_t typical = tenths_rounded(time.typical_us);
    const std::uint64_t most = tenths_up(time.max_us);
    std::snprintf(out, size,
                  "Plan: erase %u, keep %u of %u Blocks (%u differ from the Flash), program %u "
                  "Bytes, about %u.%u s on the Chips (at most %u.%u s)",
                  static_cast<unsigned>(t.erases), static_cast<unsigned>(t.kept),
                  static_cast<unsigned>(t.blocks), static_cast<unsigned>(t.differ),
                  static_cast<unsigned>(t.bytes), static_cast<unsigned>(typical / 10),
                  static_cast<unsigned>(typical % 10), static_cast<unsigned>(most / 10),
                  static_cast<unsigned>(most % 10));
}

void plan_power_on() {
    plan_begin(plan_chips{}, false);
}
