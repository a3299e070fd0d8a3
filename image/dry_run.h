// The plan on the attached flash and its lines on the console: the dry run
// (/N) of an update or an erase, and the summary that /K shows before its
// question. The plan itself is image/plan.h.
#pragma once

#include "image/checked.h"
#include "image/plan.h"

#include <cstdint>
#include <cstdio>

// How much of the plan the console shows.
enum class plan_view : std::uint8_t {
    summary, // /K: the summary line only; a refusal is left to the run that follows
    dry_run, // /N: every refusal, one line per block, then the summary line
    made,    // /N before its lines: every refusal, nothing of the plan yet
};

// Plans the update that update_partition would make of the image at path for
// address, without a flash change, and shows it; the file the check left
// open stays open for that update. 0 when planned, -1 when refused,
// image_not_opened when the file did not open (image/actions.h).
std::int32_t show_update_plan(const char* path, std::uint32_t address, bool keep_unchanged,
                              plan_view view);

// The same for erase_partition of [address, address + size): 0 or -1.
std::int32_t show_erase_plan(std::uint32_t address, std::uint32_t size, bool keep_unchanged,
                             plan_view view);

// Shows the plan made last (with plan_view::made) as view shows it.
void show_made_plan(plan_view view);

// The chips attached, as the plan sees them.
plan_chips attached_plan_chips();

// The piece of the image for the dry update's block at index: what the
// check counted of it stands for its bytes where that tells the plan enough
// (no bytes are read then), else its bytes are read into the io_buffer.
block_data plan_piece_data(std::FILE* file, std::uint32_t index);

// The dry update's block for piece index, length bytes, at destination:
// planned from the check's counts, or from the bytes plan_piece_data read.
void plan_update_block_here(std::uint32_t destination, std::uint32_t block, std::uint32_t index,
                            std::uint32_t length);
