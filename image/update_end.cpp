#include "image/update_end.h"

#include "access/access.h"
#include "image/actions.h"
#include "image/checked.h"
#include "image/failure.h"
#include "image/fingerprint.h"
#include "image/journal.h"
#include "platform/console.h"

#include <cstring>

namespace {

// Whether the block at address holds the length bytes at expected, and
// erased flash behind them.
bool block_reads(std::uint32_t address, std::uint32_t block, const std::uint8_t* expected,
                 std::uint32_t length) {
    return flash_reads(address, expected, length) &&
           flash_reads(address + length, nullptr, block - length);
}

void report_verify_failed(std::uint32_t block_start, std::uint32_t at, std::uint8_t wanted,
                          std::uint8_t found) {
    report_failure("Verify failed at 0x%08x (0x%08x: expected 0x%02x, found 0x%02x)\n\r",
                   static_cast<unsigned>(block_start), static_cast<unsigned>(at),
                   static_cast<unsigned>(wanted), static_cast<unsigned>(found));
}

// Reports the first byte of [address, address + length) that does not read
// as expected (erased when null); false when there is none.
bool report_difference(std::uint32_t block_start, std::uint32_t address,
                       const std::uint8_t* expected, std::uint32_t length) {
    std::uint32_t at = address;
    std::uint8_t wanted = 0;
    std::uint8_t found = 0;
    if (!first_flash_difference(address, expected, length, at, wanted, found)) {
        return false;
    }
    report_verify_failed(block_start, at, wanted, found);
    return true;
}

// The boot record's bytes around its signature, which is checked on its own.
bool record_reads(const written_range& range) {
    const std::uint32_t behind = boot_signature_offset + boot_signature_size;
    return flash_reads(range.destination, range.record, boot_signature_offset) &&
           flash_reads(range.destination + behind, range.record + behind,
                       boot_record_size - behind);
}

// The piece's bytes in the flash against the check's fingerprint.
bool piece_reads(std::uint32_t index, std::uint32_t address, std::uint32_t length) {
    // A block never crosses a window: it is one run of mapped flash.
    return length == 0 || piece_as_checked(index, flash_at(address), length);
}

// Names the first byte that differs in a block whose reading failed.
void report_block(const written_range& range, std::FILE* file, std::uint32_t index,
                  std::uint32_t start, std::uint32_t offset, std::uint32_t length) {
    if (offset != 0) {
        const std::uint32_t behind = boot_signature_offset + boot_signature_size;
        if (report_difference(start, start, range.record, boot_signature_offset) ||
            report_difference(start, start + behind, range.record + behind,
                              boot_record_size - behind)) {
            return;
        }
    }
    const bool again = read_piece_again(file, index, io_buffer);
    if (again && report_difference(start, start + offset, io_buffer, length)) {
        return;
    }
    if (report_difference(start, start + offset + length, nullptr, range.block - offset - length)) {
        return;
    }
    // The file no longer holds what the check read, so the byte cannot be
    // named: the block start stands for it.
    report_verify_failed(start, start + offset, 0, *flash_at(start + offset));
}

} // namespace

void hold_back_signature(written_range& range, std::uint8_t* first) {
    range.has_record = true;
    std::memcpy(range.signature, first + boot_signature_offset, boot_signature_size);
    std::memset(first + boot_signature_offset, erased_byte, boot_signature_size);
    std::memcpy(range.record, first, boot_record_size);
}

bool first_block_holds(const written_range& range, std::uint8_t* first, std::uint32_t length) {
    if (block_reads(range.destination, range.block, first, length)) {
        return true;
    }
    if (!range.has_record) {
        return false;
    }
    // A signature already in place: the block holds the image as it is.
    std::memcpy(first + boot_signature_offset, range.signature, boot_signature_size);
    const bool holds = block_reads(range.destination, range.block, first, length);
    std::memset(first + boot_signature_offset, erased_byte, boot_signature_size);
    return holds;
}

bool range_reads_as_checked(const written_range& range, std::FILE* file) {
    std::uint32_t start = range.destination;
    for (std::uint32_t index = 0;; ++index, start += range.block) {
        const std::uint32_t offset =
            index == 0 && range.has_record ? static_cast<std::uint32_t>(boot_record_size) : 0;
        const std::uint32_t length = checked_piece_length(index);
        // A block with nothing to program was not erased either.
        if (offset + length != 0) {
            const bool right =
                (offset == 0 || record_reads(range)) &&
                piece_reads(index, start + offset, length) &&
                flash_reads(start + offset + length, nullptr, range.block - offset - length);
            if (!right) {
                report_block(range, file, index, start, offset, length);
                return false;
            }
        }
        if (last_checked_piece(index)) {
            return true;
        }
    }
}

bool signature_in_place(const written_range& range) {
    return flash_reads(range.destination + boot_signature_offset, range.signature,
                       boot_signature_size);
}

bool write_held_signature(const written_range& range) {
    if (!range.has_record) {
        return true;
    }
    const std::uint32_t at = range.destination + boot_signature_offset;
    if (flash_reads(at, range.signature, boot_signature_size)) {
        return true;
    }
    if (flash_reads(at, nullptr, boot_signature_size)) {
        flash_clear_failure();
        // The first block is in progress again: a cut in the signature's
        // program leaves its bits in doubt, and the resumed run redoes it.
        journal_block(range.destination);
        if (flash_write(range.signature, at, boot_signature_size) < 0) {
            report_failure("Write failed at 0x%08x%s\n\r", static_cast<unsigned>(range.destination),
                           failure_cause(range.destination, range.block, ""));
            return false;
        }
    }
    return !report_difference(range.destination, at, range.signature, boot_signature_size);
}
