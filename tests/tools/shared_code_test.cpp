// The pieces of the utility's own code that the image tool shares: the check's
// verdict taken in chunks of any size, and the partition table of a board kind
// without a board.
#include "access/layout.h"
#include "image/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The rule by its definition: every byte but those of the checksum field.
std::uint32_t rule_sum(const bytes& file) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (i < 320 || i >= 324) {
            sum += file[i];
        }
    }
    return sum;
}

// A header with a type-7 name and the given data; the checksum holds the rule's sum.
bytes image(const bytes& data) {
    image_header fields{};
    fields.entry_point = 0x8C001000;
    fields.image_size = static_cast<std::uint32_t>(data.size());
    fields.type_word = 7;
    std::memcpy(fields.image_name, "chunked", 8);
    bytes file(image_header_size);
    encode_header(fields, file.data());
    file.insert(file.end(), data.begin(), data.end());
    write_le32(file.data() + header_offset::checksum, rule_sum(file));
    return file;
}

image_check check_in_pieces(const bytes& file, const std::vector<std::size_t>& cuts) {
    image_check check{};
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        image_check_add(check, file.data() + at, cut - at);
        at = cut;
    }
    image_check_add(check, file.data() + at, file.size() - at);
    return check;
}

TEST(ImageCheck, AnySplitOfTheFileGivesTheSameVerdict) {
    bytes data(700);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0xFF - i * 7);
    }
    const bytes file = image(data);
    const image_check whole = check_in_pieces(file, {});
    ASSERT_TRUE(image_check_has_header(whole));
    ASSERT_TRUE(image_check_passes(whole));
    EXPECT_EQ(whole.stored, rule_sum(file));
    EXPECT_EQ(whole.length, file.size());
    // Every cut through the magic, the checksum field and around them, and
    // pairs of cuts inside the field.
    for (std::size_t cut = 0; cut <= 330; ++cut) {
        const image_check split = check_in_pieces(file, {cut});
        ASSERT_EQ(split.stored, whole.stored) << cut;
        ASSERT_EQ(split.computed, whole.computed) << cut;
        ASSERT_TRUE(image_check_has_header(split)) << cut;
    }
    for (std::size_t a = 316; a <= 324; ++a) {
        for (std::size_t b = a; b <= 326; ++b) {
            const image_check split = check_in_pieces(file, {a, b});
            ASSERT_EQ(split.stored, whole.stored) << a << "," << b;
            ASSERT_EQ(split.computed, whole.computed) << a << "," << b;
        }
    }
}

TEST(ImageCheck, VerdictsOfTheCheck) {
    const bytes good = image(bytes(100, 0x5A));
    bytes changed = good;
    changed[600] ^= 0x01;
    bytes terminator = good; // the byte after the magic is not compared
    terminator[15] = 'X';
    write_le32(terminator.data() + header_offset::checksum, rule_sum(terminator));
    const bytes magic_only(image_magic, image_magic + image_magic_length);
    const bytes almost_magic(image_magic, image_magic + image_magic_length - 1);
    bytes raw(2000, 0xFF);
    // Cut inside the checksum field: the missing bytes of the field count as 0.
    bytes cut(good.begin(), good.begin() + 322);
    struct verdict_case {
        const char* name;
        const bytes& file;
        bool header;
        bool passes;
    };
    const verdict_case cases[] = {
        {"good", good, true, true},
        {"one_data_byte_changed", changed, true, false},
        {"terminator_not_compared", terminator, true, true},
        {"magic_alone", magic_only, true, false},
        {"fourteen_bytes_of_magic", almost_magic, false, true},
        {"empty", {}, false, true},
        {"raw_flash", raw, false, true},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        const image_check check = check_in_pieces(c.file, {});
        EXPECT_EQ(image_check_has_header(check), c.header);
        EXPECT_EQ(image_check_passes(check), c.passes);
    }
    const image_check short_check = check_in_pieces(cut, {});
    EXPECT_EQ(short_check.stored, read_le32(good.data() + header_offset::checksum) & 0xFFFF);
    EXPECT_EQ(short_check.computed, rule_sum(cut));
}

TEST(ImageCheck, BytesCountUnsignedAndTheSumWraps) {
    // 20 MB of 0xFF sum to more than 2^32: the sum wraps without error. The
    // four bytes of the checksum field count as 0, and hold 0xFFFFFFFF.
    const bytes piece(0x400000, 0xFF);
    image_check check{};
    for (int i = 0; i < 5; ++i) {
        image_check_add(check, piece.data(), piece.size());
    }
    const std::uint64_t total = (std::uint64_t{0x400000} * 5 - 4) * 0xFF;
    ASSERT_GT(total, std::uint64_t{0xFFFFFFFF});
    EXPECT_EQ(check.computed, static_cast<std::uint32_t>(total));
    EXPECT_EQ(check.stored, 0xFFFFFFFFU);
    EXPECT_FALSE(image_check_has_header(check));
}

struct layout_case {
    const char* name;
    std::int32_t bus_width;
    std::uint32_t chip_size;
    std::int32_t window_count;
    std::uint32_t flash_size, boot_size, os_base, os_size, psm_base, psm_size, reg_base;
};

class LayoutForFlash : public ::testing::TestWithParam<layout_case> {};

TEST_P(LayoutForFlash, PartitionTableOfTheBoardKind) {
    const layout_case& c = GetParam();
    const flash_layout layout = layout_for_flash(c.bus_width, c.chip_size);
    EXPECT_EQ(layout.bus_width, c.bus_width == 16 ? 16 : 32);
    EXPECT_EQ(layout.window_count, c.window_count);
    EXPECT_EQ(layout.flash_size, c.flash_size);
    EXPECT_EQ(layout.boot_base, 0U);
    EXPECT_EQ(layout.boot_size, c.boot_size);
    EXPECT_EQ(layout.os_base, c.os_base);
    EXPECT_EQ(layout.os_size, c.os_size);
    EXPECT_EQ(layout.psm_base, c.psm_base);
    EXPECT_EQ(layout.psm_size, c.psm_size);
    EXPECT_EQ(layout.reg_base, c.reg_base);
    EXPECT_EQ(layout.reg_size, 0x80000U);
    EXPECT_EQ(layout.rsv_size, 0U);
    for (int i = 0; i < max_windows; ++i) {
        EXPECT_EQ(layout.windows[i], nullptr);
        EXPECT_EQ(layout.chips[i], nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BoardKinds, LayoutForFlash,
    ::testing::Values(layout_case{"chip16_16mb", 16, 0x1000000, 1, 0x1000000, 0x60000, 0x60000,
                                  0x9A0000, 0xA00000, 0x580000, 0xF80000},
                      layout_case{"chip16_32mb", 16, 0x2000000, 4, 0x2000000, 0x60000, 0x60000,
                                  0x10A0000, 0x1100000, 0xE80000, 0x1F80000},
                      layout_case{"chip16_64mb", 16, 0x4000000, 1, 0x4000000, 0x60000, 0x60000,
                                  0x9A0000, 0x2000000, 0x1F80000, 0x2F80000},
                      layout_case{"pair_32mb", 32, 0x2000000, 4, 0x2000000, 0x80000, 0x80000,
                                  0x1080000, 0x1100000, 0xE80000, 0x1F80000},
                      layout_case{"pair_64mb", 32, 0x4000000, 4, 0x4000000, 0x80000, 0x80000,
                                  0x1080000, 0x2000000, 0x1F80000, 0x3F80000},
                      // A size the layouts do not know (or 0: not identified) leaves the default.
                      layout_case{"pair_unknown_size", 32, 0, 4, 0x2000000, 0x80000, 0x80000,
                                  0x1080000, 0x1100000, 0xE80000, 0x1F80000},
                      layout_case{"chip16_8mb", 16, 0x800000, 1, 0x1000000, 0x60000, 0x60000,
                                  0x9A0000, 0xA00000, 0x580000, 0xF80000}),
    [](const ::testing::TestParamInfo<layout_case>& param) { return param.param.name; });

// Planning a layout touches none of the layouts that flash_setup works on.
TEST(LayoutForFlashState, LeavesTheLayoutsInUseAlone) {
    layout_power_on();
    (void)layout_for_flash(16, 0x2000000);
    (void)layout_for_flash(32, 0x4000000);
    EXPECT_EQ(layout16.flash_size, 0x1000000U);
    EXPECT_EQ(layout16.window_count, 1);
    EXPECT_EQ(layout32.reg_base, 0x1F80000U);
    EXPECT_EQ(get_layout(), &layout32);
}

} // namespace
