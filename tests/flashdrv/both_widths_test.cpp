// What both drivers do alike, one typed test over the single chip and the
// pair: the whole bus trace of a write unit by unit, of the units before the
// buffer alignment followed by a buffered write, of a buffered run across a
// block end and of a range erase over a locked block. The single chip's
// identifications before each erase and write are the only difference.
#include "tests/flashdrv/flash_board.h"

#include "flashdrv/flash16.h"
#include "flashdrv/flash32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace flashdrv_test {
namespace {

// One chip on a 16-bit bus.
struct single_chip {
    static constexpr std::uint32_t unit = 2;
    static constexpr std::uint32_t block = 128 * kib;
    static constexpr int chips = 1;
    static std::unique_ptr<flash_board> board() {
        return std::make_unique<flash_board>(chip(0x0018));
    }
    static chip_desc* attach(flash_ptr window) { return attach_flash16(window); }
    static std::int32_t write_buffer(const void* source, flash_ptr to, std::uint32_t length) {
        return flash16::write_buffer(source, to, length);
    }
    static std::int32_t erase_range(flash_ptr start, flash_ptr end) {
        return flash16::erase_range(start, end);
    }
    static std::uint32_t every_chip(std::uint32_t value) { return value; }
    // The identification the single chip's erase and write operations make first.
    static lines identification() {
        return {"W 0=ffff", "W 0=ff90", "R 0", "R 2", "R 54", "W 0=ffff"};
    }
};

// Two chips side by side on a 32-bit bus.
struct chip_pair {
    static constexpr std::uint32_t unit = 4;
    static constexpr std::uint32_t block = 256 * kib;
    static constexpr int chips = 2;
    static std::unique_ptr<flash_board> board() {
        return std::make_unique<flash_board>(chip(0x0018), chip(0x0018));
    }
    static chip_desc* attach(flash_ptr window) { return attach_flash32(window); }
    static std::int32_t write_buffer(const void* source, flash_ptr to, std::uint32_t length) {
        return flash32::write_buffer(source, to, length);
    }
    static std::int32_t erase_range(flash_ptr start, flash_ptr end) {
        return flash32::erase_range(start, end);
    }
    static std::uint32_t every_chip(std::uint32_t value) { return value << 16 | value; }
    // The pair decides by the word it remembers and identifies nothing.
    static lines identification() { return {}; }
};

template <class Width> class BothWidths : public driver_test {
  protected:
    using W = Width;
    static constexpr std::uint32_t unit = W::unit;
    // Runs longer than eight units go through the buffer from the first
    // boundary of eight units on; a buffer holds sixteen units.
    static constexpr std::uint32_t alignment = 8 * unit;

    void SetUp() override {
        driver_test::SetUp();
        board_ = W::board();
        (void)W::attach(board_->base());
    }

    flash_board& board() { return *board_; }

    static std::string cmd(std::uint32_t offset, std::uint8_t code) {
        return write_line(offset, W::every_chip(0xFF00U | code));
    }
    // The bus unit of data at byte i of the run, little-endian.
    static std::uint32_t unit_of(const std::vector<std::uint8_t>& data, std::size_t i) {
        std::uint32_t value = 0;
        std::memcpy(&value, &data[i], unit);
        return value;
    }
    static lines read_status_at_base() { return {cmd(0, 0xFF), cmd(0, 0x70), "R 0", cmd(0, 0xFF)}; }
    // One unit programmed at offset with the unit at byte i of data.
    static lines program(std::uint32_t offset, const std::vector<std::uint8_t>& data,
                         std::size_t i) {
        return {cmd(offset, 0x40), write_line(offset, unit_of(data, i)), "R " + hex(offset),
                cmd(0, 0xFF)};
    }
    // One buffered chunk of count units at chunk, its clear sent to block.
    static lines chunk(std::uint32_t block, std::uint32_t at, std::uint32_t count,
                       const std::vector<std::uint8_t>& data, std::size_t first_byte) {
        lines l{cmd(block, 0x50), cmd(block, 0xFF), cmd(at, 0xE8), "R " + hex(at),
                write_line(at, W::every_chip(count - 1))};
        for (std::uint32_t i = 0; i < count; ++i) {
            l.push_back(
                write_line(at + i * unit, unit_of(data, first_byte + std::size_t{i} * unit)));
        }
        l.insert(l.end(), {cmd(at, 0xD0), "R " + hex(at)});
        return l;
    }
    static std::string hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

  private:
    std::unique_ptr<flash_board> board_;
};

using widths = ::testing::Types<single_chip, chip_pair>;
TYPED_TEST_SUITE(BothWidths, widths);

TYPED_TEST(BothWidths, WriteOfTwoUnitsProgramsEachAndReturnsToReadArray) {
    using T = TestFixture;
    const std::uint32_t at = TypeParam::block;
    const std::vector<std::uint8_t> data = pattern(2 * T::unit, 1);
    this->board().restart_trace();

    EXPECT_EQ(TypeParam::write_buffer(data.data(), this->board().at(at), 2 * T::unit), 0);
    EXPECT_EQ(this->board().accesses(),
              concat({TypeParam::identification(), T::read_status_at_base(),
                      T::program(at, data, 0), T::program(at + T::unit, data, T::unit)}));
}

TYPED_TEST(BothWidths, UnitBeforeTheAlignmentThenOneBufferedChunk) {
    using T = TestFixture;
    const std::uint32_t block = TypeParam::block;
    const std::uint32_t at = block + T::alignment - T::unit;
    const std::vector<std::uint8_t> data = pattern(T::unit + T::alignment, 2);
    this->board().restart_trace();

    EXPECT_EQ(TypeParam::write_buffer(data.data(), this->board().at(at), T::unit + T::alignment),
              1);
    EXPECT_EQ(this->board().accesses(),
              concat({TypeParam::identification(),
                      T::program(at, data, 0),
                      TypeParam::identification(),
                      {T::cmd(0, 0xFF), T::cmd(0, 0x50)},
                      T::chunk(block, block + T::alignment, 8, data, T::unit),
                      {T::cmd(0, 0xFF)}}));
    EXPECT_EQ(std::memcmp(this->board().at(at), data.data(), data.size()), 0);
}

TYPED_TEST(BothWidths, BufferedRunAcrossABlockEndClearsThePreviousBlock) {
    using T = TestFixture;
    const std::uint32_t block = TypeParam::block;
    const std::uint32_t at = 2 * block - T::alignment;
    const std::vector<std::uint8_t> data = pattern(2 * T::alignment, 3);
    this->board().restart_trace();

    EXPECT_EQ(TypeParam::write_buffer(data.data(), this->board().at(at), 2 * T::alignment), 1);
    // The second chunk's clear still goes to the block the first chunk was in.
    EXPECT_EQ(this->board().accesses(), concat({TypeParam::identification(),
                                                TypeParam::identification(),
                                                {T::cmd(0, 0xFF), T::cmd(0, 0x50)},
                                                T::chunk(block, at, 8, data, 0),
                                                T::chunk(block, 2 * block, 8, data, T::alignment),
                                                {T::cmd(0, 0xFF)}}));
    EXPECT_EQ(std::memcmp(this->board().at(at), data.data(), data.size()), 0);
}

TYPED_TEST(BothWidths, RangeEraseOverALockedBlock) {
    using T = TestFixture;
    const std::uint32_t b = TypeParam::block;
    std::memset(this->board().at(b), 0, 64);
    // The pair's high chip alone is locked: either chip's lock bit counts.
    this->board().set_locked(TypeParam::chips - 1, b / TypeParam::chips, true);
    this->board().restart_trace();

    EXPECT_EQ(TypeParam::erase_range(this->board().at(b), this->board().at(b + 1)), 0);
    const lines lock_read{T::cmd(b, 0xFF),
                          T::cmd(b, 0x90),
                          "R " + T::hex(b),
                          "R " + T::hex(b + T::unit),
                          "R " + T::hex(b + 2 * T::unit),
                          T::cmd(b, 0xFF)};
    const lines unlock{T::cmd(b, 0x60), T::cmd(b, 0xD0), "R " + T::hex(b)};
    const lines erase{T::cmd(b, 0xFF), T::cmd(b, 0x50),  T::cmd(b, 0x20), T::cmd(b, 0xD0),
                      T::cmd(b, 0x70), "R " + T::hex(b), T::cmd(0, 0xFF)};
    EXPECT_EQ(this->board().accesses(), concat({TypeParam::identification(),
                                                lock_read,
                                                unlock,
                                                T::read_status_at_base(),
                                                {T::cmd(b, 0x50), T::cmd(b, 0xFF)},
                                                TypeParam::identification(),
                                                erase}));
    EXPECT_EQ(this->board().at(b)[0], 0xFF);
    EXPECT_FALSE(this->board().locked(TypeParam::chips - 1, b / TypeParam::chips));
}

} // namespace
} // namespace flashdrv_test
