#include "image/actions.h"

#include "access/access.h"
#include "access/layout.h"
#include "app/main_sequence.h"
#include "app/options.h"
#include "image/failure.h"
#include "image/fingerprint.h"
#include "image/header.h"
#include "platform/console.h"
#include "platform/services.h"

#include <algorithm>
#include <array>
#include <cstring>

// The drivers read their source in whole bus units (up to 32 bits).
alignas(4) std::uint8_t io_buffer[io_buffer_size];
char name_buffer[name_buffer_size];
static_assert(name_buffer_size == image_name_length + 1);
std::FILE* open_image_file = nullptr;

namespace {

constexpr const char* flash_mutex_name = "Flash Control";
// The one-window dump writes at most this much per call.
constexpr std::uint32_t dump_chunk = 0x100000;
// The widest bus unit the drivers program.
constexpr std::uint32_t bus_unit = 4;

// The update's own copy of the first 512 bytes of the image file.
std::uint8_t update_header[image_header_size];

[[noreturn]] void cannot_open(const char* path, const char* how) {
    std::snprintf(reinterpret_cast<char*>(io_buffer), io_buffer_size, "Cannot Open %s for %s", path,
                  how);
    fatal_error(1, reinterpret_cast<const char*>(io_buffer));
}

// The named mutex, waited for without time-out; null means no lock.
mutex_handle take_flash_lock() {
    mutex_handle handle = mutex_create(flash_mutex_name);
    if (handle != nullptr) {
        mutex_wait(handle);
    }
    return handle;
}
void wait_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_wait(handle);
    }
}
void release_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_release(handle);
    }
}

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

// Reports a range that the flash does not hold; true when it is usable.
bool check_flash_range(const char* what, std::uint32_t address, std::uint64_t size) {
    if (!range_in_flash(address, size)) {
        report_failure("%s 0x%08x Size 0x%llx exceeds Flash Size 0x%08x\n\r", what,
                       static_cast<unsigned>(address), static_cast<unsigned long long>(size),
                       static_cast<unsigned>(usable_flash_size()));
        return false;
    }
    if (!range_mapped(address, size)) {
        report_failure("%s 0x%08x: Flash not mapped\n\r", what, static_cast<unsigned>(address));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dump.

// Writes one piece of the range straight from the mapped flash; false after
// a short write.
bool write_from_flash(std::FILE* file, const std::uint8_t* data, std::uint32_t length,
                      std::size_t& written) {
    written = std::fwrite(data, 1, length, file);
    return written == length;
}

void report_short_write(std::uint32_t wanted, std::size_t written) {
    report_failure("Write Failed should write %d written %d\n\r", static_cast<int>(wanted),
                   static_cast<int>(written));
}

// The range inside one window, in chunks of at most 1 MB.
bool dump_one_window(std::FILE* file, std::uint32_t address, std::uint32_t size,
                     std::uint32_t& sum) {
    const std::uint8_t* data = flash_at(address);
    sum = checksum_add(sum, data, size, image_header_size);
    std::uint32_t chunk = size < dump_chunk ? size : dump_chunk;
    std::uint32_t written = 0;
    while (written < size) {
        print_msg(msg_transfer, "Write 0x%08x 0x%08x Bytes\n\r",
                  static_cast<unsigned>(address + written), static_cast<unsigned>(chunk));
        std::size_t n = 0;
        const bool complete = write_from_flash(file, data + written, chunk, n);
        written += static_cast<std::uint32_t>(n);
        if (!complete) {
            report_short_write(chunk, n);
            return false;
        }
        if (written + chunk > size) {
            chunk = size - written;
        }
    }
    print_msg(msg_transfer, "Readptr:%08lX Size:%08lX Written:%08X\r\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data + written)),
              static_cast<unsigned long>(size), static_cast<unsigned>(written));
    idle_timer_reset();
    return true;
}

// The range over two or more windows, one write per window piece.
bool dump_windows(std::FILE* file, std::uint32_t address, std::uint32_t size, std::uint32_t& sum) {
    std::uint32_t left = size;
    while (left > 0) {
        const std::uint32_t length = window_piece_length(address, left);
        const std::uint8_t* data = flash_at(address);
        sum = checksum_add(sum, data, length, image_header_size);
        std::size_t n = 0;
        const bool complete = write_from_flash(file, data, length, n);
        print_msg(msg_transfer, "Read:%08lX Size:%08lX Written:%08X\r\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)),
                  static_cast<unsigned long>(length), static_cast<unsigned>(n));
        if (!complete) {
            report_short_write(length, n);
            return false;
        }
        address += length;
        left -= length;
    }
    idle_timer_reset();
    return true;
}

bool write_checksum(std::FILE* file, std::uint32_t sum) {
    std::uint8_t bytes[checksum_length];
    write_le32(bytes, sum);
    return std::fseek(file, static_cast<long>(header_offset::checksum), SEEK_SET) == 0 &&
           std::fwrite(bytes, 1, checksum_length, file) == checksum_length &&
           std::fseek(file, 0, SEEK_END) == 0;
}

// ---------------------------------------------------------------------------
// The image as the check read it.
//
// The update writes what the check read, from the file the check opened. The
// check keeps the header bytes, the length and a fingerprint of every piece
// of the file that the update's block loop will take for one block (its
// CRC-32C, see image/fingerprint.h); the update compares the header before
// its first erase and each piece before it erases the block for it. A file
// rewritten while the question waits is refused, or stopped at its first
// changed block; a file that grows is written up to the length that was
// checked.

// The most pieces that a file the flash can hold may have: 64 MB in 128 KB
// blocks, and the short first piece behind a boot record.
constexpr std::uint32_t max_pieces = 0x4000000 / 0x20000 + 2;

// How the update cuts the file into the pieces it reads, one per block.
struct piece_cut {
    std::uint32_t start; // file offset of the first piece: 0, or behind the header
    std::uint32_t first; // the first piece's length (a block, less a boot record)
    std::uint32_t block; // every further piece's; 0: no usable flash, no pieces
};

struct checked_image {
    std::FILE* file;                        // open from the check to the end of the update
    const char* path;                       // as the check was given it
    std::uint64_t length;                   // the bytes the check read
    std::uint8_t header[image_header_size]; // the file's first bytes as read
    std::uint32_t header_count;             // up to 512
    piece_cut cut;
    std::uint32_t pieces; // fingerprints taken
    bool too_long;        // more pieces than max_pieces
    std::array<std::uint32_t, max_pieces> prints;
};

checked_image checked{};

std::uint64_t piece_offset(const piece_cut& cut, std::uint32_t index) {
    return index == 0 ? cut.start
                      : std::uint64_t{cut.start} + cut.first + std::uint64_t{index - 1} * cut.block;
}

// The bytes of piece index that lie inside the length the check read.
std::uint32_t piece_length(const piece_cut& cut, std::uint32_t index, std::uint64_t length) {
    const std::uint64_t at = piece_offset(cut, index);
    const std::uint32_t full = index == 0 ? cut.first : cut.block;
    if (at >= length) {
        return 0;
    }
    return length - at < full ? static_cast<std::uint32_t>(length - at) : full;
}

// The cut follows the placement the header asks for: the whole file from its
// first byte, or the data behind the header (behind the boot record for the
// first block of a type 3 or 7).
piece_cut cut_for(const std::uint8_t* header, std::size_t count, std::uint32_t block) {
    if (!has_image_magic(header, count)) {
        return {0, block, block};
    }
    const image_header fields = decode_header(header, count);
    switch (plan_placement(fields, 0, 0, nullptr, block).placement) {
    case placement_boot_record:
        return {image_header_size, block - static_cast<std::uint32_t>(boot_record_size), block};
    case placement_plain:
        return {image_header_size, block, block};
    default:
        return {0, block, block};
    }
}

// The check's block size, as the update will ask for it.
std::uint32_t usable_block_size() {
    const std::int32_t block = flash_sectorsize();
    return block > static_cast<std::int32_t>(boot_record_size) &&
                   static_cast<std::uint32_t>(block) <= io_buffer_size
               ? static_cast<std::uint32_t>(block)
               : 0;
}

// Takes the fingerprints of the file's bytes in order, chunk by chunk.
class piece_prints {
  public:
    piece_prints(checked_image& image) : image_(image) {}

    void add(const std::uint8_t* bytes, std::size_t length) {
        while (length > 0 && image_.cut.block != 0) {
            if (offset_ < image_.cut.start) {
                const std::uint64_t skip =
                    std::min<std::uint64_t>(length, image_.cut.start - offset_);
                step(bytes, length, skip);
                continue;
            }
            const std::uint32_t full = index_ == 0 ? image_.cut.first : image_.cut.block;
            const std::uint64_t n = std::min<std::uint64_t>(length, full - filled_);
            print_ = crc32c(print_, bytes, static_cast<std::size_t>(n));
            filled_ += static_cast<std::uint32_t>(n);
            step(bytes, length, n);
            if (filled_ == full) {
                finish();
            }
        }
        if (image_.cut.block == 0) {
            offset_ += length;
        }
    }
    // The last piece, when the file ends inside it.
    void close() {
        if (filled_ > 0) {
            finish();
        }
    }
    std::uint64_t length() const { return offset_; }

  private:
    void step(const std::uint8_t*& bytes, std::size_t& length, std::uint64_t n) {
        bytes += n;
        length -= static_cast<std::size_t>(n);
        offset_ += n;
    }
    void finish() {
        if (index_ < max_pieces) {
            image_.prints[index_] = print_;
            image_.pieces = index_ + 1;
        } else {
            image_.too_long = true;
        }
        ++index_;
        filled_ = 0;
        print_ = 0;
    }

    checked_image& image_;
    std::uint64_t offset_ = 0;
    std::uint32_t index_ = 0;
    std::uint32_t filled_ = 0;
    std::uint32_t print_ = 0; // of the piece so far
};

void forget_checked_image() {
    if (checked.file != nullptr) {
        std::fclose(checked.file);
        if (open_image_file == checked.file) {
            open_image_file = nullptr;
        }
    }
    checked = checked_image{};
}

// Opens the image file for reading; a path that is not a regular file is
// refused before it is opened (a FIFO would wait for its writer) and again
// once open. Null when refused (reported); a file that cannot be opened ends
// the run.
std::FILE* open_image(const char* path) {
    if (file_path_kind(path) == path_kind::other) {
        report_failure("Image %s is not a regular File\n\r", path);
        return nullptr;
    }
    std::FILE* file = file_open(path, "rb");
    if (file == nullptr) {
        cannot_open(path, "read");
    }
    if (!file_is_regular(file)) {
        std::fclose(file);
        report_failure("Image %s is not a regular File\n\r", path);
        return nullptr;
    }
    return file;
}

// Reads the rest of the file from its current position n on, for the
// checksum (check given) and the pieces (prints given).
void read_rest(std::FILE* file, std::size_t n, image_check* check, piece_prints* prints) {
    while (n == io_buffer_size) {
        n = std::fread(io_buffer, 1, io_buffer_size, file);
        if (check != nullptr) {
            image_check_add(*check, io_buffer, n);
        }
        if (prints != nullptr) {
            prints->add(io_buffer, n);
        }
    }
    if (prints != nullptr) {
        prints->close();
        checked.length = prints->length();
    }
}

// Takes the pieces' fingerprints of the whole file, from its first chunk (n
// bytes in the io_buffer) on, and its sum too when check is given.
void take_prints(std::FILE* file, std::size_t n, image_check* check) {
    piece_prints prints(checked);
    prints.add(io_buffer, n);
    read_rest(file, n, check, &prints);
}

// Takes the pieces' fingerprints of an image that passed its check by reading
// the file a second time, which must give the header, the length and the sum
// that passed: what the update compares its pieces with is then an image that
// passes. A check that fails, as a check of a damaged file does, reads the
// file once and takes no fingerprints.
bool take_prints_of_passed(std::FILE* file, const char* path, const image_check& passed) {
    const bool rewound = std::fseek(file, 0, SEEK_SET) == 0;
    const std::size_t n = rewound ? std::fread(io_buffer, 1, io_buffer_size, file) : 0;
    const bool same_header = n >= checked.header_count &&
                             std::memcmp(io_buffer, checked.header, checked.header_count) == 0;
    image_check again{};
    image_check_add(again, io_buffer, n);
    take_prints(file, n, &again);
    const bool same = same_header && again.length == passed.length &&
                      again.stored == passed.stored && again.computed == passed.computed;
    if (!same) {
        report_failure("Image %s changed during its Check\n\r", path);
    }
    return same;
}

// Starts the record of a newly opened file from its first chunk, n bytes in
// the io_buffer.
void start_checked_image(std::FILE* file, const char* path, std::size_t n) {
    checked.file = file;
    checked.path = path;
    open_image_file = file;
    checked.header_count = static_cast<std::uint32_t>(std::min(n, image_header_size));
    std::memcpy(checked.header, io_buffer, checked.header_count);
    checked.cut = cut_for(checked.header, checked.header_count, usable_block_size());
}

// The update without a check before it reads the file once here, so that
// it too writes only what it read.
bool take_image_unchecked(const char* path) {
    forget_checked_image();
    std::FILE* file = open_image(path);
    if (file == nullptr) {
        return false;
    }
    const std::size_t n = std::fread(io_buffer, 1, io_buffer_size, file);
    start_checked_image(file, path, n);
    take_prints(file, n, nullptr);
    return true;
}

// Whether piece index, read into bytes (n of them), is what the check read.
bool piece_as_checked(std::uint32_t index, const std::uint8_t* bytes, std::uint32_t n) {
    const std::uint32_t expected = piece_length(checked.cut, index, checked.length);
    if (expected == 0) {
        return n == 0;
    }
    return index < checked.pieces && n == expected && crc32c(0, bytes, n) == checked.prints[index];
}

void report_changed_block(const char* path, std::uint32_t destination) {
    report_failure("Image %s changed since its Check: Block 0x%08x not written\n\r", path,
                   static_cast<unsigned>(destination));
}

// ---------------------------------------------------------------------------
// Update.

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

// Reads the header again (under the lock) and refuses it unless it is the
// header the check read: the header that is placed is the one that was
// checked. The count is the check's, up to 512.
bool header_as_checked(std::FILE* file, const char* path) {
    const std::uint32_t count = checked.header_count;
    const bool same = std::fseek(file, 0, SEEK_SET) == 0 &&
                      std::fread(update_header, 1, count, file) == count &&
                      std::memcmp(update_header, checked.header, count) == 0;
    std::memset(update_header + count, 0, image_header_size - count);
    if (!same) {
        report_failure("Image %s changed since its Check: Header differs\n\r", path);
    }
    return same;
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

// Blocks an update or erase under /K left alone, of those it went through.
struct keep_tally {
    std::uint32_t kept = 0;
    std::uint32_t blocks = 0;
};

// The erase's tally follows "Please Wait..."; the update's follows its block
// lines, which end without a line end, so its own comes first, as the Wrote
// line's does.
void report_kept(const keep_tally& tally, bool after_block_lines) {
    print_msg(msg_progress,
              after_block_lines ? "\n\rKept %u of %u Blocks" : "Kept %u of %u Blocks\n\r",
              static_cast<unsigned>(tally.kept), static_cast<unsigned>(tally.blocks));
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
bool program_block(std::uint32_t destination, std::uint32_t block, std::uint32_t length) {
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
    const std::int32_t written = options.keep_unchanged != 0
                                     ? flash_write_over_erased(io_buffer, destination, length)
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

// One block's worth of the file in the io_buffer.
struct block_data {
    std::uint32_t count;  // bytes taken from the file, the header included
    std::uint32_t length; // bytes to program
    bool as_checked;      // the piece is what the check read
};

// Reads piece index of the file into the io_buffer from offset on (20 behind
// a boot record, else 0): never more than the check read there.
block_data read_piece(std::FILE* file, std::uint32_t index, std::uint32_t offset) {
    const std::uint32_t wanted = piece_length(checked.cut, index, checked.length);
    const auto n = static_cast<std::uint32_t>(std::fread(io_buffer + offset, 1, wanted, file));
    return {n, offset + n, piece_as_checked(index, io_buffer + offset, n)};
}

// The first block, read in the header phase (placement 1 and 2): the data
// behind the boot record for placement 2, from the start of the io_buffer
// for placement 1.
block_data read_first_block(std::FILE* file, std::int32_t placement, std::uint32_t header_count) {
    const std::uint32_t offset = placement == placement_boot_record ? boot_record_size : 0;
    block_data first = read_piece(file, 0, offset);
    first.count += header_count;
    if (placement == placement_plain) {
        // Shown whatever the verbosity.
        console_print("Read %d Bytes..\n\r", static_cast<int>(first.count));
    }
    return first;
}

// One block of the update, under the lock: under /K a block that already
// holds its bytes is neither unlocked, erased nor programmed.
bool update_block(std::uint32_t destination, std::uint32_t block, std::uint32_t length,
                  keep_tally& tally) {
    ++tally.blocks;
    if (options.keep_unchanged != 0 && block_holds(destination, block, length)) {
        print_msg(msg_transfer, "\rK:0x%08x,0x%04x ", static_cast<unsigned>(destination),
                  static_cast<unsigned>(block));
        ++tally.kept;
        return true;
    }
    return program_block(destination, block, length);
}

// An interrupt or termination request that came while the blocks before were
// worked on ends the run here, at a block boundary: each of them is complete
// (erased, programmed, read back), and next is where the work stops.
void stop_if_requested(std::uint32_t next) {
    if (stop_requested()) {
        report_failure("Stopped before 0x%08x\n\r", static_cast<unsigned>(next));
        process_exit(-1);
    }
}

// The block loop: reads, compares, erases, programs and checks one block at
// a time, holding the lock for each block alone, and stops at the length the
// check read. A piece that differs from the check's stops the loop before
// its block is erased.
bool write_blocks(std::FILE* file, const char* path, std::uint32_t destination, std::uint32_t block,
                  const block_data* first, mutex_handle lock, std::uint32_t& total,
                  keep_tally& tally) {
    print_msg(msg_debug, "Start writing to adr 0x%x\n\r", static_cast<unsigned>(destination));
    for (std::uint32_t index = 0;; ++index) {
        const block_data data =
            index == 0 && first != nullptr ? *first : read_piece(file, index, 0);
        if (data.count == 0) {
            break;
        }
        if (!data.as_checked) {
            report_changed_block(path, destination);
            return false;
        }
        if (data.length != 0) {
            // A block with nothing to program (a header without data) is not
            // erased either.
            stop_if_requested(destination);
            idle_timer_reset();
            wait_flash_lock(lock);
            const bool done = update_block(destination, block, data.length, tally);
            release_flash_lock(lock);
            if (!done) {
                return false;
            }
        }
        total += data.count;
        destination += block;
        if (piece_offset(checked.cut, index + 1) >= checked.length) {
            break;
        }
    }
    // A request during the last block ends the run too, now that it is done.
    stop_if_requested(destination);
    return true;
}

// ---------------------------------------------------------------------------
// Erase.

// Erases the blocks of [address, address + size) one at a time, so that the
// erase can stop between two of them; under /K (keep_erased) the blocks that
// read erased already are left alone. A stop request ends the walk before
// the next block: stopped is then set, and next is where the erase stopped,
// else the end of the last block.
std::int32_t erase_blocks(std::uint32_t address, std::uint32_t size, bool keep_erased,
                          keep_tally& tally, std::uint32_t& next, bool& stopped) {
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
            if (keep_erased && flash_reads(start, nullptr, block)) {
                ++tally.kept;
                return true;
            }
            const std::int32_t erased = flash_erase(start, start + block);
            if (erased < 0 && result == 0) {
                result = erased;
            }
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

void dump_partition(const char* path, std::uint32_t address, std::uint32_t size) {
    idle_timer_reset();
    // A dump of no bytes reads no flash: its header may name any address.
    if (size != 0 && !check_flash_range("Dump", address, size)) {
        return;
    }
    std::FILE* file = file_create(path);
    if (file == nullptr) {
        cannot_open(path, "write");
    }
    // Every write goes straight from the mapped flash to the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    print_msg(msg_progress, "Dump %s from Adr:%lX Size:%lX\r\n",
              options.raw_dump ? "Raw" : "With Header", static_cast<unsigned long>(address),
              static_cast<unsigned long>(size));
    const std::uint32_t last = address + size - 1;
    std::uint32_t sum = 0;
    if (!options.raw_dump) {
        bool written = false;
        sum = write_image_header(file, address, size, &written);
        if (!written) {
            report_failure("Write Header Failed %s\n\r", path);
            file_discard(file);
            return;
        }
    }
    const mutex_handle lock = take_flash_lock();
    bool complete = true;
    if (size != 0) {
        complete = address / window_size == last / window_size
                       ? dump_one_window(file, address, size, sum)
                       : dump_windows(file, address, size, sum);
    }
    if (!complete) {
        release_flash_lock(lock);
        file_discard(file);
        return;
    }
    if (!options.raw_dump && !write_checksum(file, sum)) {
        report_failure("Write CheckSum Failed %s\n\r", path);
        file_discard(file);
        release_flash_lock(lock);
        return;
    }
    // The file takes its place only now, complete: a dump that failed
    // before left any older file as it was.
    if (!file_commit(file)) {
        report_failure("Close Failed %s\n\r", path);
        release_flash_lock(lock);
        return;
    }
    if (!options.raw_dump) {
        print_msg(msg_progress, "CheckSum: 0x%08lx\n\r", static_cast<unsigned long>(sum));
    }
    release_flash_lock(lock);
}

std::int32_t check_image(const char* path) {
    forget_checked_image();
    std::FILE* file = open_image(path);
    if (file == nullptr) {
        return -1;
    }
    idle_timer_reset();
    image_check check{};
    const std::size_t n = std::fread(io_buffer, 1, io_buffer_size, file);
    image_check_add(check, io_buffer, n);
    start_checked_image(file, path, n);
    if (!image_check_has_header(check)) {
        print_msg(msg_progress, "Image (%s) has no Header !\n\r", name_buffer);
        // Nothing to sum; the rest is read for the update's comparison.
        take_prints(file, n, nullptr);
        return 0;
    }
    // The first chunk holds the whole header, or the file ends inside it:
    // the name bytes the file lacks count as 0.
    std::memcpy(name_buffer, decode_header(io_buffer, n).image_name, name_buffer_size);
    print_msg(msg_debug, "\n\rImage Name (%s)\n\r", name_buffer);
    read_rest(file, n, &check, nullptr);
    bool passes = image_check_passes(check);
    print_msg(msg_debug, "Imagename (%s)\n\rCheck (0x%08lx,0x%08lx)->%s\n\r", name_buffer,
              static_cast<unsigned long>(check.stored), static_cast<unsigned long>(check.computed),
              passes ? "OK" : "FAILED");
    passes = passes && take_prints_of_passed(file, path, check);
    if (!passes) {
        forget_checked_image();
    }
    return passes ? 0 : -1;
}

std::int32_t update_partition(const char* path, std::uint32_t address) {
    // The file the check left open, or one read here at once.
    const bool as_checked =
        checked.file != nullptr && checked.path != nullptr && std::strcmp(checked.path, path) == 0;
    if (!as_checked && !take_image_unchecked(path)) {
        return -1;
    }
    std::FILE* file = checked.file;
    print_msg(msg_progress, "Update %s Adr: 0x%lx\n\r", path, static_cast<unsigned long>(address));
    const std::uint32_t block = update_block_size();
    if (block == 0 || block != checked.cut.block) {
        forget_checked_image();
        return -1;
    }

    const mutex_handle lock = take_flash_lock();
    image_placement placed{placement_raw, address, {}, false, 0, false};
    bool ready = header_as_checked(file, path);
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
    if (ready && placed.placement != placement_raw) {
        first = read_first_block(file, placed.placement, checked.header_count);
    }
    release_flash_lock(lock);
    if (ready && placed.placement == placement_raw) {
        // No header, or one of an unknown type: the whole file is data.
        ready = std::fseek(file, 0, SEEK_SET) == 0;
    }

    std::uint32_t total = 0;
    keep_tally tally;
    flash_work_begin();
    const bool done = ready && write_blocks(file, path, placed.destination, block,
                                            placed.placement == placement_raw ? nullptr : &first,
                                            lock, total, tally);
    flash_work_end();
    forget_checked_image();
    if (!done) {
        return -1;
    }
    if (options.keep_unchanged != 0) {
        report_kept(tally, true);
    }
    print_msg(msg_progress, "\n\r Wrote %d [0x%08lx] Bytes", static_cast<int>(total),
              static_cast<unsigned long>(total));
    return 0;
}

std::int32_t erase_partition(std::uint32_t address, std::uint32_t size) {
    // A size of 0 erases nothing, wherever it starts.
    if (size != 0 && !check_flash_range("Erase", address, size)) {
        return -1;
    }
    const mutex_handle lock = take_flash_lock();
    idle_timer_reset();
    std::int32_t result = 0;
    keep_tally tally;
    if (size != 0) {
        // Every block that holds a byte of the range is erased whole, and is
        // then read back whole: a block that kept its data fails the erase
        // even where the range's own bytes happened to read erased before.
        flash_clear_failure();
        flash_work_begin();
        std::uint32_t next = 0;
        bool stopped = false;
        const std::int32_t erased =
            erase_blocks(address, size, options.keep_unchanged != 0, tally, next, stopped);
        // A stopped erase reads back the blocks it went through all the same:
        // a block that failed before the stop is reported before it.
        if (!erased_as_reported(address, stopped ? next : address + size, erased)) {
            result = -1;
        }
        // A request during the last block, or the read-back, ends the run
        // too, now that the blocks are done.
        stop_if_requested(next);
        flash_work_end();
    }
    release_flash_lock(lock);
    if (result == 0 && options.keep_unchanged != 0) {
        report_kept(tally, false);
    }
    return result;
}

void close_image_file() {
    forget_checked_image();
}

void image_power_on() {
    forget_checked_image();
    std::memset(io_buffer, 0, sizeof io_buffer);
    std::memset(name_buffer, 0, sizeof name_buffer);
    std::memset(update_header, 0, sizeof update_header);
    open_image_file = nullptr;
}
