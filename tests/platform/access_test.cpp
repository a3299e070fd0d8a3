// The access layer: flash addresses split into window pieces on the driver
// calls it makes, its refusals, and a few runs through the real driver.
#include "tests/platform/rig.h"

#include "access/access.h"
#include "access/layout.h"
#include "platform/console.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using plat::board_kind;
using plat::registry;

// One driver call, its pointers as window and offset.
struct piece {
    int window;
    std::uint32_t start; // offset in the window
    std::uint32_t end;   // offset in the same window, one past the piece's last byte
    bool operator==(const piece&) const = default;
};

void PrintTo(const piece& p, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{window %d, 0x%X..0x%X}", p.window, p.start, p.end);
    *os << text;
}

struct write_call {
    const void* source;
    int window;
    std::uint32_t offset;
    std::uint32_t length;
    bool operator==(const write_call&) const = default;
};

void PrintTo(const write_call& w, std::ostream* os) {
    char text[80];
    std::snprintf(text, sizeof text, "{window %d, 0x%X, length 0x%X}", w.window, w.offset,
                  w.length);
    *os << text;
}

// What the recording operations saw.
struct recorder {
    std::vector<piece> erases;
    std::vector<write_call> writes;
    std::int32_t write_result = 1;
    // The erase call (counted from 1) that answers -1; 0: none.
    std::size_t failing_erase = 0;
};

recorder rec;

// The window a pointer of a call starts in, and its offset there.
std::pair<int, std::uint32_t> locate(flash_ptr p) {
    const flash_layout& layout = *get_layout();
    for (int i = 0; i < layout.window_count; ++i) {
        if (p >= layout.windows[i] && p < layout.windows[i] + window_size) {
            return {i, static_cast<std::uint32_t>(p - layout.windows[i])};
        }
    }
    return {-1, 0};
}

std::int32_t record_erase(flash_ptr start, flash_ptr end) {
    const auto [window, offset] = locate(start);
    const flash_ptr base = window < 0 ? start : get_layout()->windows[window];
    rec.erases.push_back({window, offset, static_cast<std::uint32_t>(end - base)});
    // Each call answers its own number, so the caller's result tells which
    // call it passed back.
    if (rec.erases.size() == rec.failing_erase) {
        return -1;
    }
    return static_cast<std::int32_t>(100 + rec.erases.size());
}

std::int32_t record_write(const void* source, flash_ptr destination, std::uint32_t length) {
    const auto [window, offset] = locate(destination);
    rec.writes.push_back({source, window, offset, length});
    return rec.write_result;
}

// A set-up flash whose chip records erase_range and write_buffer.
class FlashAccess : public plat::board_test {
  protected:
    void set_up(const board_kind& kind) {
        open_board(kind, registry::missing);
        verbosity = 0;
        ASSERT_NE(flash_setup(1), nullptr);
        chip_ = get_chip();
        ASSERT_NE(chip_, nullptr);
        saved_ = chip_->ops;
        chip_->ops.erase_range = record_erase;
        chip_->ops.write_buffer = record_write;
        rec = recorder{};
    }
    void TearDown() override {
        if (chip_ != nullptr) {
            chip_->ops = saved_;
        }
        plat::board_test::TearDown();
    }

    chip_desc* chip_ = nullptr;
    chip_ops saved_{};
};

// Cases are named by their place in the table; a failure shows their text.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    return "case_" + std::to_string(param.index);
}

struct erase_case {
    const char* what;
    board_kind kind;
    std::uint32_t start;
    std::uint32_t end;
    std::vector<piece> pieces; // empty: refused with -1
};

const erase_case erase_cases[] = {
    {"two windows, no middle piece",
     plat::pair_32mb,
     0x80000,
     0x1100000,
     {{0, 0x80000, 0x1000000}, {1, 0, 0x100000}}},
    {"whole 32 MB leaves window 2 alone",
     plat::pair_32mb,
     0,
     0x2000000,
     {{0, 0, 0x1000000}, {1, 0, 0x1000000}}},
    {"64 MB PSM", plat::pair_64mb, 0x2000000, 0x3F80000, {{2, 0, 0x1000000}, {3, 0, 0xF80000}}},
    {"whole 64 MB with middle pieces",
     plat::pair_64mb,
     0,
     0x4000000,
     {{0, 0, 0x1000000}, {1, 0, 0x1000000}, {2, 0, 0x1000000}, {3, 0, 0x1000000}}},
    {"end on a window boundary", plat::chip_16mb, 0xF80000, 0x1000000, {{0, 0xF80000, 0x1000000}}},
    {"one byte at a block start", plat::chip_16mb, 0x20000, 0x20001, {{0, 0x20000, 0x20001}}},
    {"last byte at a later block start", plat::chip_16mb, 0x10, 0x20001, {{0, 0x10, 0x20001}}},
    {"last byte of the flash", plat::chip_32mb, 0x1FFFFFF, 0x2000000, {{1, 0xFFFFFF, 0x1000000}}},
    {"empty range", plat::pair_32mb, 0x20000, 0x20000, {}},
    {"end below start", plat::pair_32mb, 0x40000, 0x20000, {}},
    {"end wraps to 0", plat::pair_32mb, 0x1F80000, 0, {}},
    {"start at the flash size", plat::pair_32mb, 0x2000000, 0x2040000, {}},
    {"last byte past the flash", plat::pair_32mb, 0x1F80000, 0x2000001, {}},
    {"beyond the only window", plat::chip_16mb, 0xF80000, 0x1000001, {}},
};

void PrintTo(const erase_case& c, std::ostream* os) {
    *os << c.what;
}

class FlashAccessErase : public FlashAccess, public ::testing::WithParamInterface<erase_case> {};

TEST_P(FlashAccessErase, OneDriverCallPerWindow) {
    const erase_case& c = GetParam();
    set_up(c.kind);
    const std::int32_t result = flash_erase(c.start, c.end);
    EXPECT_EQ(rec.erases, c.pieces);
    // The last call's answer comes back; a refusal makes no call.
    EXPECT_EQ(result, c.pieces.empty() ? -1 : static_cast<std::int32_t>(100 + c.pieces.size()));
}

TEST_F(FlashAccess, EraseFailsWhenAnyPieceFails) {
    set_up(plat::pair_64mb);
    for (const std::size_t call : {1u, 2u, 4u}) {
        rec = recorder{};
        rec.failing_erase = call;
        EXPECT_EQ(flash_erase(0, 0x4000000), -1) << call;
        EXPECT_EQ(rec.erases.size(), 4u) << "every piece is still erased";
    }
}

INSTANTIATE_TEST_SUITE_P(FlashErase, FlashAccessErase, ::testing::ValuesIn(erase_cases),
                         case_name<erase_case>);

struct write_case {
    const char* what;
    board_kind kind;
    std::uint32_t address;
    std::uint32_t length;
    int window; // -1: refused
    std::uint32_t offset;
};

const write_case write_cases[] = {
    {"block in window 1", plat::pair_32mb, 0x1040000, 0x40000, 1, 0x40000},
    {"block ending at the window's end", plat::chip_32mb, 0xFE0000, 0x20000, 0, 0xFE0000},
    {"last byte of the flash", plat::pair_64mb, 0x3FFFFFF, 1, 3, 0xFFFFFF},
    {"crossing into the next window", plat::pair_32mb, 0xFE0000, 0x20001, -1, 0},
    {"empty", plat::pair_32mb, 0x40000, 0, -1, 0},
    {"at the flash size", plat::pair_32mb, 0x2000000, 0x40000, -1, 0},
    {"beyond the only window", plat::chip_16mb, 0x1000000, 2, -1, 0},
    {"length wrapping the address space", plat::pair_32mb, 0x10, 0xFFFFFFFF, -1, 0},
};

void PrintTo(const write_case& c, std::ostream* os) {
    *os << c.what;
}

class FlashAccessWrite : public FlashAccess, public ::testing::WithParamInterface<write_case> {};

TEST_P(FlashAccessWrite, WholeRunGoesToTheWindowOfItsFirstByte) {
    const write_case& c = GetParam();
    set_up(c.kind);
    static const std::uint8_t buffer[4] = {};
    rec.write_result = 1;
    const std::int32_t result = flash_write(buffer, c.address, c.length);
    if (c.window < 0) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(rec.writes.empty());
        return;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rec.writes, (std::vector<write_call>{{buffer, c.window, c.offset, c.length}}));
}

INSTANTIATE_TEST_SUITE_P(FlashWrite, FlashAccessWrite, ::testing::ValuesIn(write_cases),
                         case_name<write_case>);

TEST_F(FlashAccess, WritePassesBackTheDriverResult) {
    set_up(plat::pair_32mb);
    const std::uint8_t buffer[4] = {};
    for (const std::int32_t answer : {0, 1, -1}) {
        rec.write_result = answer;
        EXPECT_EQ(flash_write(buffer, 0x80000, sizeof buffer), answer);
    }
}

TEST_F(FlashAccess, EveryOperationAnswersNoChipBeforeSetupAndAfterTeardown) {
    const std::uint8_t buffer[4] = {};
    const auto expect_no_chip = [&] {
        EXPECT_EQ(flash_erase(0, 0x40000), flash_no_chip);
        // Not even an address that has no place is looked at.
        EXPECT_EQ(flash_erase(0x40000, 0), flash_no_chip);
        EXPECT_EQ(flash_write(buffer, 0, sizeof buffer), flash_no_chip);
        EXPECT_EQ(flash_write(buffer, 0xFFFFFFFF, 0), flash_no_chip);
        EXPECT_EQ(flash_sectorsize(), flash_no_chip);
    };
    expect_no_chip();
    set_up(plat::pair_32mb);
    flash_teardown();
    expect_no_chip();
    EXPECT_TRUE(rec.erases.empty());
    EXPECT_TRUE(rec.writes.empty());
}

// Through the real driver and the simulated chips.
class FlashAccessThroughTheDriver : public plat::board_test {
  protected:
    void set_up(const std::string& toml, std::uint32_t flash_size, std::uint8_t fill = 0xFF) {
        open_board(toml, flash_size, fill);
        verbosity = 0;
        ASSERT_NE(flash_setup(1), nullptr);
    }
    static std::uint8_t at(std::uint32_t address) {
        const flash_layout& layout = *get_layout();
        return layout.windows[address / window_size][address % window_size];
    }
};

TEST_F(FlashAccessThroughTheDriver, SectorSizeIsTheMainBlockOfTheChip) {
    struct size_case {
        board_kind kind;
        std::int32_t size;
    };
    // Two of the kinds have bottom boot blocks of 32 KB.
    const size_case cases[] = {
        {plat::chip_16mb, 0x20000},
        {plat::pair_32mb, 0x40000},
        {{"chip_boot_blocks", 16, 0x8821, 0x1000000}, 0x20000},
        {{"pair_boot_blocks", 32, 0x881C, 0x4000000}, 0x40000},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        plat::power_on_all();
        set_up(plat::board_toml(c.kind, registry::missing), c.kind.flash_size);
        EXPECT_EQ(flash_sectorsize(), c.size);
    }
}

TEST_F(FlashAccessThroughTheDriver, EraseCoversTheBlocksOfTheRangeInEachWindow) {
    // A pair of 16 MB chips (256 KB blocks), every byte programmed to 0.
    set_up(plat::board_toml(plat::pair_32mb, registry::missing), plat::pair_32mb.flash_size, 0x00);

    // From inside block 0xFC0000 to the first byte of block 0x1040000.
    EXPECT_EQ(flash_erase(0xFC0010, 0x1040001), 0);
    EXPECT_EQ(at(0xFBFFFF), 0x00);
    EXPECT_EQ(at(0xFC0000), 0xFF);
    EXPECT_EQ(at(0xFFFFFF), 0xFF);
    EXPECT_EQ(at(0x1000000), 0xFF);
    EXPECT_EQ(at(0x103FFFF), 0xFF);
    // The range's last byte is that block's first byte: it is erased whole.
    EXPECT_EQ(at(0x1040000), 0xFF);
    EXPECT_EQ(at(0x107FFFF), 0xFF);
    EXPECT_EQ(at(0x1080000), 0x00);

    const std::array<std::uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_GE(flash_write(data.data(), 0x1000000, data.size()), 0);
    for (std::uint32_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(at(0x1000000 + i), data[i]);
    }
}

} // namespace
