#include "image/update.h"

#include "access/access.h"
#include "image/actions.h"
#include "image/backup.h"
#include "image/checked.h"
#include "image/dry_run.h"
#include "image/failure.h"
#include "image/header.h"
#include "image/journal.h"
#include "image/plan.h"
#include "image/update_end.h"
#include "platform/console.h"
#include "platform/services.h"

#include <cstdio>
#include <cstring>

namespace {

// The widest bus unit the drivers program.
constexpr std::uint32_t bus_unit = 4;

// The update's own copy of the first 512 bytes of the image file.
std::uint8_t update_header[image_header_size];

// What one update's block loop works with.
struct update_run {
    std::FILE* file;
    const char* path;
    std::uint32_t block; // the flash block the update works in
    mutex_handle lock;
    bool keep_unchanged; // /K
    bool dry;            // plans each block, changes no flash
    std::uint32_t total; // bytes taken from the file so far
    keep_tally tally;
    written_range range; // where the image goes, and its boot record
};

// The block of flash the update works in; refuses a chip it cannot serve.
std::uint32_t update_block_size() {
    const std::uint32_t block = usable_block_size();
    if (block == 0) {
        report_failure("Update: no usable Flash (Blocksize %d)\n\r",
                       static_cast<int>(flash_sectorsize()));
    }
    return block;
}

// Whether the image, placed at destination, may be written: the destination
// on a block boundary and every byte inside the flash.
bool update_fits(const image_placement& placed, std::uint64_t length, std::uint32_t block) {
    if (placed.destination % block != 0) {
        report_failure("Update Adr 0x%08x not aligned to Blocksize 0x%x\n\r",
                       static_cast<unsigned>(placed.destination), static_cast<unsigned>(block));
        return false;
    }
    return check_flash_range("Update", placed.destination,
                             placement_end(placed, length) - placed.destination);
}

// Places the image by the header in update_header (count bytes of it); the
// placement and destination come back in placed.
void place_from_header(std::uint32_t count, image_placement& placed) {
    placed.placement = placement_raw;
    if (!has_image_magic(update_header, count)) {
        return;
    }
    const std::int16_t type_word =
        static_cast<std::int16_t>(read_le16(update_header + header_offset::type_word));
    print_msg(msg_progress, "Bootheader Type %d\n\r", static_cast<int>(type_word));
    write_le16(update_header + header_offset::type_word, image_type(type_word));
    placed.placement = place_image(update_header, io_buffer, placed.destination);
}

// Whether the block already holds what the update leaves there: the bytes
// of the image, and erased flash behind them.
bool block_holds(std::uint32_t destination, std::uint32_t block, std::uint32_t length) {
    return flash_reads(destination, io_buffer, length) &&
           flash_reads(destination + length, nullptr, block - length);
}

// Erases and programs one block from the io_buffer, then reads it back: the
// bytes written, and the rest of the block erased. Reports the first fault.
// Under /K the bytes of 0xFF are left out of the programming: the block has
// just been erased, and the read-back covers them as every other byte.
// in_buffer: a short run at the block start goes through the write buffer
// too (flash_write_in_buffer).
bool program_block(std::uint32_t destination, std::uint32_t block, std::uint32_t length,
                   bool keep_unchanged, bool in_buffer) {
    print_msg(msg_transfer, "\rE:0x%08x,0x%04x:", static_cast<unsigned>(destination),
              static_cast<unsigned>(block));
    flash_clear_failure();
    if (flash_erase(destination, destination + block) < 0 || chips_refused(destination, block) ||
        !flash_reads(destination, nullptr, block)) {
        report_failure("Erase failed at 0x%08x%s\n\r", static_cast<unsigned>(destination),
                       failure_cause(destination, block, not_blank));
        return false;
    }
    print_msg(msg_transfer, "W:0x%08x,0x%04x ", static_cast<unsigned>(destination),
              static_cast<unsigned>(block));
    // The driver programs whole bus units: the bytes after a short end are
    // programmed as erased, not from what the buffer held before.
    const std::uint32_t padded = (length + bus_unit - 1) / bus_unit * bus_unit;
    std::memset(io_buffer + length, erased_byte, padded - length);
    flash_clear_failure();
    const std::int32_t written =
        in_buffer        ? flash_write_in_buffer(io_buffer, destination, length, keep_unchanged)
        : keep_unchanged ? flash_write_over_erased(io_buffer, destination, length)
                         : flash_write(io_buffer, destination, length);
    if (written < 0) {
        report_failure("Write failed at 0x%08x%s\n\r", static_cast<unsigned>(destination),
                       failure_cause(destination, block, ""));
        return false;
    }
    if (!flash_reads(destination, io_buffer, length) ||
        !flash_reads(destination + length, nullptr, block - length)) {
        // Only now, byte by byte: where and what.
        std::uint32_t at = destination;
        std::uint8_t wanted = 0;
        std::uint8_t found = 0;
        if (!first_flash_difference(destination, io_buffer, length, at, wanted, found)) {
            first_flash_difference(destination + length, nullptr, block - length, at, wanted,
                                   found);
        }
        report_failure("Verify failed at 0x%08x (0x%08x: expected 0x%02x, found 0x%02x)\n\r",
                       static_cast<unsigned>(destination), static_cast<unsigned>(at),
                       static_cast<unsigned>(wanted), static_cast<unsigned>(found));
        return false;
    }
    return true;
}

// The first block, read in the header phase (placement 1 and 2): the data
// behind the boot record for placement 2, from the start of the io_buffer
// for placement 1.
block_data read_first_block(std::FILE* file, std::int32_t placement, std::uint32_t header_count,
                            bool dry) {
    const std::uint32_t offset = placement == placement_boot_record ? boot_record_size : 0;
    block_data first = read_piece(file, 0, offset);
    first.count += header_count;
    if (placement == placement_plain && !dry) {
        // Shown whatever the verbosity.
        console_print("Read %d Bytes..\n\r", static_cast<int>(first.count));
    }
    return first;
}

// Under /K: whether the block needs no change. The first block may hold the
// image with its signature still erased, or with it in place.
bool holds_already(update_run& run, std::uint32_t destination, std::uint32_t length) {
    if (destination != run.range.destination) {
        return block_holds(destination, run.block, length);
    }
    // A signature in place stays only when no block behind it is rewritten,
    // as the plan shown before the question found.
    return first_block_holds(run.range, io_buffer, length) &&
           !(run.range.has_record && signature_in_place(run.range) && plan_rewrites_signed_block());
}

// One block of the update, for piece index, under the lock: under /K a
// block that already holds its bytes is neither unlocked, erased nor
// programmed.
bool update_block(update_run& run, std::uint32_t destination, std::uint32_t index,
                  std::uint32_t length) {
    const std::uint32_t block = run.block;
    if (run.dry) {
        if (journal_redo(destination)) {
            plan_redo(destination);
        }
        plan_update_block_here(destination, block, index, length);
        return true;
    }
    ++run.tally.blocks;
    if (run.keep_unchanged && !journal_redo(destination) &&
        holds_already(run, destination, length)) {
        print_msg(msg_transfer, "\rK:0x%08x,0x%04x ", static_cast<unsigned>(destination),
                  static_cast<unsigned>(block));
        ++run.tally.kept;
        return true;
    }
    if (!backup_holds_block(destination, block)) {
        return false;
    }
    journal_block(destination);
    // The boot record of an image without data (20 bytes) goes in as one
    // buffer program, not a unit program for each of its units.
    const bool in_buffer = run.range.has_record && destination == run.range.destination;
    const bool done = program_block(destination, block, length, run.keep_unchanged, in_buffer);
    if (done) {
        backup_block_changed(destination, block);
    }
    return done;
}

// The block loop: reads, compares, erases, programs and checks one block at
// a time, holding the lock for each block alone, and stops at the length the
// check read. A piece that differs from the check's stops the loop before
// its block is erased.
bool write_blocks(update_run& run, std::uint32_t destination, const block_data* first) {
    print_msg(msg_debug, "Start writing to adr 0x%x\n\r", static_cast<unsigned>(destination));
    for (std::uint32_t index = 0;; ++index) {
        // The plan reads no piece that the check's counts tell it enough of.
        const block_data data = index == 0 && first != nullptr ? *first
                                : run.dry                      ? plan_piece_data(run.file, index)
                                                               : read_piece(run.file, index, 0);
        if (data.count == 0) {
            break;
        }
        if (!data.as_checked) {
            report_changed_block(run.path, destination);
            return false;
        }
        if (data.length != 0) {
            // A block with nothing to program (a header without data) is not
            // erased either.
            stop_if_requested(destination);
            idle_timer_reset();
            wait_flash_lock(run.lock);
            const bool done = update_block(run, destination, index, data.length);
            release_flash_lock(run.lock);
            if (!done) {
                return false;
            }
        }
        run.total += data.count;
        destination += run.block;
        if (last_checked_piece(index)) {
            break;
        }
    }
    // A request during the last block ends the run too, now that it is done.
    stop_if_requested(destination);
    if (run.dry) {
        return true;
    }
    wait_flash_lock(run.lock);
    const bool right =
        range_reads_as_checked(run.range, run.file) && write_held_signature(run.range);
    release_flash_lock(run.lock);
    return right;
}

// The update, or with dry its plan: the same header phase, refusals and
// pieces, each block handed to the plan in place of the chips. The plan
// leaves the file open for the update that may follow it.
std::int32_t run_update(const char* path, std::uint32_t address, bool keep_unchanged, bool dry) {
    // The file the check left open, or one read here at once.
    if (!checked_image_open(path)) {
        const std::int32_t taken = take_image_unchecked(path);
        if (taken != 0) {
            return taken;
        }
    }
    const checked_image& checked = image_as_checked();
    std::FILE* file = checked.file;
    print_msg(msg_progress, "Update %s Adr: 0x%lx\n\r", path, static_cast<unsigned long>(address));
    const std::uint32_t block = update_block_size();
    if (block == 0 || block != checked.cut.block) {
        forget_checked_image();
        return -1;
    }

    const mutex_handle lock = take_flash_lock();
    image_placement placed{placement_raw, address, {}, false, 0, false};
    bool ready = header_as_checked(file, path, update_header);
    if (ready) {
        place_from_header(checked.header_count, placed);
        // A bitmap record that cannot be was reported by the placement.
        ready = placed.placement != placement_refused && update_fits(placed, checked.length, block);
    }
    if (ready && checked.too_long) {
        report_failure("Image %s has too many Blocks to check\n\r", path);
        ready = false;
    }
    block_data first{};
    // The plan takes the first block behind a plain header from the check's
    // counts like every other; it reads the one behind a boot record, whose
    // signature it compares byte by byte.
    const bool read_first =
        placed.placement == placement_boot_record || (placed.placement == placement_plain && !dry);
    if (ready && read_first) {
        first = read_first_block(file, placed.placement, checked.header_count, dry);
    }
    release_flash_lock(lock);
    if (ready && placed.placement == placement_raw) {
        // No header, or one of an unknown type: the whole file is data.
        ready = std::fseek(file, 0, SEEK_SET) == 0;
    }

    update_run run{file, path, block, lock, keep_unchanged, dry, 0, {}, {}};
    run.range.destination = placed.destination;
    run.range.block = block;
    if (ready && placed.placement == placement_boot_record) {
        // The first block goes in with its signature erased; the signature
        // follows once every block reads right.
        if (dry) {
            plan_signature_last(placed.destination);
        } else {
            hold_back_signature(run.range, io_buffer);
        }
    }
    if (ready) {
        journal_set_run(
            checked.length, journal_checksum(checked), placed.destination,
            static_cast<std::uint32_t>(placement_end(placed, checked.length) - placed.destination));
    }
    if (!dry) {
        flash_work_begin();
    }
    const bool done = ready && write_blocks(run, placed.destination, read_first ? &first : nullptr);
    if (dry) {
        return done ? 0 : -1;
    }
    flash_work_end();
    forget_checked_image();
    if (!done) {
        return -1;
    }
    if (keep_unchanged) {
        report_kept(run.tally, true);
    }
    print_msg(msg_progress, "\n\r Wrote %d [0x%08lx] Bytes", static_cast<int>(run.total),
              static_cast<unsigned long>(run.total));
    return 0;
}

} // namespace

std::int32_t update_partition(const char* path, std::uint32_t address, bool keep_unchanged) {
    return run_update(path, address, keep_unchanged, false);
}

std::int32_t plan_update_partition(const char* path, std::uint32_t address, bool keep_unchanged) {
    return run_update(path, address, keep_unchanged, true);
}

void update_power_on() {
    std::memset(update_header, 0, sizeof update_header);
}
