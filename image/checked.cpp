#include "image/checked.h"

#include "access/access.h"
#include "image/actions.h"
#include "image/erased_chunks.h"
#include "image/fingerprint.h"
#include "platform/console.h"
#include "platform/services.h"

#include <algorithm>
#include <cstring>

std::FILE* open_image_file = nullptr;

namespace {

checked_image checked{};
// Whether the check counts the pieces' chunks of 0xFF (check_counts_erased_chunks).
bool chunks_wanted = true;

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
            erased_chunks_add(index_, filled_, bytes, static_cast<std::size_t>(n));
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
        erased_chunks_end_piece(index_, filled_);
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

// Opens the image file for reading; a path that is not a regular file is
// refused before it is opened (a FIFO would wait for its writer) and again
// once open. 0 with the file; -1 when refused (reported); image_not_opened
// when it does not open.
std::int32_t open_image(const char* path, std::FILE*& file) {
    if (file_path_kind(path) == path_kind::other) {
        report_failure("Image %s is not a regular File\n\r", path);
        return -1;
    }
    file = file_open(path, "rb");
    if (file == nullptr) {
        return note_not_opened(path, "read");
    }
    if (!file_is_regular(file)) {
        std::fclose(file);
        file = nullptr;
        report_failure("Image %s is not a regular File\n\r", path);
        return -1;
    }
    return 0;
}

// Takes the pieces' fingerprints of the whole file, from its first chunk (n
// bytes in the io_buffer) on, and its sum too when check is given: one
// reading for both.
void take_prints(std::FILE* file, std::size_t n, image_check* check) {
    piece_prints prints(checked);
    prints.add(io_buffer, n);
    while (n == io_buffer_size) {
        n = file_read(io_buffer, io_buffer_size, file);
        if (check != nullptr) {
            image_check_add(*check, io_buffer, n);
        }
        prints.add(io_buffer, n);
    }
    prints.close();
    checked.length = prints.length();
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
    erased_chunks_begin(chunks_wanted ? attached_chunk_shape(checked.cut.block) : chunk_shape{},
                        checked.cut.block - checked.cut.first);
}

} // namespace

bool piece_as_checked(std::uint32_t index, const std::uint8_t* bytes, std::uint32_t length) {
    const std::uint32_t expected = piece_length(checked.cut, index, checked.length);
    if (expected == 0) {
        return length == 0;
    }
    return index < checked.pieces && length == expected &&
           crc32c(0, bytes, length) == checked.prints[index];
}

std::uint32_t checked_piece_length(std::uint32_t index) {
    return piece_length(checked.cut, index, checked.length);
}

bool seek_piece(std::FILE* file, std::uint32_t index) {
    // The board's C library seeks by long; a file the flash can hold fits.
    return std::fseek(file, static_cast<long>(piece_offset(checked.cut, index)), SEEK_SET) == 0;
}

bool read_piece_again(std::FILE* file, std::uint32_t index, std::uint8_t* to) {
    const std::uint32_t n = checked_piece_length(index);
    return seek_piece(file, index) && std::fread(to, 1, n, file) == n &&
           piece_as_checked(index, to, n);
}

std::int32_t check_image(const char* path) {
    forget_checked_image();
    std::FILE* file = nullptr;
    const std::int32_t opened = open_image(path, file);
    if (opened != 0) {
        return opened;
    }
    idle_timer_reset();
    image_check check{};
    const std::size_t n = file_read(io_buffer, io_buffer_size, file);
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
    // One reading gives the sum and the pieces' fingerprints, both of the
    // same bytes: what the update compares its pieces with is the image that
    // passed, and a file that changed while it was read differs from its
    // fingerprints at the first changed piece, before that block is erased.
    take_prints(file, n, &check);
    const bool passes = image_check_passes(check);
    print_msg(msg_debug, "Imagename (%s)\n\rCheck (0x%08lx,0x%08lx)->%s\n\r", name_buffer,
              static_cast<unsigned long>(check.stored), static_cast<unsigned long>(check.computed),
              passes ? "OK" : "FAILED");
    if (!passes) {
        forget_checked_image();
    }
    return passes ? 0 : -1;
}

const checked_image& image_as_checked() {
    return checked;
}

bool checked_image_open(const char* path) {
    return checked.file != nullptr && checked.path != nullptr &&
           std::strcmp(checked.path, path) == 0;
}

std::uint32_t usable_block_size() {
    const std::int32_t block = flash_sectorsize();
    return block > static_cast<std::int32_t>(boot_record_size) &&
                   static_cast<std::uint32_t>(block) <= io_buffer_size
               ? static_cast<std::uint32_t>(block)
               : 0;
}

void forget_checked_image() {
    if (checked.file != nullptr) {
        std::fclose(checked.file);
        if (open_image_file == checked.file) {
            open_image_file = nullptr;
        }
    }
    checked = checked_image{};
    erased_chunks_power_on();
}

std::int32_t take_image_unchecked(const char* path) {
    forget_checked_image();
    std::FILE* file = nullptr;
    const std::int32_t opened = open_image(path, file);
    if (opened != 0) {
        return opened;
    }
    const std::size_t n = file_read(io_buffer, io_buffer_size, file);
    start_checked_image(file, path, n);
    take_prints(file, n, nullptr);
    return 0;
}

void report_changed_block(const char* path, std::uint32_t destination) {
    report_failure("Image %s changed since its Check: Block 0x%08x not written\n\r", path,
                   static_cast<unsigned>(destination));
}

bool header_as_checked(std::FILE* file, const char* path, std::uint8_t* header) {
    const std::uint32_t count = checked.header_count;
    const bool same = std::fseek(file, 0, SEEK_SET) == 0 &&
                      file_read(header, count, file) == count &&
                      std::memcmp(header, checked.header, count) == 0;
    std::memset(header + count, 0, image_header_size - count);
    if (!same) {
        report_failure("Image %s changed since its Check: Header differs\n\r", path);
    }
    return same;
}

block_data read_piece(std::FILE* file, std::uint32_t index, std::uint32_t offset) {
    const std::uint32_t wanted = piece_length(checked.cut, index, checked.length);
    const auto n = static_cast<std::uint32_t>(file_read(io_buffer + offset, wanted, file));
    return {n, offset + n, piece_as_checked(index, io_buffer + offset, n)};
}

bool last_checked_piece(std::uint32_t index) {
    return piece_offset(checked.cut, index + 1) >= checked.length;
}

void close_image_file() {
    forget_checked_image();
}

void check_counts_erased_chunks(bool on) {
    chunks_wanted = on;
}

void checked_image_power_on() {
    forget_checked_image();
    open_image_file = nullptr;
    chunks_wanted = true;
}
