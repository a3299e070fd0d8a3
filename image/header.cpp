#include "image/header.h"

#include "access/access.h"
#include "access/layout.h"
#include "platform/console.h"
#include "platform/physmem.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

inline constexpr std::uint32_t one_megabyte_mask = 0xFFF00000;
// Adding this is the same as subtracting 0x60000000 (modulo 2^32): the
// cached alias of the load address that the boot loader jumps to.
inline constexpr std::uint32_t entry_alias_offset = 0xA0000000;

// The dump's header, built afresh for every dump.
std::uint8_t dump_header_bytes[image_header_size];

// The bitmap head at a flash address, when the address and the 24 bytes of
// the head lie inside the mapped flash.
bool read_flash_bitmap(std::uint32_t address, bitmap_record& out) {
    // The head is read in one piece, from the window of its first byte.
    if (!range_mapped(address, bitmap_head_size) ||
        window_piece_length(address, static_cast<std::uint32_t>(bitmap_head_size)) !=
            bitmap_head_size) {
        return false;
    }
    out = decode_bitmap_record(flash_at(address));
    return true;
}

void print_boot_record(const boot_record& record) {
    print_msg(msg_progress, "Base      Adr:  0x%08lx    \n\r",
              static_cast<unsigned long>(record.load_address));
    print_msg(msg_progress, "Len          :  0x%08lx %d \n\r",
              static_cast<unsigned long>(record.length), static_cast<int>(record.length));
    print_msg(msg_progress, "Execution Adr:  0x%08lx    \n\r",
              static_cast<unsigned long>(record.entry_point));
}

} // namespace

bool has_image_magic(const std::uint8_t* bytes, std::size_t length) {
    return length >= image_magic_length && std::memcmp(bytes, image_magic, image_magic_length) == 0;
}

image_header decode_header(const std::uint8_t* bytes, std::size_t length) {
    std::uint8_t full[image_header_size] = {};
    std::memcpy(full, bytes, length < image_header_size ? length : image_header_size);
    image_header header{};
    header.entry_point = read_le32(full + header_offset::entry_point);
    header.base_address = read_le32(full + header_offset::base_address);
    header.image_size = read_le32(full + header_offset::image_size);
    header.ram_reserve = read_le32(full + header_offset::ram_reserve);
    header.load_flags = read_le32(full + header_offset::load_flags);
    header.type_word = static_cast<std::int16_t>(read_le16(full + header_offset::type_word));
    header.checksum = read_le32(full + header_offset::checksum);
    std::memcpy(header.image_name, full + header_offset::image_name, image_name_length);
    header.image_name[image_name_length] = '\0';
    return header;
}

void encode_header(const image_header& header, std::uint8_t* out) {
    std::memset(out, 0, image_header_size);
    std::memcpy(out + header_offset::magic, image_magic, image_magic_length);
    write_le32(out + header_offset::entry_point, header.entry_point);
    write_le32(out + header_offset::base_address, header.base_address);
    write_le32(out + header_offset::image_size, header.image_size);
    write_le32(out + header_offset::ram_reserve, header.ram_reserve);
    write_le32(out + header_offset::load_flags, header.load_flags);
    write_le16(out + header_offset::type_word, static_cast<std::uint16_t>(header.type_word));
    write_le32(out + header_offset::checksum, header.checksum);
    std::memcpy(out + header_offset::image_name, header.image_name, image_name_length);
}

image_header dump_header(std::uint32_t address, std::uint32_t size, std::uint32_t flags) {
    image_header header{};
    header.entry_point = dump_entry_point;
    header.base_address = address;
    header.image_size = size;
    header.type_word =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(flags | image_type_direct));
    std::memcpy(header.image_name, dump_image_name, sizeof dump_image_name);
    return header;
}

const char* image_type_meaning(std::uint16_t type) {
    struct type_meaning {
        std::uint16_t type;
        const char* meaning;
    };
    static constexpr type_meaning meanings[] = {
        {image_type_os, "operating-system image with boot record"},
        {image_type_bootldr, "boot-loader image"},
        {image_type_fixed, "image with boot record at a fixed load address"},
        {image_type_direct, "direct image at its base address"},
    };
    for (const type_meaning& entry : meanings) {
        if (entry.type == type) {
            return entry.meaning;
        }
    }
    return "unknown";
}

std::uint32_t byte_sum_portable(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length) {
    // Whole strides first: their fixed trip count lets the compiler turn the
    // inner loop into vector code without a scalar epilogue, also at -O2.
    // Each byte is added as its distance from a row of zeros, the same value:
    // compilers recognise a sum of absolute differences of bytes and use
    // their SAD instruction (psadbw on x86), which adds 16 bytes in one step,
    // where a plain widening sum of bytes takes several steps for 16 bytes.
    constexpr std::size_t stride = 256;
    static constexpr std::array<std::uint8_t, stride> zeros{};
    std::size_t i = 0;
    for (; i + stride <= length; i += stride) {
        int part = 0; // at most 256 * 255
        for (std::size_t j = 0; j < stride; ++j) {
            part += std::abs(int{bytes[i + j]} - int{zeros[j]});
        }
        sum += static_cast<std::uint32_t>(part);
    }
    for (; i < length; ++i) {
        sum += bytes[i];
    }
    return sum;
}

#if defined(__x86_64__)
namespace {

// Four independent sums of 32 bytes a step (vpsadbw into 64-bit lanes, which
// cannot overflow for any length a file can have), folded once at the end:
// the compiler's version of the loop above folds every 256 bytes, a chain of
// shuffles that makes it half again as slow as a memory scan.
[[gnu::target("avx2")]] std::uint32_t byte_sum_avx2(std::uint32_t sum, const std::uint8_t* bytes,
                                                    std::size_t length) {
    constexpr std::size_t step = 4 * sizeof(__m256i);
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums[4] = {zero, zero, zero, zero};
    std::size_t i = 0;
    for (; i + step <= length; i += step) {
        for (std::size_t k = 0; k < 4; ++k) {
            const __m256i v = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(bytes + i + k * sizeof(__m256i)));
            sums[k] += _mm256_sad_epu8(v, zero);
        }
    }
    // Lanes of 64 bits add with the vector types' own operator.
    const __m256i all = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const __m128i half = _mm256_castsi256_si128(all) + _mm256_extracti128_si256(all, 1);
    sum += static_cast<std::uint32_t>(static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
                                      static_cast<std::uint64_t>(_mm_extract_epi64(half, 1)));
    return byte_sum_portable(sum, bytes + i, length - i);
}

} // namespace

// The processor is asked once; hosts without AVX2 take the portable loop.
std::uint32_t byte_sum(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length) {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2 ? byte_sum_avx2(sum, bytes, length) : byte_sum_portable(sum, bytes, length);
}
#else
std::uint32_t byte_sum(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length) {
    return byte_sum_portable(sum, bytes, length);
}
#endif

std::uint32_t checksum_add(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length,
                           std::uint64_t file_offset) {
    const std::uint64_t field_first = header_offset::checksum;
    const std::uint64_t field_end = field_first + checksum_length;
    const std::uint64_t end = file_offset + length;
    if (end <= field_first || file_offset >= field_end) {
        return byte_sum(sum, bytes, length);
    }
    // The chunk overlaps the field: sum what lies before and after it.
    const std::size_t before =
        file_offset < field_first ? static_cast<std::size_t>(field_first - file_offset) : 0;
    const std::size_t after_start =
        end > field_end ? static_cast<std::size_t>(field_end - file_offset) : length;
    sum = byte_sum(sum, bytes, before);
    return byte_sum(sum, bytes + after_start, length - after_start);
}

void image_check_add(image_check& check, const std::uint8_t* bytes, std::size_t length) {
    // The magic and the checksum field may straddle chunks: each of their
    // bytes is taken where it stands in the file.
    for (std::size_t i = 0; i < length && check.length + i < image_magic_length; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(image_magic[check.length + i])) {
            check.magic_differs = true;
        }
    }
    const std::uint64_t field = header_offset::checksum;
    const std::uint64_t end = check.length + length;
    for (std::uint64_t at = check.length > field ? check.length : field;
         at < field + checksum_length && at < end; ++at) {
        check.stored |= static_cast<std::uint32_t>(bytes[at - check.length]) << (8 * (at - field));
    }
    check.computed = checksum_add(check.computed, bytes, length, check.length);
    check.length += length;
}

void encode_boot_record(const boot_record& record, std::uint8_t* out) {
    write_le32(out + 0, record.reserved);
    write_le32(out + 4, record.signature);
    write_le32(out + 8, record.load_address);
    write_le32(out + 12, record.length);
    write_le32(out + 16, record.entry_point);
}

boot_record decode_boot_record(const std::uint8_t* bytes) {
    return boot_record{read_le32(bytes + 0), read_le32(bytes + 4), read_le32(bytes + 8),
                       read_le32(bytes + 12), read_le32(bytes + 16)};
}

bitmap_record decode_bitmap_record(const std::uint8_t* head) {
    return bitmap_record{read_le32(head + bitmap_signature_offset),
                         read_le32(head + bitmap_length_offset)};
}

std::uint32_t bitmap_step(std::uint32_t bitmap_length, std::uint32_t block_size) {
    const std::uint32_t span = bitmap_length + static_cast<std::uint32_t>(bitmap_head_size);
    return (span & ~(block_size - 1)) + block_size;
}

bool bitmap_fits(std::uint32_t address, std::uint32_t bitmap_length, std::uint32_t flash_size) {
    return std::uint64_t{address} + bitmap_length + bitmap_head_size <= flash_size;
}

pbl_record decode_pbl_record(const std::uint8_t* flash) {
    return pbl_record{read_le32(flash + pbl_signature_offset),
                      static_cast<std::int16_t>(read_le16(flash + pbl_major_offset)),
                      static_cast<std::int16_t>(read_le16(flash + pbl_minor_offset))};
}

const std::uint8_t* find_pbl_record(const std::uint8_t* flash) {
    if (read_le32(flash + pbl_signature_offset) != pbl_record_signature) {
        return nullptr;
    }
    return flash;
}

std::uint32_t ram_top_load_address(const image_header& header, std::uint32_t ram_size) {
    const std::uint32_t reserve = header.ram_reserve != 0 ? header.ram_reserve : header.image_size;
    return (ram_size - reserve) & one_megabyte_mask;
}

image_placement plan_placement(const image_header& header, std::uint32_t destination,
                               std::uint32_t ram_size, const bitmap_record* bitmap,
                               std::uint32_t block_size) {
    image_placement placed{placement_raw, destination, {}, false, 0, false};
    const boot_record as_given{0, boot_record_signature, header.base_address, header.image_size,
                               header.entry_point};
    switch (image_type(header.type_word)) {
    case image_type_os:
        placed.placement = placement_boot_record;
        placed.record = as_given;
        if (placed_below_ram_top(header)) {
            placed.below_ram_top = true;
            const std::uint32_t load = ram_top_load_address(header, ram_size);
            placed.record.load_address = load;
            placed.record.entry_point = header.entry_point + load + entry_alias_offset;
            if (bitmap != nullptr && is_bitmap_record(*bitmap)) {
                placed.bitmap_found = true;
                placed.bitmap_step = bitmap_step(bitmap->length, block_size);
                placed.destination = destination + placed.bitmap_step;
            }
        }
        break;
    case image_type_fixed:
        placed.placement = placement_boot_record;
        placed.record = as_given;
        break;
    case image_type_direct:
        placed.placement = placement_plain;
        placed.destination = header.base_address;
        break;
    case image_type_bootldr:
        placed.placement = placement_plain;
        placed.destination = 0;
        break;
    default:
        break;
    }
    return placed;
}

std::uint64_t placement_end(const image_placement& placed, std::uint64_t file_length) {
    std::uint64_t written = file_length;
    if (placed.placement != placement_raw) {
        written = file_length > image_header_size ? file_length - image_header_size : 0;
    }
    if (placed.placement == placement_boot_record) {
        written += boot_record_size;
    }
    return placed.destination + written;
}

std::uint32_t write_image_header(std::FILE* file, std::uint32_t address, std::uint32_t size,
                                 std::uint32_t boot_flags, bool* written) {
    encode_header(dump_header(address, size, boot_flags), dump_header_bytes);
    const std::uint32_t sum = checksum_add(0, dump_header_bytes, image_header_size, 0);
    const std::size_t count = std::fwrite(dump_header_bytes, 1, image_header_size, file);
    if (written != nullptr) {
        *written = count == image_header_size;
    }
    return sum;
}

image_placement locate_image(const std::uint8_t* header, std::uint32_t destination,
                             bitmap_record& bitmap) {
    const image_header fields = decode_header(header, image_header_size);
    std::uint32_t ram_size = 0;
    bool bitmap_readable = false;
    std::uint32_t block_size = 0;
    bitmap = bitmap_record{};
    if (placed_below_ram_top(fields)) {
        ram_size = static_cast<std::uint32_t>(get_ramsize());
        block_size = static_cast<std::uint32_t>(flash_sectorsize());
        bitmap_readable = read_flash_bitmap(destination, bitmap);
    }
    image_placement placed = plan_placement(fields, destination, ram_size,
                                            bitmap_readable ? &bitmap : nullptr, block_size);
    if (placed.bitmap_found && !bitmap_fits(destination, bitmap.length, usable_flash_size())) {
        placed.placement = placement_refused;
    }
    return placed;
}

std::int32_t place_image(const std::uint8_t* header, std::uint8_t* record,
                         std::uint32_t& destination) {
    const image_header fields = decode_header(header, image_header_size);
    bitmap_record bitmap{};
    const image_placement placed = locate_image(header, destination, bitmap);
    if (placed.placement == placement_refused) {
        report_failure("Bitmap Length 0x%08x at 0x%08x exceeds Flash Size 0x%08x\n\r",
                       static_cast<unsigned>(bitmap.length), static_cast<unsigned>(destination),
                       static_cast<unsigned>(usable_flash_size()));
        return placement_refused;
    }
    switch (placed.placement) {
    case placement_boot_record:
        if (placed.bitmap_found) {
            print_msg(msg_progress, "\n\rBitmap found ! inc flash dest 0x%08x ...\n\r",
                      static_cast<unsigned>(placed.bitmap_step));
        }
        encode_boot_record(placed.record, record);
        print_boot_record(placed.record);
        break;
    case placement_plain:
        if (image_type(fields.type_word) == image_type_direct) {
            print_msg(msg_progress, "DirectAdr:0x%08lx\n\r",
                      static_cast<unsigned long>(placed.destination));
        } else {
            print_msg(msg_progress, "UpdateBootldr:0x%08lx\n\r",
                      static_cast<unsigned long>(placed.destination));
        }
        break;
    default:
        break;
    }
    destination = placed.destination;
    return placed.placement;
}
