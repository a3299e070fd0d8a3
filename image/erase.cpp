#include "image/erase.h"

#include "access/access.h"
#include "image/actions.h"
#include "image/backup.h"
#include "image/failure.h"
#include "image/journal.h"
#include "platform/console.h"
#include "platform/services.h"

namespace {

// Goes through the blocks that hold a byte of [address, address + size) in
// order, at their real sizes, while visit(start, size) returns true. False
// when a block has no size (no chip there); stop is then where that is, else
// the start of the block visit declined, or the end of the last block.
template <class Visit>
bool walk_blocks(std::uint32_t address, std::uint32_t size, std::uint64_t& stop, Visit visit) {
    const std::uint32_t first = flash_block_size_at(address);
    stop = address;
    if (first == 0) {
        return false;
    }
    const std::uint64_t end = std::uint64_t{address} + size;
    for (stop = address - address % first; stop < end;) {
        const auto start = static_cast<std::uint32_t>(stop);
        const std::uint32_t block = flash_block_size_at(start);
        if (block == 0) {
            return false;
        }
        if (!visit(start, block)) {
            return true;
        }
        stop += block;
    }
    return true;
}

// Whether every block that holds a byte of [address, address + size) reads
// erased over its whole length, with no failure the chips reported there; if
// not, failed_at is the start of the first block that does not.
bool blocks_erased(std::uint32_t address, std::uint32_t size, std::uint32_t& failed_at) {
    bool erased = true;
    std::uint64_t stop = 0;
    const bool chips =
        walk_blocks(address, size, stop, [&](std::uint32_t start, std::uint32_t block) {
            erased = !chips_refused(start, block) && flash_reads(start, nullptr, block);
            return erased;
        });
    if (chips && erased) {
        return true;
    }
    failed_at = static_cast<std::uint32_t>(stop);
    return false;
}

// Erases the blocks of [address, address + size) one at a time, so that the
// erase can stop between two of them; under /K (keep_erased) the blocks that
// read erased already are left alone. A stop request ends the walk before
// the next block: stopped is then set, and next is where the erase stopped,
// else the end of the last block. A block that no longer holds what the
// backup saved of it ends the walk the same way, with moved set as well.
std::int32_t erase_blocks(std::uint32_t address, std::uint32_t size, bool keep_erased,
                          keep_tally& tally, std::uint32_t& next, bool& stopped, bool& moved) {
    std::int32_t result = 0;
    std::uint64_t stop = 0;
    stopped = false;
    const bool chips =
        walk_blocks(address, size, stop, [&](std::uint32_t start, std::uint32_t block) {
            if (stop_requested()) {
                stopped = true;
                return false;
            }
            ++tally.blocks;
            if (keep_erased && !journal_redo(start) && flash_reads(start, nullptr, block)) {
                ++tally.kept;
                return true;
            }
            if (!backup_holds_block(start, block)) {
                stopped = moved = true;
                return false;
            }
            journal_block(start);
            const std::int32_t erased = flash_erase(start, start + block);
            if (erased < 0 && result == 0) {
                result = erased;
            }
            backup_block_changed(start, block);
            return true;
        });
    next = static_cast<std::uint32_t>(stop);
    return chips ? result : flash_no_chip;
}

// Reads back the blocks of [address, end) that the erase went through (end
// is a block start, or the end of the last block) and reports the first one
// that is not erased, with its cause; false when there is one.
bool erased_as_reported(std::uint32_t address, std::uint32_t end, std::int32_t erased) {
    const std::uint32_t first_block = flash_block_size_at(address);
    std::uint32_t failed_at = first_block == 0 ? address : address - address % first_block;
    // A stop before the first block leaves nothing to read back.
    const bool none_done = end <= failed_at;
    if (none_done || (blocks_erased(address, end - address, failed_at) && erased >= 0)) {
        return true;
    }
    const std::uint32_t failed_block = flash_block_size_at(failed_at);
    report_failure("Erase failed at 0x%08x%s\n\r", static_cast<unsigned>(failed_at),
                   failure_cause(failed_at, failed_block, not_blank));
    return false;
}

} // namespace

std::int32_t erase_partition(std::uint32_t address, std::uint32_t size, bool keep_unchanged) {
    // A size of 0 erases nothing, wherever it starts.
    if (size != 0 && !check_flash_range("Erase", address, size)) {
        return -1;
    }
    const mutex_handle lock = take_flash_lock();
    idle_timer_reset();
    std::int32_t result = 0;
    keep_tally tally;
    if (size != 0) {
        journal_set_run(0, 0, address, size);
        // Every block that holds a byte of the range is erased whole, and is
        // then read back whole: a block that kept its data fails the erase
        // even where the range's own bytes happened to read erased before.
        flash_clear_failure();
        flash_work_begin();
        std::uint32_t next = 0;
        bool stopped = false;
        bool moved = false;
        const std::int32_t erased =
            erase_blocks(address, size, keep_unchanged, tally, next, stopped, moved);
        // A stopped erase reads back the blocks it went through all the same:
        // a block that failed before the stop is reported before it.
        if (!erased_as_reported(address, stopped ? next : address + size, erased) || moved) {
            result = -1;
        }
        // A request during the last block, or the read-back, ends the run
        // too, now that the blocks are done.
        stop_if_requested(next);
        flash_work_end();
    }
    release_flash_lock(lock);
    if (result == 0 && keep_unchanged) {
        report_kept(tally, false);
    }
    return result;
}
