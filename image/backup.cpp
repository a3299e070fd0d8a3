#include "image/backup.h"

#include "access/access.h"
#include "image/actions.h"
#include "image/checked.h"
#include "image/dump.h"
#include "image/fingerprint.h"
#include "image/header.h"
#include "image/journal.h"
#include "image/plan.h"
#include "platform/console.h"
#include "platform/run_status.h"
#include "platform/services.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The backup keeps one fingerprint per piece of the span as long as its
// smallest block: every block the run erases (a main block of the update,
// a boot block of the erase) is a whole number of them. 8192 pieces cover
// 64 MB of flash in blocks of 8 KB.
constexpr std::uint32_t max_prints = 8192;

struct backup_state {
    bool attempted = false;
    bool failed = false;
    bool active = false; // written: the erases compare with it
    backup_span span{};
    std::uint32_t piece = 0; // the length each fingerprint covers
    std::array<std::uint32_t, max_prints> prints{};
};

backup_state state;

// The backup file's header as it must read back.
std::uint8_t header_bytes[image_header_size];

struct block_range {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // start == end: no block
};

bool range_empty(const block_range& range) {
    return range.end <= range.start;
}

// The start of the block that holds address, and its size (0: no chip).
std::uint32_t block_start(std::uint32_t address, std::uint32_t& size) {
    size = flash_block_size_at(address);
    return size == 0 ? address : address - address % size;
}

// The blocks that hold a byte of [address, address + size); under
// changed_only, from the first to the last of them that does not read
// erased or that an interrupted run left in progress (it is erased again
// however it reads). known is false when the range is not one the erase
// accepts.
block_range erase_blocks_of(std::uint32_t address, std::uint32_t size, bool changed_only,
                            bool& known) {
    block_range range;
    known = range_mapped(address, size) && range_in_flash(address, size);
    if (!known || size == 0) {
        return range;
    }
    const std::uint64_t end = std::uint64_t{address} + size;
    std::uint32_t block = 0;
    for (std::uint64_t at = block_start(address, block); at < end; at += block) {
        block = flash_block_size_at(static_cast<std::uint32_t>(at));
        if (block == 0) {
            known = false;
            return block_range{};
        }
        const auto start = static_cast<std::uint32_t>(at);
        if (changed_only && !journal_redo(start) && flash_reads(start, nullptr, block)) {
            continue;
        }
        if (range_empty(range)) {
            range.start = at;
        }
        range.end = at + block;
    }
    return range;
}

// The blocks the update of the checked image, placed at address, writes:
// from its destination to the end of its last block; under changed_only,
// from the first to the last block that does not hold its bytes yet.
block_range update_blocks_of(std::uint32_t address, bool changed_only, bool& known) {
    const checked_image& checked = image_as_checked();
    const std::uint32_t block = checked.cut.block;
    image_placement placed{placement_raw, address, {}, false, 0, false};
    if (has_image_magic(checked.header, checked.header_count)) {
        bitmap_record bitmap{};
        placed = locate_image(checked.header, address, bitmap);
    }
    known = block != 0 && placed.placement != placement_refused && placed.destination % block == 0;
    if (!known) {
        return block_range{};
    }
    const std::uint64_t end = placement_end(placed, checked.length);
    const std::uint64_t rounded = (end + block - 1) / block * block;
    known = range_mapped(placed.destination, rounded - placed.destination);
    if (!known || !changed_only) {
        return known ? block_range{placed.destination, rounded} : block_range{};
    }
    // Under /K the plan made before the question says which blocks the
    // update erases (it decides the first block of a boot record with the
    // rest in view).
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    return plan_erased_span(first, last) ? block_range{first, last} : block_range{};
}

// The smallest block of the span: the length of one fingerprint.
std::uint32_t smallest_block(const backup_span& span) {
    std::uint32_t smallest = 0;
    const std::uint64_t end = std::uint64_t{span.start} + span.size;
    for (std::uint64_t at = span.start; at < end;) {
        const std::uint32_t block = flash_block_size_at(static_cast<std::uint32_t>(at));
        if (block == 0) {
            return 0;
        }
        smallest = smallest == 0 || block < smallest ? block : smallest;
        at += block;
    }
    return smallest;
}

// The single place where a backup that failed, or was refused, is reported
// and decides the run's outcome: nothing in the flash has changed.
bool backup_failure(const char* path, const char* why) {
    state.failed = true;
    report_failure("Backup to %s failed: %s\n\r", path, why);
    return false;
}

// Why a write of the backup failed, from the system's answer.
const char* write_failure_text() {
    if (errno == ENOSPC) {
        return "no space";
    }
    return errno == 0 ? "short write" : std::strerror(errno);
}

// Writes the span after the header, straight from the mapped flash, one
// window piece at a time, and adds its bytes to sum; false on a short write.
bool write_span(std::FILE* file, const backup_span& span, std::uint32_t& sum) {
    std::uint32_t address = span.start;
    for (std::uint32_t left = span.size; left > 0;) {
        const std::uint32_t length = window_piece_length(address, left);
        const std::uint8_t* data = flash_at(address);
        sum = checksum_add(sum, data, length, image_header_size);
        errno = 0;
        if (std::fwrite(data, 1, length, file) != length) {
            return false;
        }
        address += length;
        left -= length;
    }
    return true;
}

// Whether the next length bytes of the file are those at expected.
bool reads_back(std::FILE* file, const std::uint8_t* expected, std::uint32_t length) {
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t chunk = length - done < io_buffer_size ? length - done : io_buffer_size;
        if (std::fread(io_buffer, 1, chunk, file) != chunk ||
            std::memcmp(io_buffer, expected + done, chunk) != 0) {
            return false;
        }
        done += chunk;
    }
    return true;
}

// Reads the whole file back from its start: the header with its checksum,
// the span as the flash holds it, and nothing after it.
bool file_reads_back(std::FILE* file, const backup_span& span) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0 ||
        !reads_back(file, header_bytes, image_header_size)) {
        return false;
    }
    std::uint32_t address = span.start;
    for (std::uint32_t left = span.size; left > 0;) {
        const std::uint32_t length = window_piece_length(address, left);
        if (!reads_back(file, flash_at(address), length)) {
            return false;
        }
        address += length;
        left -= length;
    }
    return std::fgetc(file) == EOF;
}

// Writes the backup file under the flash lock: header, span, checksum, and
// the read-back; null when all of it is in the file, else why not.
const char* save_span(std::FILE* file, const backup_span& span) {
    bool written = false;
    errno = 0;
    std::uint32_t sum = write_image_header(file, span.start, span.size, 0, &written);
    if (!written || !write_span(file, span, sum)) {
        return write_failure_text();
    }
    errno = 0;
    if (!write_checksum(file, sum)) {
        return write_failure_text();
    }
    encode_header(dump_header(span.start, span.size, 0), header_bytes);
    write_le32(header_bytes + header_offset::checksum, sum);
    return file_reads_back(file, span) ? nullptr : "read back differs";
}

std::uint32_t piece_print(std::uint32_t address) {
    return crc32c(0, flash_at(address), state.piece);
}

// Fingerprints of [start, start + size) of the span as the flash holds it now.
void take_prints(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{start} + size;
    for (std::uint64_t at = start; at < end; at += state.piece) {
        const auto index = static_cast<std::size_t>((at - state.span.start) / state.piece);
        state.prints[index] = piece_print(static_cast<std::uint32_t>(at));
    }
}

bool span_covers(std::uint32_t start, std::uint32_t size) {
    return start >= state.span.start &&
           std::uint64_t{start} + size <= std::uint64_t{state.span.start} + state.span.size;
}

} // namespace

backup_span backup_span_of(const backup_request& request) {
    block_range action;
    bool action_known = false;
    if (request.update) {
        action = update_blocks_of(request.address, request.keep_unchanged, action_known);
    } else if (request.erase) {
        action =
            erase_blocks_of(request.address, request.size, request.keep_unchanged, action_known);
    }
    block_range registry;
    bool registry_known = false;
    if (request.registry) {
        registry = erase_blocks_of(request.registry_base, request.registry_size,
                                   request.keep_unchanged, registry_known);
    }
    block_range span = action_known ? action : registry;
    if (action_known && registry_known && !range_empty(registry)) {
        span = range_empty(span)
                   ? registry
                   : block_range{span.start < registry.start ? span.start : registry.start,
                                 span.end > registry.end ? span.end : registry.end};
    }
    const bool known = action_known || registry_known;
    if (!known || range_empty(span)) {
        return backup_span{0, 0, known};
    }
    return backup_span{static_cast<std::uint32_t>(span.start),
                       static_cast<std::uint32_t>(span.end - span.start), true};
}

bool backup_path_allowed(const char* path, const char* image) {
    if (path[0] == '\0' || file_is_board_file(path) ||
        (image != nullptr && file_same(path, image))) {
        state.attempted = true;
        return backup_failure(path, "cannot open");
    }
    return true;
}

bool write_backup(const char* path, const backup_span& span) {
    if (state.attempted || !span.known) {
        return !state.failed;
    }
    state.attempted = true;
    if (span.size == 0) {
        print_msg(msg_progress, "Backup not needed: no Block changes\n\r");
        return true;
    }
    print_msg(msg_progress, "Backup 0x%08x Size 0x%x to %s\n\r", static_cast<unsigned>(span.start),
              static_cast<unsigned>(span.size), path);
    state.span = span;
    state.piece = smallest_block(span);
    if (state.piece == 0 || span.size / state.piece > max_prints) {
        return backup_failure(path, "too many Blocks");
    }
    std::FILE* file = file_create(path);
    if (file == nullptr) {
        return backup_failure(path, "cannot open");
    }
    // Every write goes straight from the mapped flash to the file, so that a
    // full file system is seen at the write that meets it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const mutex_handle lock = take_flash_lock();
    const char* why = save_span(file, span);
    if (why == nullptr) {
        take_prints(span.start, span.size);
    }
    release_flash_lock(lock);
    if (why != nullptr) {
        file_discard(file);
        return backup_failure(path, why);
    }
    errno = 0;
    if (!file_commit(file)) {
        return backup_failure(path, write_failure_text());
    }
    state.active = true;
    return true;
}

void report_backup_dry_run(const char* path, const backup_span& span) {
    if (!span.known) {
        return;
    }
    if (span.size == 0) {
        print_msg(msg_progress, "Backup not needed: no Block changes\n\r");
        return;
    }
    print_msg(msg_progress, "Backup 0x%08x Size 0x%x to %s not written: dry Run\n\r",
              static_cast<unsigned>(span.start), static_cast<unsigned>(span.size), path);
}

bool backup_attempted() {
    return state.attempted;
}

bool backup_failed() {
    return state.failed;
}

bool backup_holds_block(std::uint32_t start, std::uint32_t size) {
    if (!state.active) {
        return true;
    }
    bool holds = span_covers(start, size);
    const std::uint64_t end = std::uint64_t{start} + size;
    for (std::uint64_t at = start; holds && at < end; at += state.piece) {
        const auto index = static_cast<std::size_t>((at - state.span.start) / state.piece);
        holds = state.prints[index] == piece_print(static_cast<std::uint32_t>(at));
    }
    if (!holds) {
        // The single place where the stop of a run whose flash moved under
        // it is reported and decides the run's outcome.
        // Someone else changed the flash: the run no longer leaves it as
        // it found it, whatever it did itself.
        note_flash_changed();
        report_failure("Flash at 0x%08x changed since its Backup\n\r",
                       static_cast<unsigned>(start));
    }
    return holds;
}

void backup_block_changed(std::uint32_t start, std::uint32_t size) {
    if (state.active && span_covers(start, size)) {
        take_prints(start, size);
    }
}

void backup_power_on() {
    state = backup_state{};
    std::memset(header_bytes, 0, sizeof header_bytes);
}
