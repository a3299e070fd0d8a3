// The utility's side of the plan: the chips attached, the flash under the
// lock, and the lines the plan shows.
#include "image/dry_run.h"

#include "access/access.h"
#include "access/layout.h"
#include "image/actions.h"
#include "image/erased_chunks.h"
#include "image/journal.h"
#include "image/plan.h"
#include "image/update.h"
#include "platform/console.h"

namespace {

constexpr std::size_t summary_size = 192;

// Whether the plan takes piece index, length bytes, from the check's counts:
// counted in the chunks these chips take, and long enough for the buffer.
bool counts_tell(std::uint32_t index, std::uint32_t length) {
    return erased_chunks_of(index) != nullptr &&
           erased_chunks_shape() == attached_chunk_shape(usable_block_size()) &&
           plan_piece_tells(length);
}

const char* action_text(plan_action action) {
    switch (action) {
    case plan_action::keep:
        return "keep ";
    case plan_action::write:
        return "write ";
    case plan_action::erase:
        return "erase ";
    case plan_action::redo:
        return "redo ";
    }
    return "";
}

void block_lines() {
    for (std::size_t i = 0; i < plan_block_count(); ++i) {
        const plan_block& b = plan_block_at(i);
        print_msg(msg_transfer, "\rN:0x%08x,0x%04x:%s", static_cast<unsigned>(b.address),
                  static_cast<unsigned>(b.size), action_text(b.action));
        if (b.action == plan_action::write || b.action == plan_action::redo) {
            print_msg(msg_transfer, "%u ", static_cast<unsigned>(b.bytes));
        }
    }
}

void summary_line() {
    char text[summary_size];
    format_plan_summary(text, sizeof text);
    print_msg(msg_progress, "\n\r%s\n\r", text);
}

// Shows a plan that was made: the block lines in a dry run, then the
// summary, under the console's mask as the user set it.
void show(plan_view view, std::int32_t result) {
    if (result != 0) {
        return;
    }
    if (view == plan_view::made) {
        return;
    }
    if (view == plan_view::dry_run) {
        block_lines();
    }
    summary_line();
}

// The mask while a plan is made: the update's and the erase's own lines are
// left out, its refusals are shown in a dry run only.
std::uint32_t planning_mask(plan_view view) {
    return view == plan_view::summary ? 0 : verbosity & msg_error;
}

// Plans the erase blocks of [address, address + size), as erase_partition
// walks them.
std::int32_t plan_erase_blocks(std::uint32_t address, std::uint32_t size) {
    if (size == 0) {
        return 0;
    }
    if (!check_flash_range("Erase", address, size)) {
        return -1;
    }
    // The same erase as an interrupted one redoes its block, as the run would.
    journal_set_run(0, 0, address, size);
    const std::uint64_t end = std::uint64_t{address} + size;
    const std::uint32_t first = plan_erase_block_size(address);
    if (first == 0) {
        report_failure("Erase 0x%08x: no Flash Block there\n\r", static_cast<unsigned>(address));
        return -1;
    }
    for (std::uint64_t at = address - address % first; at < end;) {
        const auto start = static_cast<std::uint32_t>(at);
        const std::uint32_t block = plan_erase_block_size(start);
        if (block == 0 || !range_mapped(start, block)) {
            report_failure("Erase 0x%08x: no Flash Block there\n\r", static_cast<unsigned>(start));
            return -1;
        }
        if (journal_redo(start)) {
            plan_redo(start);
        }
        plan_erase_block(start, block, flash_at(start));
        at += block;
    }
    return 0;
}

} // namespace

// The attached chip as the plan sees it: the part's figures from the
// drivers' table, the geometry as the driver found it.
plan_chips attached_plan_chips() {
    const chip_desc* chip = get_chip();
    const flash_layout* layout = get_layout();
    const std::uint32_t bus = layout != nullptr && layout->bus_width == 32 ? 32 : 16;
    if (chip == nullptr) {
        return plan_chips_for(0, bus);
    }
    const std::uint32_t key =
        bus == 32 ? chip->device_id : part_key(static_cast<std::uint16_t>(chip->device_id));
    plan_chips chips = plan_chips_for(key, bus);
    chips.geometry = {chip->sector_size, chip->chip_size,
                      chip->bootblk_at_bottom != 0 ? chip->bootblk_count : 0, chip->bootblk_size};
    return chips;
}

block_data plan_piece_data(std::FILE* file, std::uint32_t index) {
    const std::uint32_t length = checked_piece_length(index);
    if (length == 0 || counts_tell(index, length)) {
        return {length, length, true};
    }
    if (!seek_piece(file, index)) {
        return {length, length, false};
    }
    return read_piece(file, index, 0);
}

void plan_update_block_here(std::uint32_t destination, std::uint32_t block, std::uint32_t index,
                            std::uint32_t length) {
    if (counts_tell(index, length)) {
        const plan_piece piece{length, image_as_checked().prints[index], erased_chunks_shape().span,
                               erased_chunks_of(index)};
        plan_update_piece(destination, block, piece, flash_at(destination));
        return;
    }
    plan_update_block(destination, block, io_buffer, length, flash_at(destination));
}

void show_made_plan(plan_view view) {
    show(view, 0);
}

std::int32_t show_update_plan(const char* path, std::uint32_t address, bool keep_unchanged,
                              plan_view view) {
    plan_begin(attached_plan_chips(), keep_unchanged);
    const std::uint32_t mask = verbosity;
    verbosity = planning_mask(view);
    const std::int32_t result = plan_update_partition(path, address, keep_unchanged);
    verbosity = mask;
    show(view, result);
    return result;
}

std::int32_t show_erase_plan(std::uint32_t address, std::uint32_t size, bool keep_unchanged,
                             plan_view view) {
    plan_begin(attached_plan_chips(), keep_unchanged);
    const std::uint32_t mask = verbosity;
    verbosity = planning_mask(view);
    const mutex_handle lock = take_flash_lock();
    const std::int32_t result = plan_erase_blocks(address, size);
    release_flash_lock(lock);
    verbosity = mask;
    show(view, result);
    return result;
}
