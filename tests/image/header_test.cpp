// The image header format, the checksum rule, the boot records and the
// placement of an image, on plain buffers.
#include "image/header.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using header_bytes = std::array<std::uint8_t, image_header_size>;

// The array starts zeroed, so a byte that encode_header leaves alone reads as 0 in the checks
// built on this helper.
header_bytes encoded(const image_header& header) {
    header_bytes bytes{};
    encode_header(header, bytes.data());
    return bytes;
}

// Gives the expected value for the checksum tests without using byte_sum: one unsigned byte at a
// time, modulo 2^32, with no byte skipped. It knows nothing of the checksum field, so callers that
// need the field left out zero it first or stop before it.
std::uint32_t naive_sum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = static_cast<std::uint32_t>(sum + bytes[i]);
    }
    return sum;
}

// Every byte outside the named fields must be 0.
void expect_zero_outside_fields(const header_bytes& bytes) {
    // Pairs of offset and width in bytes. A field added to the header needs a pair here, or its
    // first nonzero byte is reported as stray.
    const std::vector<std::pair<std::size_t, std::size_t>> fields = {
        {header_offset::magic, image_magic_length},
        {header_offset::entry_point, 4},
        {header_offset::base_address, 4},
        {header_offset::image_size, 4},
        {header_offset::ram_reserve, 4},
        {header_offset::load_flags, 4},
        {header_offset::type_word, 2},
        {header_offset::checksum, 4},
        {header_offset::image_name, image_name_length}};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool named = false;
        for (const auto& [offset, width] : fields) {
            // The interval is half open: the checksum at offset 320 with width 4 covers bytes 320
            // to 323, and byte 324 already belongs to image_name.
            named = named || (i >= offset && i < offset + width);
        }
        if (!named) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

TEST(DumpHeader, EveryFieldAtItsOffsetLittleEndian) {
    const header_bytes bytes = encoded(dump_header(0x00FF0000, 0x00020000, 0));
    // Compares the 15 characters without the literal's terminator; the byte after them is checked
    // on its own, because has_image_magic does not look at it.
    EXPECT_EQ(std::memcmp(bytes.data(), "ZORVANBOOTBLOCK", 15), 0);
    EXPECT_EQ(bytes[15], 0);
    // The entry point 0xC0100000, low byte first. It is not an argument of dump_header, unlike the
    // base address and size that follow.
    const std::array<std::uint8_t, 4> entry{0x00, 0x00, 0x10, 0xC0};
    const std::array<std::uint8_t, 4> base{0x00, 0x00, 0xFF, 0x00};
    const std::array<std::uint8_t, 4> size{0x00, 0x00, 0x02, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data() + 16, entry.data(), 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 24, base.data(), 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 28, size.data(), 4), 0);
    EXPECT_EQ(read_le32(bytes.data() + 32), 0u); // ram_reserve
    EXPECT_EQ(read_le32(bytes.data() + 36), 0u); // load_flags
    EXPECT_EQ(bytes[284], 8);
    EXPECT_EQ(bytes[285], 0);
    EXPECT_EQ(read_le32(bytes.data() + 320), 0u);
    // The string is built from exactly 32 bytes, so the trailing space counts and the name fills
    // its field with no terminator in it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 324), 32),
              "Brandelsyn FlashUtility V#1.200 ");
    expect_zero_outside_fields(bytes);
}

TEST(DumpHeader, TypeWordCarriesBootFlags) {
    struct flag_case {
        std::uint32_t flags;
        std::uint8_t low;
        std::uint8_t high;
    };
    // The flags are combined with type 8 and cut to 16 bits: 0x1FFE0 with 8 gives 0x1FFE8, bit 16
    // is lost, and 0xFFE8 is stored as 0xE8, 0xFF.
    const flag_case cases[] = {
        {0, 0x08, 0}, {0x20, 0x28, 0}, {0xE0, 0xE8, 0}, {0x1FFE0, 0xE8, 0xFF}};
    for (const auto& c : cases) {
        const header_bytes bytes = encoded(dump_header(0, 0, c.flags));
        EXPECT_EQ(bytes[284], c.low) << std::hex << c.flags;
        EXPECT_EQ(bytes[285], c.high) << std::hex << c.flags;
    }
    // Read back, 0xE8 is type 8 with boot flags 0xE0.
    const image_header back = decode_header(encoded(dump_header(0, 0, 0xE0)).data(), 512);
    EXPECT_EQ(image_type(back.type_word), 8);
    EXPECT_EQ(image_boot_flags(back.type_word), 0xE0);
}

TEST(DumpHeader, WriteImageHeaderWritesTheHeaderAndReturnsItsSum) {
    test::temp_dir dir;
    const auto path = dir / "image.dat";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    bool written = false;
    const std::uint32_t sum = write_image_header(file, 0x80000, 0x1080000, 0xE0, &written);
    std::fclose(file);
    EXPECT_TRUE(written);
    const std::string text = test::read_file(path);
    ASSERT_EQ(text.size(), 512u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(sum, naive_sum(bytes, 512));
    EXPECT_EQ(bytes[284], 0xE8);
    EXPECT_EQ(read_le32(bytes + 24), 0x80000u);
    EXPECT_EQ(read_le32(bytes + 28), 0x1080000u);
}

TEST(HeaderFields, DecodeIsTheInverseOfEncodeAndTypeWordIsSigned) {
    image_header header{};
    header.entry_point = 0x8C001000;
    header.base_address = 0x81234567;
    header.image_size = 0x1A0000;
    header.ram_reserve = 0x200000;
    header.load_flags = 0xFFFFFFFF;
    // As a signed 16-bit value 0xFFE3 is 0xFFE3 - 0x10000 = -29, which is what the decoded header
    // must show.
    header.type_word = static_cast<std::int16_t>(0xFFE3);
    header.checksum = 0xDEADBEEF;
    // Copies 32 characters and the terminator, so the field in the struct holds at least 33 bytes.
    // The encoded name is 32 bytes wide and has no room for the terminator; decode_header has to
    // supply it for the string comparison at the end.
    std::memcpy(header.image_name, "0123456789abcdefghijklmnopqrstuv", 33);
    const header_bytes bytes = encoded(header);
    // ram_reserve 0x200000 is stored as 00 00 20 00 from byte 32, so byte 34 carries the 0x20.
    // Byte 323 is the high end of the checksum 0xDEADBEEF.
    EXPECT_EQ(bytes[32], 0x00);
    EXPECT_EQ(bytes[34], 0x20);
    EXPECT_EQ(bytes[323], 0xDE);
    const image_header back = decode_header(bytes.data(), bytes.size());
    EXPECT_EQ(back.entry_point, header.entry_point);
    EXPECT_EQ(back.base_address, header.base_address);
    EXPECT_EQ(back.image_size, header.image_size);
    EXPECT_EQ(back.ram_reserve, header.ram_reserve);
    EXPECT_EQ(back.load_flags, header.load_flags);
    EXPECT_EQ(back.type_word, -29);
    // The type comes from the low bits even when the word is negative: -29 ends in binary 00011,
    // which is 3. A signed remainder by 32 would give -29 instead.
    EXPECT_EQ(image_type(back.type_word), 3);
    EXPECT_EQ(back.checksum, header.checksum);
    EXPECT_STREQ(back.image_name, header.image_name);
}

TEST(HeaderFields, BytesAShortFileLacksCountAsZero) {
    header_bytes bytes = encoded(dump_header(0x12345678, 0x9ABCDEF0, 0));
    // Cut inside base_address: its two high bytes and everything after are 0.
    const image_header cut = decode_header(bytes.data(), 26);
    EXPECT_EQ(cut.entry_point, dump_entry_point);
    // Bytes 24 to 27 hold 78 56 34 12. A length of 26 keeps the first two, giving 0x5678, while
    // the entry point in bytes 16 to 19 is still complete.
    EXPECT_EQ(cut.base_address, 0x5678u);
    EXPECT_EQ(cut.image_size, 0u);
    EXPECT_EQ(cut.type_word, 0);
    EXPECT_STREQ(cut.image_name, "");
}

TEST(HeaderMagic, FifteenCharactersDecideTheByteAfterThemDoesNot) {
    header_bytes bytes = encoded(dump_header(0, 0, 0));
    EXPECT_TRUE(has_image_magic(bytes.data(), bytes.size()));
    bytes[15] = 'X';
    EXPECT_TRUE(has_image_magic(bytes.data(), bytes.size()));
    // Fifteen bytes are enough for a match and fourteen are not, so a short file is refused by its
    // length although the bytes it has agree.
    EXPECT_TRUE(has_image_magic(bytes.data(), 15));
    EXPECT_FALSE(has_image_magic(bytes.data(), 14));
    EXPECT_FALSE(has_image_magic(bytes.data(), 0));
    // Turns the final K of the magic into lower case: the comparison respects case and reaches the
    // last of the 15 characters.
    bytes[14] = 'k';
    EXPECT_FALSE(has_image_magic(bytes.data(), bytes.size()));
}

TEST(Checksum, BytesAreUnsignedAndTheSumWraps) {
    // With 0xFF bytes a signed reading would subtract 1 per byte; read as unsigned, 1000 of them
    // add 255 * 1000 = 255000, which is 0x3E418.
    const std::vector<std::uint8_t> ones(1000, 0xFF);
    EXPECT_EQ(byte_sum(0, ones.data(), 1), 255u);
    EXPECT_EQ(byte_sum(0, ones.data(), ones.size()), 255000u);
    EXPECT_EQ(byte_sum(0, ones.data(), ones.size()), 0x3E418u);
    EXPECT_EQ(byte_sum(0xFFFFFF00u, ones.data(), 1), 0xFFFFFFFFu);
    // 0xFFFFFFFF + 510 passes 2^32 and leaves 509, or 0x1FD.
    EXPECT_EQ(byte_sum(0xFFFFFFFFu, ones.data(), 2), 0x1FDu);
    // The start value is -999 modulo 2^32, so the result is 255000 - 999 = 254001. The chunk is
    // said to begin at file offset 512, past the checksum field, and therefore counts in full.
    EXPECT_EQ(checksum_add(0xFFFFFC19u, ones.data(), 1000, 512), 0x3E418u - 0x3E7u);
}

TEST(Checksum, MatchesAPlainSumForEveryLengthAroundTheStride) {
    // A fixed seed gives the same bytes on each run, so a failing length and start can be
    // reproduced.
    std::mt19937 random(7);
    // The furthest read ends at start 3 plus length 4395, or 4398, inside the 4400 bytes. Longer
    // lengths or later starts need a larger buffer.
    std::vector<std::uint8_t> bytes(4400);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    for (std::size_t length :
         {0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 511, 512, 513, 1000, 4096, 4395}) {
        // Odd starts shift the data against its alignment, so the sums must not depend on where
        // the pointer falls.
        for (std::size_t start : {0, 1, 3}) {
            // The 5 is the start value handed to both functions; it shows that they add to the
            // running sum rather than begin again at 0.
            const std::uint32_t plain = naive_sum(bytes.data() + start, length) + 5;
            EXPECT_EQ(byte_sum(5, bytes.data() + start, length), plain) << length << "@" << start;
            EXPECT_EQ(byte_sum_portable(5, bytes.data() + start, length), plain)
                << length << "@" << start;
        }
    }
}

TEST(Checksum, FieldCountsAsZeroWhereverTheChunksSplit) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> file(2000);
    for (auto& b : file) {
        // Setting the top bit makes each byte at least 128, so a checksum byte counted by mistake
        // is sure to change the sum. With random zeros in the field such a slip could go
        // unnoticed.
        b = static_cast<std::uint8_t>(random() | 0x80);
    }
    std::vector<std::uint8_t> zeroed = file;
    std::memset(zeroed.data() + 320, 0, 4);
    const std::uint32_t expected = naive_sum(zeroed.data(), zeroed.size());
    EXPECT_EQ(checksum_add(0, file.data(), file.size(), 0), expected);
    // The splits run from before the field to after it, including both of its edges, 320 and 324,
    // and the three cuts inside it.
    for (std::size_t split = 310; split <= 330; ++split) {
        std::uint32_t sum = checksum_add(0, file.data(), split, 0);
        // The second call continues from the first sum and is told the file offset of its chunk,
        // which is how it finds the field. For a split at 322 the first call leaves out bytes 320
        // and 321, the second 322 and 323.
        sum = checksum_add(sum, file.data() + split, file.size() - split, split);
        EXPECT_EQ(sum, expected) << "split at " << split;
    }
    // A chunk entirely inside the field adds nothing; one past it adds all.
    EXPECT_EQ(checksum_add(0, file.data() + 321, 2, 321), 0u);
    EXPECT_EQ(checksum_add(0, file.data() + 324, 10, 324), naive_sum(file.data() + 324, 10));
    // A file that ends inside the field.
    EXPECT_EQ(checksum_add(0, file.data(), 322, 0), naive_sum(file.data(), 320));
}

TEST(Checksum, DumpHeaderSumsToItsOwnChecksumRule) {
    // The dump of a range of size 0: the header alone, its checksum its own sum.
    header_bytes bytes = encoded(dump_header(0, 0, 0));
    const std::uint32_t sum = checksum_add(0, bytes.data(), bytes.size(), 0);
    // Storing the sum must not alter it: the field counts as zero, so the second pass over the
    // changed header gives the same number.
    write_le32(bytes.data() + header_offset::checksum, sum);
    EXPECT_EQ(checksum_add(0, bytes.data(), bytes.size(), 0), sum);
    EXPECT_EQ(decode_header(bytes.data(), bytes.size()).checksum, sum);
}

TEST(BootRecord, FiveLittleEndianWords) {
    std::array<std::uint8_t, boot_record_size> bytes{};
    // The initialisers follow the order in memory: reserved word, signature, load address, length,
    // entry point.
    encode_boot_record({0, boot_record_signature, 0x3E00000, 0x1A0000, 0x8C0FE000}, bytes.data());
    // Read in groups of four: 0, then 0x31415926 as 26 59 41 31, 0x3E00000 as 00 00 E0 03,
    // 0x1A0000 as 00 00 1A 00 and 0x8C0FE000 as 00 E0 0F 8C.
    const std::array<std::uint8_t, boot_record_size> expected{
        0,    0,    0,    0,    0x26, 0x59, 0x41, 0x31, 0x00, 0x00,
        0xE0, 0x03, 0x00, 0x00, 0x1A, 0x00, 0x00, 0xE0, 0x0F, 0x8C};
    EXPECT_EQ(bytes, expected);
    const boot_record back = decode_boot_record(bytes.data());
    EXPECT_EQ(back.load_address, 0x3E00000u);
    EXPECT_EQ(back.entry_point, 0x8C0FE000u);
}

TEST(PblRecord, FoundOnlyBySignatureAtOffset20) {
    std::array<std::uint8_t, 64> flash{};
    // 0xFF is how erased flash reads; a blank chip must not be taken for one with a record.
    flash.fill(0xFF);
    EXPECT_EQ(find_pbl_record(flash.data()), nullptr);
    write_le32(flash.data() + 20, 0x31415926);
    write_le16(flash.data() + 24, 1);
    write_le16(flash.data() + 26, 2);
    // The result points to the start of the record, 20 bytes before the signature that identifies
    // it, and decode_pbl_record expects that same start.
    EXPECT_EQ(find_pbl_record(flash.data()), flash.data());
    const pbl_record record = decode_pbl_record(flash.data());
    EXPECT_EQ(record.version_major, 1);
    EXPECT_EQ(record.version_minor, 2);
    // The version halves are signed 16-bit values, so erased bytes decode as -1 rather than 65535.
    write_le16(flash.data() + 26, 0xFFFF);
    EXPECT_EQ(decode_pbl_record(flash.data()).version_minor, -1);
    write_le32(flash.data() + 20, 0x31415927); // the bitmap's signature is not the PBL's
    EXPECT_EQ(find_pbl_record(flash.data()), nullptr);
    write_le32(flash.data() + 16, 0x31415926); // nor is the word at another offset
    EXPECT_EQ(find_pbl_record(flash.data()), nullptr);
}

TEST(BitmapRecord, StepIsTheFirstBlockBoundaryStrictlyAboveTheRecord) {
    struct step_case {
        std::uint32_t length;
        std::uint32_t block;
        std::uint32_t step;
    };
    // 24 bytes count on top of the length. 0x3FFE8 + 24 is exactly 0x40000, and a record ending on
    // a boundary moves on to the next one, 0x80000; one byte less stays at 0x40000.
    const step_case cases[] = {
        {0x1234, 0x40000, 0x40000}, {0x3FFE8, 0x40000, 0x80000}, {0x3FFE7, 0x40000, 0x40000},
        {0, 0x20000, 0x20000},      {0x1FFE8, 0x20000, 0x40000}, {0x50000, 0x20000, 0x60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitmap_step(c.length, c.block), c.step) << std::hex << c.length;
    }
    std::array<std::uint8_t, bitmap_head_size> head{};
    // In the head the signature is the word at offset 4 and the length the word at offset 12; the
    // other bytes stay 0 and do not keep it from being recognised.
    write_le32(head.data() + 4, 0x31415927);
    write_le32(head.data() + 12, 0x1234);
    const bitmap_record record = decode_bitmap_record(head.data());
    EXPECT_TRUE(is_bitmap_record(record));
    EXPECT_EQ(record.length, 0x1234u);
}

// The record (24-byte head and its length of bitmap) fits when it ends at the
// end of the flash or before; one byte beyond, or a length that wraps the
// sum, does not.
TEST(BitmapRecord, FitsWhenItEndsAtTheEndOfTheFlashAtTheLatest) {
    struct fit_case {
        std::uint32_t address;
        std::uint32_t length;
        std::uint32_t flash_size;
        bool fits;
    };
    constexpr std::uint32_t flash = 0x1000000;
    const fit_case cases[] = {
        {0x60000, flash - 0x60000 - 24, flash, true},      // ends exactly at the end
        {0x60000, flash - 0x60000 - 24 + 1, flash, false}, // one byte beyond
        {0x60000, flash - 0x60000 - 24 - 1, flash, true},  // one byte before
        {flash - 24, 0, flash, true},                      // the head alone, at the very end
        {flash - 23, 0, flash, false},                     // the head one byte beyond
        {0x60000, 0xFFFFFFE8, flash, false},               // the sum wraps to 0x60000
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false},       // nothing wraps in 64 bits
        {0, 0xFFFFFFFF - 24, 0xFFFFFFFF, true},            // the largest flash, filled
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitmap_fits(c.address, c.length, c.flash_size), c.fits)
            << std::hex << c.address << " + " << c.length << " in " << c.flash_size;
    }
}

// The defaults give a header with no load flags and no reserve, whose addresses are then used as
// they stand. The type word is passed unsigned so that values with high bits can be written
// plainly.
image_header header_of(std::uint16_t type_word, std::uint32_t load_flags = 0,
                       std::uint32_t ram_reserve = 0) {
    image_header header{};
    header.entry_point = 0x8C001000;
    header.base_address = 0x00200000;
    header.image_size = 0x1A0000;
    header.ram_reserve = ram_reserve;
    header.load_flags = load_flags;
    header.type_word = static_cast<std::int16_t>(type_word);
    return header;
}

TEST(Placement, EveryTypeGoesWhereTheBootLoaderExpectsIt) {
    constexpr std::uint32_t given = 0x80000;
    constexpr std::uint32_t ram = 0x4000000;
    const bitmap_record bitmap{bitmap_record_signature, 0x1234};
    struct placement_case {
        const char* what;
        image_header header;
        const bitmap_record* bitmap;
        std::int32_t placement;
        std::uint32_t destination;
        std::uint32_t load_address; // of the boot record
        std::uint32_t entry_point;
    };
    // Type 3 with nonzero load flags loads below the top of RAM: 0x4000000 - 0x1A0000 = 0x3E60000,
    // rounded down to 0x3E00000. Its entry point is a 32-bit sum that wraps to 0x2FE01000. A
    // bitmap then moves the destination one block, from 0x80000 to 0xC0000. Type 7 ignores both
    // the flags and the bitmap. Type 8 goes to the header's base address, type 4 to 0, and the
    // remaining types stay at the given address.
    const placement_case cases[] = {
        {"type 3 as given, bitmap not looked at", header_of(3), &bitmap, placement_boot_record,
         given, 0x00200000, 0x8C001000},
        {"type 3 below RAM top, image_size", header_of(3, 1), nullptr, placement_boot_record, given,
         0x3E00000, 0x8C001000 + 0x3E00000 + 0xA0000000},
        {"type 3 below RAM top, ram_reserve", header_of(3, 0xFFFFFFFF, 0x200000), nullptr,
         placement_boot_record, given, 0x3E00000, 0x8C001000 + 0x3E00000 + 0xA0000000},
        {"type 3 below RAM top, bitmap", header_of(3, 1), &bitmap, placement_boot_record,
         given + 0x40000, 0x3E00000, 0x8C001000 + 0x3E00000 + 0xA0000000},
        {"type 7", header_of(7, 1), &bitmap, placement_boot_record, given, 0x00200000, 0x8C001000},
        {"type 8", header_of(8), nullptr, placement_plain, 0x00200000, 0, 0},
        {"type 8 with boot flags", header_of(0xE8), nullptr, placement_plain, 0x00200000, 0, 0},
        {"type 4", header_of(4), nullptr, placement_plain, 0, 0, 0},
        {"type 5", header_of(5), nullptr, placement_raw, given, 0, 0},
        {"type 0", header_of(0), nullptr, placement_raw, given, 0, 0},
        {"type 31", header_of(31), nullptr, placement_raw, given, 0, 0},
    };
    for (const auto& c : cases) {
        const image_placement placed = plan_placement(c.header, given, ram, c.bitmap, 0x40000);
        EXPECT_EQ(placed.placement, c.placement) << c.what;
        EXPECT_EQ(placed.destination, c.destination) << c.what;
        // For the other placements the record is not examined, and the zeros in those table rows
        // are fillers.
        if (c.placement == placement_boot_record) {
            EXPECT_EQ(placed.record.reserved, 0u) << c.what;
            EXPECT_EQ(placed.record.signature, 0x31415926u) << c.what;
            EXPECT_EQ(placed.record.load_address, c.load_address) << c.what;
            // The length is image_size even in the row where ram_reserve decided the load address.
            EXPECT_EQ(placed.record.length, 0x1A0000u) << c.what;
            EXPECT_EQ(placed.record.entry_point, c.entry_point) << c.what;
        }
    }
}

TEST(Placement, RamTopLoadAddressRoundsDownToOneMegabyteModulo32Bits) {
    EXPECT_EQ(ram_top_load_address(header_of(3, 1), 0x4000000), 0x3E00000u);
    EXPECT_EQ(ram_top_load_address(header_of(3, 1, 0x200000), 0x4000000), 0x3E00000u);
    // 0x4000000 - 0x180001 = 0x3E7FFFF, which rounds down to 0x3E00000. A difference already on a
    // megabyte boundary, as with a reserve of 0x100000, is kept.
    EXPECT_EQ(ram_top_load_address(header_of(3, 1, 0x180001), 0x4000000), 0x3E00000u);
    EXPECT_EQ(ram_top_load_address(header_of(3, 1, 0x100000), 0x4000000), 0x3F00000u);
    // A reserve larger than the RAM wraps.
    EXPECT_EQ(ram_top_load_address(header_of(3, 1, 0x5000000), 0x4000000), 0xFF000000u);
}

TEST(Placement, BitmapOfExactlyOneBlockMovesTwoBlocksAndAForeignHeadNone) {
    const image_header header = header_of(3, 1);
    // 0x3FFE8 and the 24 bytes that count with it fill one 0x40000 block exactly, so the step is
    // 0x80000 and the destination 0x80000 + 0x80000 = 0x100000.
    const bitmap_record one_block{bitmap_record_signature, 0x3FFE8};
    EXPECT_EQ(plan_placement(header, 0x80000, 0x4000000, &one_block, 0x40000).destination,
              0x100000u);
    // Without the bitmap signature the length is disregarded and the destination stays as given.
    const bitmap_record foreign{0xFFFFFFFF, 0x10};
    EXPECT_EQ(plan_placement(header, 0x80000, 0x4000000, &foreign, 0x40000).destination, 0x80000u);
}

TEST(Placement, EndCountsTheBytesTheUpdateWrites) {
    const image_placement raw{placement_raw, 0x1000, {}, false, 0, false};
    const image_placement plain{placement_plain, 0x1000, {}, false, 0, false};
    const image_placement record{placement_boot_record, 0x1000, {}, false, 0, false};
    // A raw image is written with its header, so the whole length counts. A plain one loses the
    // 512 header bytes, and a boot record puts 20 bytes in front of what remains.
    EXPECT_EQ(placement_end(raw, 0x50000), 0x51000u);
    EXPECT_EQ(placement_end(plain, 512 + 0x100), 0x1100u);
    // A file shorter than the header leaves nothing to write; the subtraction stops at 0 instead
    // of wrapping.
    EXPECT_EQ(placement_end(plain, 300), 0x1000u);
    EXPECT_EQ(placement_end(record, 512), 0x1000u + 20);
    EXPECT_EQ(placement_end(record, 512 + 0x100), 0x1000u + 20 + 0x100);
    const image_placement high{placement_raw, 0xFFFFF000, {}, false, 0, false};
    // 0xFFFFF000 + 0x2000 needs 33 bits. The end has to be wider than an address, or an image
    // running past the address space would seem to end at 0x1000.
    EXPECT_EQ(placement_end(high, 0x2000), 0x100001000u); // no wrap
}

} // namespace

namespace {

TEST(PlaceImage, BuildsTheRecordInTheBlockBufferAndSetsTheDestination) {
    struct place_case {
        std::uint16_t type;
        std::int32_t placement;
        std::uint32_t destination;
    };
    const place_case cases[] = {{7, placement_boot_record, 0x80000},
                                {8, placement_plain, 0x00200000},
                                {4, placement_plain, 0},
                                {5, placement_raw, 0x80000}};
    for (const auto& c : cases) {
        header_bytes header = encoded(header_of(c.type));
        std::array<std::uint8_t, 32> record{};
        // The pattern makes untouched bytes recognisable, both after the 20 bytes of a record and
        // in the whole buffer when no record is built.
        record.fill(0xAA);
        // Goes in as the requested address and comes out as the planned one, so it is set again
        // for each case.
        std::uint32_t destination = 0x80000;
        EXPECT_EQ(place_image(header.data(), record.data(), destination), c.placement) << c.type;
        EXPECT_EQ(destination, c.destination) << c.type;
        if (c.placement == placement_boot_record) {
            const boot_record built = decode_boot_record(record.data());
            EXPECT_EQ(built.signature, boot_record_signature);
            EXPECT_EQ(built.load_address, 0x00200000u);
            EXPECT_EQ(built.length, 0x1A0000u);
            EXPECT_EQ(built.entry_point, 0x8C001000u);
            EXPECT_EQ(record[20], 0xAA) << "only 20 bytes are the record";
        } else {
            // A record begins with a reserved word of 0, so 0xAA in the first byte shows that none
            // was put there.
            EXPECT_EQ(record[0], 0xAA) << "record left alone for type " << c.type;
        }
    }
}

} // namespace
