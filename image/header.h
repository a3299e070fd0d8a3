// Image header, boot records and the checksum rule shared by the dump, the
// check, the update and the image tool.
//
// Every integer in an image file and in the records in flash is little-endian
// and is read and written byte by byte, so neither the host's byte order nor
// the alignment of a buffer matters. Nothing here allocates; the functions that
// only decode, encode or compute touch neither the flash nor a file, so a tool
// can use them on any buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Byte-wise little-endian access.

inline std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void write_le16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void write_le32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// ---------------------------------------------------------------------------
// The 512-byte image header.

inline constexpr std::size_t image_header_size = 512;

// The header starts with these 15 characters; the byte after them is not compared.
inline constexpr char image_magic[] = "ZORVANBOOTBLOCK";
inline constexpr std::size_t image_magic_length = sizeof image_magic - 1;

inline constexpr std::size_t image_name_length = 32;
// The name a dump gives its image (32 characters, the last a blank).
inline constexpr char dump_image_name[] = "Brandelsyn FlashUtility V#1.200 ";
static_assert(sizeof dump_image_name - 1 == image_name_length);
// The execution address a dump writes.
inline constexpr std::uint32_t dump_entry_point = 0xC0100000;

// Field offsets inside the header.
namespace header_offset {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t entry_point = 16;
inline constexpr std::size_t base_address = 24;
inline constexpr std::size_t image_size = 28;
inline constexpr std::size_t ram_reserve = 32;
inline constexpr std::size_t load_flags = 36;
inline constexpr std::size_t type_word = 284; // signed 16-bit
inline constexpr std::size_t checksum = 320;
inline constexpr std::size_t image_name = 324;
} // namespace header_offset
inline constexpr std::size_t checksum_length = 4;

// Image types: the low 5 bits of type_word; bits 5 to 15 are the boot flags.
inline constexpr std::uint16_t image_type_mask = 0x1F;
inline constexpr std::uint16_t image_type_os = 3;      // boot record, maybe below the top of RAM
inline constexpr std::uint16_t image_type_bootldr = 4; // boot loader, at flash address 0
inline constexpr std::uint16_t image_type_fixed = 7;   // boot record, fixed load address
inline constexpr std::uint16_t image_type_direct = 8;  // at base_address (every dump)
inline constexpr std::uint32_t load_flag_below_ram_top = 0x1;

// The header's fields, decoded.
struct image_header {
    std::uint32_t entry_point;
    std::uint32_t base_address;
    std::uint32_t image_size;
    std::uint32_t ram_reserve;
    std::uint32_t load_flags;
    std::int16_t type_word;
    std::uint32_t checksum;
    char image_name[image_name_length + 1]; // terminated copy of the 32 characters
};

// Whether a file that starts with these bytes has a header (its first 15
// bytes are the magic).
bool has_image_magic(const std::uint8_t* bytes, std::size_t length);

// Decodes the header from the first bytes of a file; bytes the file lacks
// (length below 512) count as 0. The magic is not tested here.
image_header decode_header(const std::uint8_t* bytes, std::size_t length);

// Encodes the fields into 512 bytes: magic, the fields, every other byte 0.
void encode_header(const image_header& header, std::uint8_t* out);

// The header a dump writes for [address, address + size): type 8 OR boot_flags,
// the dump's name and entry point, checksum 0.
image_header dump_header(std::uint32_t address, std::uint32_t size, std::uint32_t flags);

// What an image type means, for describing a header; "unknown" for a type
// the update does not know (it writes such a file raw, header included).
const char* image_type_meaning(std::uint16_t type);

// The boot flags that a dump's command line and the image tool set, by the
// letter that names them; the boot loader acts on them.
struct boot_flag_name {
    char letter;
    std::uint16_t bit;
    const char* meaning;
};
inline constexpr boot_flag_name boot_flag_names[] = {
    {'C', 0x20, "continue with the next file"},
    {'P', 0x40, "erase the PSM partition"},
    {'R', 0x80, "erase the registry"},
};

inline std::uint16_t image_type(std::int16_t type_word) {
    return static_cast<std::uint16_t>(type_word) & image_type_mask;
}
inline std::uint16_t image_boot_flags(std::int16_t type_word) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(type_word) & ~image_type_mask);
}

// ---------------------------------------------------------------------------
// The checksum rule: the sum, modulo 2^32, of every byte of the image file as
// an unsigned value, header included, with the four bytes of the checksum
// field counted as 0.

// Plain running sum of the bytes: byte_sum takes the fastest loop the
// processor runs (AVX2 on x86-64 hosts that have it), byte_sum_portable is
// the loop for every processor, the same sum.
std::uint32_t byte_sum(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length);
std::uint32_t byte_sum_portable(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length);

// Adds the bytes that stand at file_offset in the image file to the running
// sum, counting those of the checksum field as 0. Feeding a whole file through
// it in any chunks gives the checksum the header must hold.
std::uint32_t checksum_add(std::uint32_t sum, const std::uint8_t* bytes, std::size_t length,
                           std::uint64_t file_offset);

// The check's verdict on an image file, built up from its bytes in file order
// in chunks of any size: whether it has a header, the stored checksum (header
// bytes the file lacks count as 0) and the checksum rule over every byte.
// Each file starts from image_check{}.
struct image_check {
    std::uint64_t length;   // bytes seen so far
    std::uint32_t stored;   // the checksum field
    std::uint32_t computed; // the rule's sum over the bytes seen
    bool magic_differs;     // one of the first 15 bytes is not the magic's
};
void image_check_add(image_check& check, const std::uint8_t* bytes, std::size_t length);
inline bool image_check_has_header(const image_check& check) {
    return check.length >= image_magic_length && !check.magic_differs;
}
// What the check answers for the whole file: it passes without a header, and
// with one when the stored and the computed sum agree.
inline bool image_check_passes(const image_check& check) {
    return !image_check_has_header(check) || check.stored == check.computed;
}

// ---------------------------------------------------------------------------
// Records in flash.

inline constexpr std::uint32_t boot_record_signature = 0x31415926;
inline constexpr std::uint32_t bitmap_record_signature = 0x31415927;
inline constexpr std::uint32_t pbl_record_signature = 0x31415926;

// Written by the update in front of a type-3 or type-7 image.
struct boot_record {
    std::uint32_t reserved;
    std::uint32_t signature;
    std::uint32_t load_address;
    std::uint32_t length;
    std::uint32_t entry_point;
};
inline constexpr std::size_t boot_record_size = 20;
void encode_boot_record(const boot_record& record, std::uint8_t* out);
boot_record decode_boot_record(const std::uint8_t* bytes);

// May stand at the start of the operating-system partition: a 24-byte head
// (signature at byte 4, length at byte 12) and length bytes of bitmap.
struct bitmap_record {
    std::uint32_t signature;
    std::uint32_t length;
};
inline constexpr std::size_t bitmap_head_size = 24;
inline constexpr std::size_t bitmap_signature_offset = 4;
inline constexpr std::size_t bitmap_length_offset = 12;
bitmap_record decode_bitmap_record(const std::uint8_t* head);
inline bool is_bitmap_record(const bitmap_record& record) {
    return record.signature == bitmap_record_signature;
}
// How far a type-3 destination moves past a bitmap: the first block boundary
// strictly above the record (a record of exactly one block moves two blocks).
std::uint32_t bitmap_step(std::uint32_t bitmap_length, std::uint32_t block_size);
// Whether a bitmap record of this length, standing at address, lies wholly in
// a flash of flash_size bytes: its length + 24 bytes from its own address on.
// A record that does not is not one the board can have (its length would
// carry the image past the flash, or round 4 GB back to its start); the
// update refuses the image.
bool bitmap_fits(std::uint32_t address, std::uint32_t bitmap_length, std::uint32_t flash_size);

// Inside the primary boot loader at the start of flash.
struct pbl_record {
    std::uint32_t signature;
    std::int16_t version_major;
    std::int16_t version_minor;
};
inline constexpr std::size_t pbl_signature_offset = 20;
inline constexpr std::size_t pbl_major_offset = 24;
inline constexpr std::size_t pbl_minor_offset = 26;
pbl_record decode_pbl_record(const std::uint8_t* flash);

// The mapped start of flash when the 32-bit word at offset 20 is the primary
// boot loader's signature, otherwise null.
const std::uint8_t* find_pbl_record(const std::uint8_t* flash);

// ---------------------------------------------------------------------------
// Placement: where the update puts an image and what comes first.

enum : std::int32_t {
    placement_refused = -1,    // place_image only: a bitmap record that cannot be
    placement_raw = 0,         // the whole file from its first byte, header included
    placement_plain = 1,       // the data after the header
    placement_boot_record = 2, // the boot record, then the data after the header
};

// Everything place_image decides, computed without touching the flash.
struct image_placement {
    std::int32_t placement;
    std::uint32_t destination; // where the first byte written goes
    boot_record record;        // placement_boot_record only
    bool below_ram_top;        // type 3 with load flag bit 0
    std::uint32_t bitmap_step; // 0 unless a bitmap moved the destination
    bool bitmap_found;         // below_ram_top, and a bitmap record at the destination
};

// Whether the placement of this header needs the RAM size and the bitmap test.
inline bool placed_below_ram_top(const image_header& header) {
    return image_type(header.type_word) == image_type_os &&
           (header.load_flags & load_flag_below_ram_top) != 0;
}

// The load address of a type-3 image kept below the top of RAM: (ram -
// reserve) rounded down to 1 MB, where reserve is ram_reserve or, when that
// is 0, image_size.
std::uint32_t ram_top_load_address(const image_header& header, std::uint32_t ram_size);

// The placement the update makes of a header (type_word taken by its low 5
// bits) given to it for destination. ram_size and bitmap are used only when
// placed_below_ram_top; bitmap is the record found at the destination, or
// null when none can be read there (the destination is outside the flash).
image_placement plan_placement(const image_header& header, std::uint32_t destination,
                               std::uint32_t ram_size, const bitmap_record* bitmap,
                               std::uint32_t block_size);

// Where the written bytes end: destination + the bytes the update writes for
// a file of file_length bytes placed so (boot record included, header
// excluded for placement 1 and 2).
std::uint64_t placement_end(const image_placement& placed, std::uint64_t file_length);

// ---------------------------------------------------------------------------
// Operations on the board.

// Writes the dump's header for [address, address + size) (boot_flags: those
// of the command line) as the first 512 bytes of the newly opened file and
// returns its sum. When written is given, it tells whether all 512 bytes went
// out.
std::uint32_t write_image_header(std::FILE* file, std::uint32_t address, std::uint32_t size,
                                 std::uint32_t boot_flags, bool* written = nullptr);

// Places the image whose 512-byte header (type_word already reduced to its
// low 5 bits) is given: builds the boot record at record for types 3 and 7,
// and may replace or move destination. Reads the RAM size and the bitmap
// record in flash when the type asks for it, and prints its lines. A bitmap
// record that does not fit in the flash is reported (class 0x04) and gives
// placement_refused, with nothing else printed and destination unchanged.
std::int32_t place_image(const std::uint8_t* header, std::uint8_t* record,
                         std::uint32_t& destination);
// What place_image decides, without printing: the bitmap record found at the
// destination comes back in bitmap, and a record that does not fit in the
// flash gives placement_refused.
image_placement locate_image(const std::uint8_t* header, std::uint32_t destination,
                             bitmap_record& bitmap);
