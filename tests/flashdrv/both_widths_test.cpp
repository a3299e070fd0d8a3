// What both drivers do alike, one typed test over the single chip and the
// pair: the buffer-size code, the operation table and the small slots, the
// block-size lookup, unlock, erase, range erase, writes unit by unit and
// through the buffer with their whole bus traces, the polling budgets and the
// refusals the chips report. The single chip's identification before each
// erase and write is the one difference in the sequences; what only one width
// does stays in flash16_test.cpp and flash32_test.cpp.
#include "tests/flashdrv/flash_board.h"

#include "flashdrv/flash16.h"
#include "flashdrv/flash32.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace flashdrv_test {
namespace {

using board_ptr = std::unique_ptr<flash_board>;

// What attach leaves in the descriptor for a board.
struct attach_row {
    sim::chip_config low, high; // the single chip is `low`
    std::uint32_t device_id, chip_size, bootblk_count, bootblk_size, bootblk_at_bottom, wb_units;
    std::string line;
};

// What an identification's geometry lookup finds for a board.
struct geometry_row {
    sim::chip_config low, high; // the single chip is `low`
    std::uint32_t id, sector_size, chip_size, bootblk_count, bootblk_size, bootblk_at_bottom;
};

// A chip the model knows no datasheet for, with a plain geometry.
sim::chip_config coded(std::uint16_t device_code) {
    sim::chip_config config;
    config.device_code = device_code;
    config.chip_size = mib;
    config.block_size = 128 * kib;
    return config;
}

// One chip on a 16-bit bus.
struct single_chip {
    static constexpr std::uint32_t unit = 2;
    static constexpr int chips = 1;
    static constexpr std::uint32_t erase_polls = 50000;
    using steps = flash16::steps;
    using layout = flash16::layout;

    // The chip, or the last chip of the bus, with `last`'s configuration.
    static board_ptr board(const sim::chip_config& last) {
        return std::make_unique<flash_board>(last);
    }
    // A part the driver neither erases nor programs.
    static board_ptr unsupported() { return std::make_unique<flash_board>(chip(0x0015)); }
    static const flashdrv::driver_state& state() { return flash16::state(); }
    static void power_on() { flash16_power_on(); }
    static chip_desc* attach(flash_ptr window) { return attach_flash16(window); }
    static std::uint32_t identify(flash_ptr base) { return flash16::identify(base); }
    static std::uint32_t block_size(flash_ptr address) { return get_sectorsize(address); }
    static std::string below_base_message(std::uint32_t address, flash_ptr /*base*/) {
        char text[96];
        std::snprintf(text, sizeof text, "get_sectorsize(0x%x) called without offset to baseadr",
                      address);
        return text;
    }
    static std::int32_t erase_block(flash_ptr block) { return flash16::erase_block(block); }
    static std::int32_t erase_range(flash_ptr start, flash_ptr end) {
        return flash16::erase_range(start, end);
    }
    static std::int32_t write_buffer(const void* source, flash_ptr to, std::uint32_t length) {
        return flash16::write_buffer(source, to, length);
    }
    static std::int32_t buffered_write(const void* source, flash_ptr to, std::uint32_t length) {
        return flash16::buffered_write(source, to, length);
    }
    // The entry points by their names, in slot order.
    static chip_ops named_operations() {
        return {flash16::probe,           flash16::identify,    flash16::read_manufacturer,
                flash16::read_aux_id,     flash16::set_base,    flash16::restore_base,
                flash16::set_read_config, flash16::erase_block, flash16::erase_range,
                flash16::write_buffer,    flash16::read_status, flash16::program_unit,
                flash16::program_word};
    }
    static board_ptr board_of(const sim::chip_config& low, const sim::chip_config& /*high*/) {
        return std::make_unique<flash_board>(low);
    }
    static std::uint32_t lookup_geometry() { return flash16::lookup_geometry(); }
    static std::vector<attach_row> attach_rows() {
        return {
            {chip(0x0018),
             {},
             0x0018,
             16 * mib,
             0,
             128 * kib,
             0,
             16,
             "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x0,0x20000\n\r"},
            {chip(0x881B),
             {},
             0x881B,
             16 * mib,
             4,
             32 * kib,
             1,
             32,
             "Flash16 Id:0x881b Size:0x1000000 Wb32 b4,0x8000,0x20000\n\r"},
            {chip(0x8820),
             {},
             0x8820,
             8 * mib,
             4,
             32 * kib,
             1,
             32,
             "Flash16 Id:0x8820 Size:0x800000 Wb32 b4,0x8000,0x20000\n\r"},
        };
    }
    static std::vector<geometry_row> geometry_rows() {
        return {
            {chip(0x0016), {}, 0x0016, 128 * kib, 4 * mib, 0, 0, 0},
            {chip(0x0017), {}, 0x0017, 128 * kib, 8 * mib, 0, 0, 0},
            {chip(0x0018), {}, 0x0018, 128 * kib, 16 * mib, 0, 0, 0},
            {chip(0x001D), {}, 0x001D, 128 * kib, 32 * mib, 0, 0, 0},
            {chip(0x8801), {}, 0x8801, 128 * kib, 8 * mib, 0, 0, 0},
            {chip(0x8802), {}, 0x8802, 128 * kib, 16 * mib, 0, 0, 0},
            {chip(0x8803), {}, 0x8803, 128 * kib, 32 * mib, 0, 0, 0},
            {chip(0x881B), {}, 0x881B, 128 * kib, 16 * mib, 4, 32 * kib, 1},
            {chip(0x8820), {}, 0x8820, 128 * kib, 8 * mib, 4, 32 * kib, 1},
            {chip(0x8821), {}, 0x8821, 128 * kib, 16 * mib, 4, 32 * kib, 1},
            {chip(0x881C), {}, 0x881C, 128 * kib, 32 * mib, 4, 32 * kib, 1},
            {chip(0x891C), {}, 0x891C, 128 * kib, 32 * mib, 4, 32 * kib, 1},
            {chip(0x8922), {}, 0x8922, 128 * kib, 32 * mib, 4, 32 * kib, 1},
            // Not in the table: the default block size, no size.
            {chip(0x0015), {}, 0x0015, 128 * kib, 0, 0, 0, 0},
            {chip(0x88C4), {}, 0x88C4, 128 * kib, 0, 0, 0, 0},
            // The 0x0000A6A6 row is out of a single chip's reach.
            {coded(0xA6A6), {}, 0xA6A6, 128 * kib, 0, 0, 0, 0},
        };
    }
    static lines identify_at_base() {
        return {"W 0=ffff", "W 0=ff90", "R 0", "R 2", "R 54", "W 0=ffff"};
    }
    static std::uint32_t every_chip(std::uint32_t value) { return value; }
    // The identification the single chip's erase and write operations make first.
    static lines identification() { return identify_at_base(); }
};

// Two chips side by side on a 32-bit bus.
struct chip_pair {
    static constexpr std::uint32_t unit = 4;
    static constexpr int chips = 2;
    static constexpr std::uint32_t erase_polls = 5000;
    using steps = flash32::steps;
    using layout = flash32::layout;

    // A plain low chip beside a high chip with `last`'s configuration.
    static board_ptr board(const sim::chip_config& last) {
        sim::chip_config low = chip(last.device_code, last.chip_size);
        low.buffer_code = last.buffer_code;
        return std::make_unique<flash_board>(low, last);
    }
    // Two different chips: a word in neither list.
    static board_ptr unsupported() {
        return std::make_unique<flash_board>(chip(0x0018), chip(0x0016));
    }
    static const flashdrv::driver_state& state() { return flash32::state(); }
    static void power_on() { flash32_power_on(); }
    static chip_desc* attach(flash_ptr window) { return attach_flash32(window); }
    static std::uint32_t identify(flash_ptr base) { return flash32::identify(base); }
    static std::uint32_t block_size(flash_ptr address) { return get32_sectorsize(address); }
    static std::string below_base_message(std::uint32_t address, flash_ptr base) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "get32_sectorsize(0x%x) called without offset to baseadr 0x%x\n\r", address,
                      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)));
        return text;
    }
    static std::int32_t erase_block(flash_ptr block) { return flash32::erase_block(block); }
    static std::int32_t erase_range(flash_ptr start, flash_ptr end) {
        return flash32::erase_range(start, end);
    }
    static std::int32_t write_buffer(const void* source, flash_ptr to, std::uint32_t length) {
        return flash32::write_buffer(source, to, length);
    }
    static std::int32_t buffered_write(const void* source, flash_ptr to, std::uint32_t length) {
        return flash32::buffered_write(source, to, length);
    }
    static chip_ops named_operations() {
        return {flash32::probe,           flash32::identify,    flash32::read_manufacturer,
                flash32::read_aux_id,     flash32::set_base,    flash32::restore_base,
                flash32::set_read_config, flash32::erase_block, flash32::erase_range,
                flash32::write_buffer,    flash32::read_status, flash32::program_unit,
                flash32::program_word};
    }
    static board_ptr board_of(const sim::chip_config& low, const sim::chip_config& high) {
        return std::make_unique<flash_board>(low, high);
    }
    static std::uint32_t lookup_geometry() { return flash32::lookup_geometry(); }
    static std::vector<attach_row> attach_rows() {
        return {
            {chip(0x0018), chip(0x0018), 0x00180018, 32 * mib, 0, 256 * kib, 0, 16,
             "Flash32 Id:0x18 Wb16 b0,0x0,0x40000\n\r"},
            {chip(0x881B), chip(0x881B), 0x881B881B, 32 * mib, 4, 64 * kib, 1, 32,
             "Flash32 Id:0x881b Wb32 b4,0x10000,0x40000\n\r"},
            // Two different chips match no key.
            {chip(0x0018), chip(0x0016), 0x00160018, 0, 0, 256 * kib, 0, 16,
             "Flash32 Id:0x18 Wb16 b0,0x0,0x40000\n\r"},
        };
    }
    static std::vector<geometry_row> geometry_rows() {
        return {
            // The row a pair of one 0xA6A6 chip and one answering 0 reaches.
            {coded(0xA6A6), coded(0x0000), 0x0000A6A6, 8 * kib, 2 * mib, 0, 0, 0},
            {chip(0x0016), chip(0x0016), 0x00160016, 256 * kib, 8 * mib, 0, 0, 0},
            {chip(0x0017), chip(0x0017), 0x00170017, 256 * kib, 16 * mib, 0, 0, 0},
            {chip(0x0018), chip(0x0018), 0x00180018, 256 * kib, 32 * mib, 0, 0, 0},
            {chip(0x001D), chip(0x001D), 0x001D001D, 256 * kib, 64 * mib, 0, 0, 0},
            {chip(0x8801), chip(0x8801), 0x88018801, 256 * kib, 16 * mib, 0, 0, 0},
            {chip(0x8802), chip(0x8802), 0x88028802, 256 * kib, 32 * mib, 0, 0, 0},
            {chip(0x8803), chip(0x8803), 0x88038803, 256 * kib, 64 * mib, 0, 0, 0},
            {chip(0x881B), chip(0x881B), 0x881B881B, 256 * kib, 32 * mib, 4, 64 * kib, 1},
            {chip(0x8821), chip(0x8821), 0x88218821, 256 * kib, 32 * mib, 4, 64 * kib, 1},
            {chip(0x881C), chip(0x881C), 0x881C881C, 256 * kib, 64 * mib, 4, 64 * kib, 1},
            {chip(0x891C), chip(0x891C), 0x891C891C, 256 * kib, 64 * mib, 4, 64 * kib, 1},
            {chip(0x8922), chip(0x8922), 0x89228922, 256 * kib, 64 * mib, 4, 64 * kib, 1},
            // Not in the table: the default block size, no size.
            {chip(0x0015), chip(0x0015), 0x00150015, 256 * kib, 0, 0, 0, 0},
            {chip(0x8820), chip(0x8820), 0x88208820, 256 * kib, 0, 0, 0, 0},
            {chip(0x0018), chip(0x0016), 0x00160018, 256 * kib, 0, 0, 0, 0},
        };
    }
    static lines identify_at_base() {
        return {"W 0=ffffffff", "W 0=ffffffff", "W 0=ff90ff90", "R 0",
                "R 4",          "R a8",         "W 0=ffffffff"};
    }
    static std::uint32_t every_chip(std::uint32_t value) { return value << 16 | value; }
    // The pair decides by the word it remembers and identifies nothing.
    static lines identification() { return {}; }
};

template <class Width> class BothWidths : public driver_test {
  protected:
    static constexpr std::uint32_t unit = Width::unit;
    // Blocks, boot blocks and buffers of the pair are twice the single chip's.
    static constexpr std::uint32_t scale = Width::chips;
    static constexpr std::uint32_t block = 128 * kib * scale;
    // Runs longer than eight units go through the buffer from the first
    // boundary of eight units on; a buffer holds sixteen units.
    static constexpr std::uint32_t alignment = 8 * unit;

    // A fresh board of the datasheet 0x0018 (or `config` in the last chip),
    // attached, the trace empty.
    flash_board& fresh(const sim::chip_config& config = chip(0x0018)) {
        board_.reset();
        Width::power_on();
        board_ = Width::board(config);
        (void)Width::attach(board_->base());
        board_->restart_trace();
        return *board_;
    }

    static std::string cmd(std::uint32_t offset, std::uint8_t code) {
        return write_line(offset, Width::every_chip(0xFF00U | code));
    }
    static std::string read(std::uint32_t offset) {
        char text[16];
        std::snprintf(text, sizeof text, "R %x", offset);
        return text;
    }
    // The bus unit of data at byte i of the run, little-endian.
    static std::uint32_t unit_of(const std::vector<std::uint8_t>& data, std::size_t i) {
        std::uint32_t value = 0;
        std::memcpy(&value, &data[i], unit);
        return value;
    }
    static lines read_status_at_base() {
        return {cmd(0, 0xFF), cmd(0, 0x70), read(0), cmd(0, 0xFF)};
    }
    // One unit programmed at offset with the unit at byte i of data.
    static lines program(std::uint32_t offset, const std::vector<std::uint8_t>& data,
                         std::size_t i) {
        return {cmd(offset, 0x40), write_line(offset, unit_of(data, i)), read(offset),
                cmd(0, 0xFF)};
    }
    // One buffered chunk of count units at `at`, its clear sent to block.
    static lines chunk(std::uint32_t block_start, std::uint32_t at, std::uint32_t count,
                       const std::vector<std::uint8_t>& data, std::size_t first_byte) {
        lines l{cmd(block_start, 0x50), cmd(block_start, 0xFF), cmd(at, 0xE8), read(at),
                write_line(at, Width::every_chip(count - 1))};
        for (std::uint32_t i = 0; i < count; ++i) {
            l.push_back(
                write_line(at + i * unit, unit_of(data, first_byte + std::size_t{i} * unit)));
        }
        l.insert(l.end(), {cmd(at, 0xD0), read(at)});
        return l;
    }
    static bool erased(const flash_board& board, std::uint32_t offset, std::uint32_t length) {
        return std::all_of(board.at(offset), board.at(offset + length),
                           [](std::uint8_t byte) { return byte == 0xFF; });
    }
    static std::size_t count_of(const lines& trace, const std::string& line) {
        return static_cast<std::size_t>(std::count(trace.begin(), trace.end(), line));
    }

    void TearDown() override {
        board_.reset();
        driver_test::TearDown();
    }

  private:
    board_ptr board_;
};

using widths = ::testing::Types<single_chip, chip_pair>;
TYPED_TEST_SUITE(BothWidths, widths);

TYPED_TEST(BothWidths, BufferSizeCodeSetsOnlyFiveAndSixAndBootPartsTake32) {
    using W = TypeParam;
    struct row {
        std::uint16_t device;
        std::uint8_t buffer_code;
        std::uint32_t after_power_on; // wb_units starting from 16
        std::uint32_t after_32;       // starting from 32
    };
    for (const row& r : {row{0x0018, 5, 16, 16}, row{0x0018, 6, 32, 32}, row{0x0018, 7, 16, 32},
                         row{0x881B, 5, 32, 32}}) {
        sim::chip_config config = chip(r.device);
        config.buffer_code = r.buffer_code;
        const board_ptr board = W::board(config);
        W::power_on();
        (void)W::identify(board->base());
        EXPECT_EQ(W::state().wb_units, r.after_power_on) << int{r.buffer_code};

        sim::chip_config wide = chip(0x0018);
        wide.buffer_code = 6;
        const board_ptr wide_board = W::board(wide);
        W::power_on();
        (void)W::identify(wide_board->base());
        (void)W::identify(board->base());
        EXPECT_EQ(W::state().wb_units, r.after_32) << int{r.buffer_code};
    }
}

TYPED_TEST(BothWidths, AttachFillsTheDescriptorFromTheSecondIdentification) {
    using T = TestFixture;
    using W = TypeParam;
    for (const attach_row& r : W::attach_rows()) {
        W::power_on();
        const board_ptr board = W::board_of(r.low, r.high);
        verbosity = verbosity_initial; // as at start-up
        const chip_desc* d = nullptr;
        const std::string printed = printed_by([&] { d = W::attach(board->base()); });
        ASSERT_EQ(d, &W::state().desc);
        EXPECT_EQ(d->device_id, r.device_id);
        EXPECT_EQ(d->manufacturer_id, W::every_chip(0x0089));
        EXPECT_EQ(d->aux_id, 0u);
        EXPECT_EQ(d->chip_size, r.chip_size);
        EXPECT_EQ(d->sector_size, T::block);
        EXPECT_EQ(d->spare_1, 0xFFFFu);
        EXPECT_EQ(d->spare_2, 0u);
        EXPECT_EQ(d->bootblk_count, r.bootblk_count);
        EXPECT_EQ(d->bootblk_size, r.bootblk_size);
        EXPECT_EQ(d->bootblk_at_bottom, r.bootblk_at_bottom);
        EXPECT_EQ(d->attach_base, board->base());
        EXPECT_EQ(d->chip_base, board->base());
        EXPECT_EQ(W::state().cur_base, board->base());
        EXPECT_EQ(W::state().wb_units, r.wb_units);
        EXPECT_EQ(printed, r.line);
        // Two identifications, nothing else.
        EXPECT_EQ(board->accesses(), concat({W::identify_at_base(), W::identify_at_base()}));
    }
}

TYPED_TEST(BothWidths, GeometryTableGivesEveryPartItsSizesAndBootBlocks) {
    using T = TestFixture;
    using W = TypeParam;
    for (const geometry_row& r : W::geometry_rows()) {
        W::power_on();
        const board_ptr board = W::board_of(r.low, r.high);
        EXPECT_EQ(W::identify(board->base()), r.id);
        const chip_desc& d = W::state().desc;
        EXPECT_EQ(d.sector_size, r.sector_size) << std::hex << r.id;
        EXPECT_EQ(W::state().found_block_size, r.sector_size) << std::hex << r.id;
        EXPECT_EQ(d.chip_size, r.chip_size) << std::hex << r.id;
        EXPECT_EQ(W::state().found_chip_size, r.chip_size) << std::hex << r.id;
        EXPECT_EQ(d.bootblk_count, r.bootblk_count) << std::hex << r.id;
        EXPECT_EQ(d.bootblk_size, r.bootblk_size) << std::hex << r.id;
        EXPECT_EQ(d.bootblk_at_bottom, r.bootblk_at_bottom) << std::hex << r.id;
        EXPECT_EQ(W::lookup_geometry(), r.chip_size) << std::hex << r.id;
    }

    // A row without boot blocks clears only the bottom flag; count and size
    // stay as the last boot-block row left them.
    W::power_on();
    const board_ptr boot = W::board_of(chip(0x881B), chip(0x881B));
    const board_ptr uniform = W::board_of(chip(0x0018), chip(0x0018));
    (void)W::identify(boot->base());
    (void)W::identify(uniform->base());
    const chip_desc& d = W::state().desc;
    EXPECT_EQ(d.chip_size, 16 * mib * T::scale);
    EXPECT_EQ(d.bootblk_at_bottom, 0u);
    EXPECT_EQ(d.bootblk_count, 4u);
    EXPECT_EQ(d.bootblk_size, 32 * kib * T::scale);
}

TYPED_TEST(BothWidths, OperationTableHoldsTheEntryPointsInSlotOrder) {
    using W = TypeParam;
    const chip_ops& ops = W::state().desc.ops;
    const chip_ops named = W::named_operations();
    EXPECT_EQ(ops.probe, named.probe);
    EXPECT_EQ(ops.identify, named.identify);
    EXPECT_EQ(ops.read_manufacturer, named.read_manufacturer);
    EXPECT_EQ(ops.read_aux_id, named.read_aux_id);
    EXPECT_EQ(ops.set_base, named.set_base);
    EXPECT_EQ(ops.restore_base, named.restore_base);
    EXPECT_EQ(ops.set_read_config, named.set_read_config);
    EXPECT_EQ(ops.erase_block, named.erase_block);
    EXPECT_EQ(ops.erase_range, named.erase_range);
    EXPECT_EQ(ops.write_buffer, named.write_buffer);
    EXPECT_EQ(ops.read_status, named.read_status);
    EXPECT_EQ(ops.program_unit, named.program_unit);
    EXPECT_EQ(ops.program_word, named.program_word);
}

TYPED_TEST(BothWidths, SmallSlotsTouchOnlyWhatTheySay) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const chip_ops& ops = W::state().desc.ops;
    EXPECT_EQ(ops.read_aux_id(board.base()), 0);
    EXPECT_EQ(board.accesses(), lines{});

    EXPECT_EQ(ops.read_manufacturer(board.at(0x40000)), W::every_chip(0x0089));
    EXPECT_EQ(board.accesses(), (lines{T::cmd(0x40000, 0xFF), T::cmd(0x40000, 0x90), "R 40000"}));
    // Left in identifier mode: unit 1 reads the device code.
    EXPECT_EQ(W::layout::read(board.at(T::unit)), W::every_chip(0x0018));

    ops.set_base(board.at(0x100000));
    EXPECT_EQ(W::state().cur_base, board.at(0x100000));
    EXPECT_EQ(W::state().desc.chip_base, board.at(0x100000));
    EXPECT_EQ(ops.restore_base(), board.at(0x100000));
}

TYPED_TEST(BothWidths, BlockSizeLookupAtTheBootBlockEdges) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh(chip(0x881B));
    verbosity = 0;
    const std::uint32_t boot = 32 * kib * T::scale;
    const std::uint32_t boot_area = 4 * boot;
    struct row {
        flash_ptr address;
        std::uint32_t size;
        std::string message;
    };
    const row rows[] = {
        {board.at(0), boot, ""},
        {board.at(boot_area - 1), boot, ""},
        {board.at(boot_area), T::block, ""},
        {board.at(board.size() - 1), T::block, ""},
        // Below cur_base the address itself is the offset, with a message
        // whatever the mask.
        {raw_address(0x8000), boot, W::below_base_message(0x8000, board.base())},
        {raw_address(boot_area), T::block, W::below_base_message(boot_area, board.base())},
    };
    for (const row& r : rows) {
        std::uint32_t size = 0;
        EXPECT_EQ(printed_by([&] { size = W::block_size(r.address); }), r.message);
        EXPECT_EQ(size, r.size) << r.message;
    }
}

TYPED_TEST(BothWidths, UniformPartAnswersTheBlockSizeEverywhereSilently) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    for (const flash_ptr address : {board.at(0), board.at(0x8000), raw_address(0x8000)}) {
        std::uint32_t size = 0;
        EXPECT_EQ(printed_by([&] { size = W::block_size(address); }), "");
        EXPECT_EQ(size, T::block);
    }
}

TYPED_TEST(BothWidths, UnlockSendsClearLockOnlyWhenAChipIsLocked) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = 2 * T::block;
    const lines lock_read{T::cmd(b, 0xFF),      T::cmd(b, 0x90),          T::read(b),
                          T::read(b + T::unit), T::read(b + 2 * T::unit), T::cmd(b, 0xFF)};
    const lines clear_lock{T::cmd(b, 0x60), T::cmd(b, 0xD0), T::read(b)};
    const lines clear_and_array{T::cmd(b, 0x50), T::cmd(b, 0xFF)};
    // Every set of locked chips: none, each alone, all.
    for (unsigned locked = 0; locked < (1U << W::chips); ++locked) {
        flash_board& board = this->fresh();
        for (int c = 0; c < W::chips; ++c) {
            board.set_locked(c, b / T::scale, (locked >> c & 1) != 0);
        }
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(W::steps::unlock_block(board.at(b)), 0);
        // Chips that finish at once are read once, without a wait.
        EXPECT_EQ(spin_units_waited() - waited, 0u);
        if (locked != 0) {
            EXPECT_EQ(board.accesses(),
                      concat({lock_read, clear_lock, T::read_status_at_base(), clear_and_array}))
                << locked;
        } else {
            EXPECT_EQ(board.accesses(), lock_read);
        }
        for (int c = 0; c < W::chips; ++c) {
            EXPECT_FALSE(board.locked(c, b / T::scale)) << c;
        }
    }
}

TYPED_TEST(BothWidths, EraseBlockErasesAndReturnsToReadArray) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    std::memset(board.at(b), 0, 2 * T::block);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(W::erase_block(board.at(b)), 0);
    EXPECT_EQ(spin_units_waited() - waited, 1000u); // the wait comes before the first read
    EXPECT_EQ(board.accesses(),
              concat({W::identification(),
                      {T::cmd(b, 0xFF), T::cmd(b, 0x50), T::cmd(b, 0x20), T::cmd(b, 0xD0),
                       T::cmd(b, 0x70), T::read(b), T::cmd(0, 0xFF)}}));
    EXPECT_TRUE(T::erased(board, b, T::block));
    EXPECT_EQ(board.at(2 * b)[0], 0x00);
}

TYPED_TEST(BothWidths, EraseRangeRoundsOutwardsAndErasesEveryBlockBelowTheEnd) {
    using T = TestFixture;
    using W = TypeParam;
    // Offsets and sizes of the single chip; the pair's are twice each.
    struct row {
        std::uint16_t device;
        std::uint32_t start, end;
        std::vector<std::uint32_t> erased;
        std::uint32_t erased_bytes;
    };
    const row rows[] = {
        {0x0018, 0x20000, 0x40000, {0x20000}, 128 * kib},
        {0x0018, 0x20000, 0x40001, {0x20000, 0x40000}, 256 * kib},
        {0x0018, 0x20010, 0x20010, {0x20000}, 128 * kib},
        {0x0018, 0x3FFFF, 0x60000, {0x20000, 0x40000}, 256 * kib},
        // Boot part: the end is rounded with the block size at the start;
        // every block is locked at power-on and unlocked first.
        {0x881B, 0x0, 0x20000, {0x0, 0x8000, 0x10000, 0x18000}, 128 * kib},
        {0x881B, 0x18000, 0x20001, {0x18000, 0x20000}, 160 * kib},
        // Past the boot blocks each step takes the size of the block it is in.
        {0x881B, 0x0, 0x60000, {0x0, 0x8000, 0x10000, 0x18000, 0x20000, 0x40000}, 384 * kib},
    };
    for (const row& r : rows) {
        flash_board& board = this->fresh(chip(r.device));
        std::memset(board.base(), 0, board.size());
        board.restart_trace();
        const std::uint32_t s = T::scale;

        EXPECT_EQ(W::erase_range(board.at(r.start * s), board.at(r.end * s)), 0);
        // The range identifies the single chip before its first block.
        EXPECT_EQ(head(board.accesses(), W::identification().size()), W::identification());
        std::vector<std::uint32_t> erased_blocks;
        for (const std::uint32_t start : r.erased) {
            erased_blocks.push_back(start * s);
            // One lock read per block, at its start.
            EXPECT_EQ(board.reads_at(start * s + 2 * T::unit), 1u) << std::hex << start;
        }
        EXPECT_EQ(board.offsets_of(W::every_chip(0xFF20)), erased_blocks)
            << std::hex << r.start << ".." << r.end;
        const auto erased_bytes =
            static_cast<std::uint32_t>(std::count(board.base(), board.base() + board.size(), 0xFF));
        EXPECT_EQ(erased_bytes, r.erased_bytes * s) << std::hex << r.start << ".." << r.end;
    }
}

TYPED_TEST(BothWidths, RangeEraseOverALockedBlock) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    std::memset(board.at(b), 0, 64);
    // The pair's high chip alone is locked: either chip's lock bit counts.
    board.set_locked(W::chips - 1, b / T::scale, true);
    board.restart_trace();

    EXPECT_EQ(W::erase_range(board.at(b), board.at(b + 1)), 0);
    const lines lock_read{T::cmd(b, 0xFF),      T::cmd(b, 0x90),          T::read(b),
                          T::read(b + T::unit), T::read(b + 2 * T::unit), T::cmd(b, 0xFF)};
    const lines unlock{T::cmd(b, 0x60), T::cmd(b, 0xD0), T::read(b)};
    const lines erase{T::cmd(b, 0xFF), T::cmd(b, 0x50), T::cmd(b, 0x20), T::cmd(b, 0xD0),
                      T::cmd(b, 0x70), T::read(b),      T::cmd(0, 0xFF)};
    EXPECT_EQ(board.accesses(), concat({W::identification(),
                                        lock_read,
                                        unlock,
                                        T::read_status_at_base(),
                                        {T::cmd(b, 0x50), T::cmd(b, 0xFF)},
                                        W::identification(),
                                        erase}));
    EXPECT_TRUE(T::erased(board, b, T::block));
    EXPECT_FALSE(board.locked(W::chips - 1, b / T::scale));
}

TYPED_TEST(BothWidths, WriteUpToEightUnitsGoesUnitByUnit) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t at = T::block;
    const std::vector<std::uint8_t> data = pattern(T::alignment + T::unit, 1);

    EXPECT_EQ(W::write_buffer(data.data(), board.at(at), 0), 0);
    EXPECT_EQ(board.accesses(), concat({W::identification(), T::read_status_at_base()}));

    board.restart_trace();
    EXPECT_EQ(W::write_buffer(data.data(), board.at(at), 2 * T::unit), 0);
    EXPECT_EQ(board.accesses(),
              concat({W::identification(), T::read_status_at_base(), T::program(at, data, 0),
                      T::program(at + T::unit, data, T::unit)}));

    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(W::write_buffer(data.data(), board.at(at), T::alignment), 0);
    EXPECT_EQ(spin_units_waited() - waited, 8u); // spin_delay(1) before each unit's first poll
    EXPECT_EQ(board.writes_of(W::every_chip(0xFF40)), 8u);
    EXPECT_EQ(board.writes_of(W::every_chip(0xFFE8)), 0u);
    EXPECT_EQ(std::memcmp(board.at(at), data.data(), T::alignment), 0);
    EXPECT_TRUE(T::erased(board, at + T::alignment, T::unit));
}

TYPED_TEST(BothWidths, WriteBetweenTwoUnitsIsRefusedUntouched) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::vector<std::uint8_t> data = pattern(32 * T::unit, 1);
    for (std::uint32_t offset = 1; offset < T::unit; ++offset) {
        for (const std::uint32_t length : {T::unit, 32 * T::unit}) {
            board.restart_trace();
            EXPECT_EQ(W::write_buffer(data.data(), board.at(T::block + offset), length), -1);
            EXPECT_EQ(board.writes_of(W::every_chip(0xFF40)), 0u);
            EXPECT_EQ(board.writes_of(W::every_chip(0xFFE8)), 0u);
        }
    }
    EXPECT_TRUE(T::erased(board, T::block, 0x100));
}

TYPED_TEST(BothWidths, NineUnitsGoThroughTheBufferFromTheEightUnitBoundary) {
    using T = TestFixture;
    using W = TypeParam;
    struct row {
        std::uint32_t destination; // past the block start
        std::size_t single_units;
        std::uint32_t chunk; // past the block start
        std::uint32_t count; // units minus 1
    };
    const row rows[] = {
        {0, 0, 0, 8},                  // 9 units through the buffer
        {T::unit, 7, T::alignment, 1}, // 7 single units, then 2 through the buffer
    };
    // A whole ninth unit, and one of a single byte: that unit is padded, and
    // the bytes after the run are neither read nor programmed.
    for (const std::uint32_t length : {T::alignment + T::unit, T::alignment + 1}) {
        for (const row& r : rows) {
            flash_board& board = this->fresh();
            const std::vector<std::uint8_t> data = pattern(length, 3);
            board.restart_trace();

            EXPECT_EQ(W::write_buffer(data.data(), board.at(T::block + r.destination), length), 1);
            EXPECT_EQ(board.writes_of(W::every_chip(0xFF40)), r.single_units);
            EXPECT_EQ(board.offsets_of(W::every_chip(0xFFE8)),
                      std::vector<std::uint32_t>{T::block + r.chunk});
            EXPECT_EQ(T::count_of(board.accesses(),
                                  write_line(T::block + r.chunk, W::every_chip(r.count))),
                      1u);
            EXPECT_EQ(std::memcmp(board.at(T::block + r.destination), data.data(), length), 0);
            EXPECT_TRUE(T::erased(board, T::block + r.destination + length, T::unit));
        }
    }
}

TYPED_TEST(BothWidths, UnitBeforeTheAlignmentThenOneBufferedChunk) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    const std::uint32_t at = b + T::alignment - T::unit;
    const std::vector<std::uint8_t> data = pattern(T::unit + T::alignment, 2);
    board.restart_trace();

    EXPECT_EQ(W::write_buffer(data.data(), board.at(at), T::unit + T::alignment), 1);
    EXPECT_EQ(board.accesses(), concat({W::identification(),
                                        T::program(at, data, 0),
                                        W::identification(),
                                        {T::cmd(0, 0xFF), T::cmd(0, 0x50)},
                                        T::chunk(b, b + T::alignment, 8, data, T::unit),
                                        {T::cmd(0, 0xFF)}}));
    EXPECT_EQ(std::memcmp(board.at(at), data.data(), data.size()), 0);
}

TYPED_TEST(BothWidths, BufferedChunkSendsItsCommandsWhereItBegins) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    const std::vector<std::uint8_t> data = pattern(16 * T::unit, 5);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(W::write_buffer(data.data(), board.at(b + 0x40), 16 * T::unit), 1);
    // Request and completion are read at once.
    EXPECT_EQ(spin_units_waited() - waited, 0u);
    EXPECT_EQ(board.accesses(), concat({W::identification(),
                                        W::identification(),
                                        {T::cmd(0, 0xFF), T::cmd(0, 0x50)},
                                        T::chunk(b, b + 0x40, 16, data, 0),
                                        {T::cmd(0, 0xFF)}}));
    EXPECT_EQ(std::memcmp(board.at(b + 0x40), data.data(), data.size()), 0);
}

TYPED_TEST(BothWidths, BufferedRunAcrossABlockEndClearsThePreviousBlock) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    const std::uint32_t at = 2 * b - T::alignment;
    const std::vector<std::uint8_t> data = pattern(2 * T::alignment, 3);
    board.restart_trace();

    EXPECT_EQ(W::write_buffer(data.data(), board.at(at), 2 * T::alignment), 1);
    // The second chunk's clear still goes to the block the first chunk was in.
    EXPECT_EQ(board.accesses(), concat({W::identification(),
                                        W::identification(),
                                        {T::cmd(0, 0xFF), T::cmd(0, 0x50)},
                                        T::chunk(b, at, 8, data, 0),
                                        T::chunk(b, 2 * b, 8, data, T::alignment),
                                        {T::cmd(0, 0xFF)}}));
    EXPECT_EQ(std::memcmp(board.at(at), data.data(), data.size()), 0);
}

TYPED_TEST(BothWidths, BufferedRunSplitsAtBlockEndsAndBufferBoundaries) {
    using T = TestFixture;
    using W = TypeParam;
    // Offsets and lengths of the single chip; the pair's are twice each.
    struct row {
        std::uint32_t destination, length;
        std::vector<std::uint32_t> chunks;
        std::vector<std::uint32_t> clears; // clear-status offsets
    };
    const row rows[] = {
        // Across a block end: a new request at the next block.
        {0x3FFE0, 64, {0x3FFE0, 0x40000}, {0x0, 0x20000, 0x20000}},
        // Aligned to eight units but not sixteen: no chunk crosses a boundary
        // of the buffer size.
        {0x20010, 64, {0x20010, 0x20020, 0x20040}, {0x0, 0x20000, 0x20000, 0x20000}},
        // Aligned runs take whole buffers.
        {0x20000, 96, {0x20000, 0x20020, 0x20040}, {0x0, 0x20000, 0x20000, 0x20000}},
    };
    const auto scaled = [](std::vector<std::uint32_t> offsets) {
        for (std::uint32_t& o : offsets) {
            o *= T::scale;
        }
        return offsets;
    };
    for (const row& r : rows) {
        flash_board& board = this->fresh();
        const std::uint32_t at = r.destination * T::scale;
        const std::uint32_t length = r.length * T::scale;
        const std::vector<std::uint8_t> data = pattern(length, 9);
        board.restart_trace();

        EXPECT_EQ(W::write_buffer(data.data(), board.at(at), length), 1);
        EXPECT_EQ(board.offsets_of(W::every_chip(0xFFE8)), scaled(r.chunks)) << std::hex << at;
        EXPECT_EQ(board.offsets_of(W::every_chip(0xFF50)), scaled(r.clears)) << std::hex << at;
        EXPECT_EQ(std::memcmp(board.at(at), data.data(), length), 0);
    }
}

TYPED_TEST(BothWidths, UnsupportedPartIsNeitherErasedNorProgrammed) {
    using T = TestFixture;
    using W = TypeParam;
    const board_ptr board = W::unsupported();
    (void)W::attach(board->base());
    const std::uint32_t b = T::block;
    std::memset(board->at(b), 0x5A, 64);
    const std::vector<std::uint8_t> data = pattern(32 * T::unit, 13);
    board->restart_trace();
    EXPECT_EQ(W::erase_block(board->at(b)), -1);
    EXPECT_EQ(W::write_buffer(data.data(), board->at(b), 2 * T::unit), -1);
    EXPECT_EQ(W::write_buffer(data.data(), board->at(b), 20 * T::unit), -1);
    EXPECT_EQ(W::buffered_write(data.data(), board->at(b), 20 * T::unit), -1);
    // The single chip identifies itself each time; nothing else reaches the bus.
    EXPECT_EQ(board->accesses(), concat({W::identification(), W::identification(),
                                         W::identification(), W::identification()}));

    // The range reads each block's lock status, then refuses the erase.
    EXPECT_EQ(W::erase_range(board->at(b), board->at(b)), 0);
    EXPECT_EQ(board->writes_of(W::every_chip(0xFF20)), 0u);
    EXPECT_EQ(board->at(b)[0], 0x5A);
}

// Time-outs. The (last) chip stays busy for a given number of status reads
// (or forever); the polls are counted in the trace and the waits between them
// in spin_delay units. The countdown of each wait is cut to one step per unit
// so that full budgets pass quickly; the number of polls and units waited is
// what the budgets fix. The counts are seen alone here, the time limits off;
// the limits have tests of their own (poll_time_test.cpp).
template <class Width> class BothWidthsBudget : public BothWidths<Width> {
  protected:
    void SetUp() override {
        BothWidths<Width>::SetUp();
        counts_alone();
    }
    static void counts_alone() {
        set_spin_steps(1);
        set_poll_time_limits(false);
    }
    flash_board& busy_for(std::uint32_t polls) {
        sim::chip_config config = chip(0x0018);
        config.busy_polls = polls;
        flash_board& board = this->fresh(config);
        counts_alone();
        return board;
    }
};
TYPED_TEST_SUITE(BothWidthsBudget, widths);

TYPED_TEST(BothWidthsBudget, UnlockPollsAtMost1201Times) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = 2 * T::block;
    // Either way 1,201 reads: the first at once, 1,200 waits of 1000 units.
    for (const auto& [busy, result] : {std::pair{1200u, 0}, std::pair{1201u, -1}}) {
        flash_board& board = this->busy_for(busy);
        board.set_locked(W::chips - 1, b / T::scale, true);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(W::steps::unlock_block(board.at(b)), result) << busy;
        EXPECT_EQ(spin_units_waited() - waited, 1200u * 1000u) << busy;
        // One read of the lock-status sequence, then the polls; a time-out
        // then reads the status register for its cause.
        const lines cause = result < 0 ? lines{T::cmd(b, 0x70), T::read(b)} : lines{};
        EXPECT_EQ(board.reads_at(b), 1u + 1201u + (result < 0 ? 1u : 0u)) << busy;
        // Status read, clear and read-array follow either way.
        EXPECT_EQ(tail(board.accesses(), 7 + cause.size()),
                  concat({{T::read(b)},
                          cause,
                          T::read_status_at_base(),
                          {T::cmd(b, 0x50), T::cmd(b, 0xFF)}}));
    }
}

TYPED_TEST(BothWidthsBudget, ErasePollsItsBudgetThenOnceUntested) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = T::block;
    const std::uint32_t polls = W::erase_polls;
    // A busy chip for the whole budget: the read after it shows ready but is
    // not looked at, and the chips stay in status mode.
    for (const auto& [busy, result, last] :
         {std::tuple{polls - 1, 0, T::cmd(0, 0xFF)}, std::tuple{polls, -1, T::read(b)}}) {
        flash_board& board = this->busy_for(busy);
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(W::erase_block(board.at(b)), result) << busy;
        const std::uint32_t reads = result == 0 ? polls : polls + 1;
        // spin_delay(1000) before every read; the status read of the
        // time-out's cause between the polls and the untested read waits none.
        EXPECT_EQ(spin_units_waited() - waited, std::uint64_t{reads} * 1000u) << busy;
        EXPECT_EQ(board.reads_at(b), result == 0 ? reads : reads + 1);
        EXPECT_EQ(board.accesses().back(), last);
        if (result < 0) {
            EXPECT_EQ(tail(board.accesses(), 4),
                      (lines{T::read(b), T::cmd(b, 0x70), T::read(b), T::read(b)}));
        }
    }
}

TYPED_TEST(BothWidthsBudget, UnitProgramPollsFiftyThousandTimesThenOnceUntested) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t at = T::block + T::unit;
    for (const auto& [busy, result, reads] :
         {std::tuple{49999u, 0, 50000u}, std::tuple{50000u, -1, 50001u}}) {
        flash_board& board = this->busy_for(busy);
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(W::steps::program(board.at(at), 0x1234), result) << busy;
        // spin_delay(1) before every read, the untested one too; a time-out
        // reads the status register for its cause before that one.
        EXPECT_EQ(spin_units_waited() - waited, reads) << busy;
        EXPECT_EQ(board.reads_at(at), result == 0 ? reads : reads + 1);
        EXPECT_EQ(board.accesses().back(), T::cmd(0, 0xFF));
        if (result < 0) {
            EXPECT_EQ(tail(board.accesses(), 5), (lines{T::read(at), T::cmd(at, 0x70), T::read(at),
                                                        T::read(at), T::cmd(0, 0xFF)}));
        }
    }
}

TYPED_TEST(BothWidthsBudget, BufferCompletionPolls26001Times) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = T::block;
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::uint64_t waited; // 26,000 waits between the reads, then the failure's wait
        lines tail;
    };
    const row rows[] = {
        {26000, 1, 26000, {T::read(b), T::cmd(0, 0xFF)}},
        {26001, -1, 26000 + 3000000,
         concat({{T::read(b), T::cmd(b, 0x70), T::read(b), T::cmd(0, 0xFF)},
                 T::read_status_at_base()})},
    };
    for (const row& r : rows) {
        flash_board& board = this->busy_for(r.busy);
        const std::vector<std::uint8_t> data = pattern(16 * T::unit, 17);
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(W::write_buffer(data.data(), board.at(b), 16 * T::unit), r.result);
        EXPECT_EQ(spin_units_waited() - waited, r.waited) << r.busy;
        // One status read after the buffer request, then the completion
        // polls, and after a time-out the status read of its cause.
        EXPECT_EQ(board.reads_at(b), 1u + 26001u + (r.result < 0 ? 1u : 0u));
        EXPECT_EQ(tail(board.accesses(), r.tail.size()), r.tail);
    }
}

TYPED_TEST(BothWidthsBudget, BufferRequestIsTried20001Times) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = T::block;
    sim::chip_config config = chip(0x0018);
    config.never_ready = true;
    flash_board& board = this->fresh(config);
    this->counts_alone();
    const std::vector<std::uint8_t> data = pattern(16 * T::unit, 19);
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(W::write_buffer(data.data(), board.at(b), 16 * T::unit), -1);
    EXPECT_EQ(spin_units_waited() - waited, 20000u); // between the attempts only
    EXPECT_EQ(board.writes_of(W::every_chip(0xFFE8)), 20001u);
    // Out of the request, the status register at the block gives the cause.
    EXPECT_EQ(board.reads_at(b), 20001u + 1u);
    EXPECT_EQ(tail(board.accesses(), 8),
              concat({{T::read(b), T::cmd(0, 0xFF), T::cmd(b, 0x70), T::read(b)},
                      T::read_status_at_base()}));
    EXPECT_TRUE(T::erased(board, b, 16 * T::unit));
}

// A part without a write buffer ignores the request and stays in read-array
// mode, so that every read of the buffered write gives the block's data: the
// request passes on data with bit 7 set and the completion poll takes data
// with error bits for a refusal. Its cause is the status register read after
// it, which shows no error, never those data bits (0x82 looked like a locked
// block on a part with no lock bits, 0xFFFF like VPP low).
TYPED_TEST(BothWidths, ARefusalsCauseIsTheStatusRegisterNotTheDataThePollRead) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = T::block;
    for (const std::uint32_t data_at_block : {0x0082u, 0xFFFFu}) {
        sim::chip_config config = chip(0x0018);
        config.buffer_code = 0;
        config.locks = sim::lock_model::none;
        flash_board& board = this->fresh(config);
        const auto stored = static_cast<typename W::steps::unit>(W::every_chip(data_at_block));
        std::memcpy(board.at(b), &stored, sizeof stored);
        const std::vector<std::uint8_t> zeros(16 * T::unit, 0x00); // ignored as commands
        clear_flash_fault();

        EXPECT_EQ(W::write_buffer(zeros.data(), board.at(b), 16 * T::unit), -1) << data_at_block;
        EXPECT_TRUE(last_flash_fault().noted);
        EXPECT_EQ(last_flash_fault().status, W::every_chip(0x0080)) << data_at_block;
        EXPECT_EQ(last_flash_fault().address, board.at(b));
    }
}

// Refusals: the (last) chip finishes with error bits set; the driver clears
// them in every chip, returns to read-array and fails.
TYPED_TEST(BothWidths, EraseOfALockedBlockFailsAndClearsTheStatus) {
    using T = TestFixture;
    using W = TypeParam;
    flash_board& board = this->fresh();
    const std::uint32_t b = T::block;
    std::memset(board.at(b), 0, 16);
    board.set_locked(W::chips - 1, b / T::scale, true);
    board.restart_trace();

    EXPECT_EQ(W::erase_block(board.at(b)), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{T::read(b), T::cmd(b, 0x50), T::cmd(b, 0xFF)}));
    // The last byte of a unit is the locked chip's; it keeps its contents.
    EXPECT_EQ(board.at(b + T::unit - 1)[0], 0x00);
    EXPECT_EQ(W::steps::read_status(), W::every_chip(0x0080));
}

TYPED_TEST(BothWidths, RefusedProgramFailsUnitAndBufferedWrites) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = T::block;
    sim::chip_config config = chip(0x0018);
    config.program_fails = {b / T::scale};
    flash_board& board = this->fresh(config);
    const std::vector<std::uint8_t> data = pattern(32 * T::unit, 23);

    const std::uint32_t at = b + T::unit;
    EXPECT_EQ(W::steps::program(board.at(at), 0x1234), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{T::read(at), T::cmd(at, 0x50), T::cmd(at, 0xFF)}));
    EXPECT_EQ(W::steps::read_status(), W::every_chip(0x0080));

    // A refused unit before the first boundary of eight units ends the write there.
    board.restart_trace();
    EXPECT_EQ(W::write_buffer(data.data(), board.at(b + 2 * T::unit), 20 * T::unit), -1);
    EXPECT_EQ(board.writes_of(W::every_chip(0xFF40)), 1u);
    EXPECT_EQ(board.writes_of(W::every_chip(0xFFE8)), 0u);

    board.restart_trace();
    EXPECT_EQ(W::write_buffer(data.data(), board.at(b), 32 * T::unit), -1);
    EXPECT_EQ(board.writes_of(W::every_chip(0xFFE8)), 1u); // stops at the first refused chunk
    EXPECT_EQ(W::steps::read_status(), W::every_chip(0x0080));
}

TYPED_TEST(BothWidths, RefusedUnlockFails) {
    using T = TestFixture;
    using W = TypeParam;
    const std::uint32_t b = 2 * T::block;
    sim::chip_config config = chip(0x0018);
    config.vpp_low = true;
    flash_board& board = this->fresh(config);
    board.set_locked(W::chips - 1, b / T::scale, true);
    board.restart_trace();

    EXPECT_EQ(W::steps::unlock_block(board.at(b)), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{T::read(b), T::cmd(b, 0x50), T::cmd(b, 0xFF)}));
    EXPECT_TRUE(board.locked(W::chips - 1, b / T::scale));
}

TEST(BootBlockLookup, BootBlocksAtTheTopLieInTheLastBootArea) {
    chip_desc top{};
    top.chip_size = 16 * mib;
    top.sector_size = 128 * kib;
    top.bootblk_count = 4;
    top.bootblk_size = 32 * kib;
    top.bootblk_at_bottom = 0;
    EXPECT_EQ(boot_block_lookup(top, 0xFE0000), 32 * kib);
    EXPECT_EQ(boot_block_lookup(top, 0xFFFFFF), 32 * kib);
    EXPECT_EQ(boot_block_lookup(top, 0xFDFFFF), 128 * kib);
    EXPECT_EQ(boot_block_lookup(top, 0), 128 * kib);
}

} // namespace
} // namespace flashdrv_test
