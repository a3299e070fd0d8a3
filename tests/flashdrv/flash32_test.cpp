// The 32-bit driver against a simulated pair: doubled commands, both chips
// ready, the device-word lists, the polling budgets and the refusals either
// chip reports.
#include "tests/flashdrv/flash_board.h"

#include "flashdrv/flash32.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace flashdrv_test {
namespace {

using Flash32 = driver_test;

const lines identify_at_base{"W 0=ffffffff", "W 0=ffffffff", "W 0=ff90ff90", "R 0",
                             "R 4",          "R a8",         "W 0=ffffffff"};
const lines read_status_at_base{"W 0=ffffffff", "W 0=ff70ff70", "R 0", "W 0=ffffffff"};

// Pair offsets and the chip offsets behind them: each chip holds half.
constexpr std::uint32_t chip_offset(std::uint32_t pair_offset) {
    return pair_offset / 2;
}

bool erased(const flash_board& board, std::uint32_t offset, std::uint32_t length) {
    return std::all_of(board.at(offset), board.at(offset + length),
                       [](std::uint8_t byte) { return byte == 0xFF; });
}

TEST_F(Flash32, IdentifyReadsBothChipsAndTakesTheBufferCodeOfTheLowChip) {
    struct row {
        std::uint16_t device;
        std::uint8_t low_code, high_code;
        std::uint32_t wb_units; // starting from 16
        std::uint32_t after_32; // starting from 32
    };
    for (const row& r :
         {row{0x0018, 5, 6, 16, 16}, row{0x0018, 6, 5, 32, 32}, row{0x0018, 7, 6, 16, 32},
          // A pair with boot blocks always ends with 32.
          row{0x881B, 5, 5, 32, 32}}) {
        flash32_power_on();
        sim::chip_config low = chip(r.device);
        sim::chip_config high = chip(r.device);
        low.buffer_code = r.low_code;
        high.buffer_code = r.high_code;
        flash_board board(low, high);

        const std::uint32_t word = std::uint32_t{r.device} << 16 | r.device;
        EXPECT_EQ(flash32::identify(board.base()), word);
        EXPECT_EQ(board.accesses(), identify_at_base);
        EXPECT_EQ(flash32::state().manufacturer, 0x00890089u);
        EXPECT_EQ(flash32::state().desc.manufacturer_id, 0x00890089u);
        EXPECT_EQ(flash32::state().desc.device_id, word);
        EXPECT_EQ(flash32::state().wb_units, r.wb_units) << int{r.low_code};

        sim::chip_config wide = chip(0x0018);
        wide.buffer_code = 6;
        flash_board wide_board(wide, wide);
        flash32_power_on();
        (void)flash32::identify(wide_board.base());
        (void)flash32::identify(board.base());
        EXPECT_EQ(flash32::state().wb_units, r.after_32) << int{r.low_code};
    }
}

TEST_F(Flash32, IdentificationLineShowsTheLowChipOnceAndProbeConsumesIt) {
    flash_board board(chip(0x0017), chip(0x0018));
    verbosity = msg_progress;
    std::uint32_t word = 0;
    EXPECT_EQ(printed_by([&] { word = flash32::identify(board.base()); }),
              "Flash32 Id:0x17 Wb16 b0,0x0,0x40000\n\r");
    EXPECT_EQ(word, 0x00180017u);
    EXPECT_EQ(printed_by([&] { (void)flash32::identify(board.base()); }), "");

    // A probe that comes first silences the line for the run.
    flash32_power_on();
    verbosity = 0xFFFF;
    EXPECT_EQ(printed_by([&] { EXPECT_EQ(flash32::probe(board.base()), 0); }), "");
    EXPECT_EQ(verbosity, 0xFFFFu);
    EXPECT_EQ(printed_by([&] { (void)flash32::identify(board.base()); }), "");
}

TEST_F(Flash32, AttachFillsTheDescriptorFromTheSecondIdentification) {
    struct row {
        std::uint16_t low, high;
        std::uint32_t device_id, chip_size, bootblk_count, bootblk_size, bootblk_at_bottom,
            wb_units;
        std::string line;
    };
    const std::array<row, 3> rows{{
        {0x0018, 0x0018, 0x00180018, 32 * mib, 0, 256 * kib, 0, 16,
         "Flash32 Id:0x18 Wb16 b0,0x0,0x40000\n\r"},
        {0x881B, 0x881B, 0x881B881B, 32 * mib, 4, 64 * kib, 1, 32,
         "Flash32 Id:0x881b Wb32 b4,0x10000,0x40000\n\r"},
        // Two different chips match no key.
        {0x0018, 0x0016, 0x00160018, 0, 0, 256 * kib, 0, 16,
         "Flash32 Id:0x18 Wb16 b0,0x0,0x40000\n\r"},
    }};
    for (const row& r : rows) {
        flash32_power_on();
        flash_board board(chip(r.low), chip(r.high));
        verbosity = verbosity_initial; // as at start-up
        const chip_desc* d = nullptr;
        const std::string printed = printed_by([&] { d = attach_flash32(board.base()); });
        ASSERT_EQ(d, &flash32::state().desc);
        EXPECT_EQ(d->device_id, r.device_id);
        EXPECT_EQ(d->manufacturer_id, 0x00890089u);
        EXPECT_EQ(d->aux_id, 0u);
        EXPECT_EQ(d->chip_size, r.chip_size);
        EXPECT_EQ(d->sector_size, 256 * kib);
        EXPECT_EQ(d->spare_1, 0xFFFFu);
        EXPECT_EQ(d->spare_2, 0u);
        EXPECT_EQ(d->bootblk_count, r.bootblk_count);
        EXPECT_EQ(d->bootblk_size, r.bootblk_size);
        EXPECT_EQ(d->bootblk_at_bottom, r.bootblk_at_bottom);
        EXPECT_EQ(d->attach_base, board.base());
        EXPECT_EQ(d->chip_base, board.base());
        EXPECT_EQ(flash32::state().cur_base, board.base());
        EXPECT_EQ(flash32::state().wb_units, r.wb_units);
        EXPECT_EQ(printed, r.line);
        EXPECT_EQ(board.accesses(), concat({identify_at_base, identify_at_base}));
    }
}

// A chip the model knows no datasheet for, with a plain geometry.
sim::chip_config coded(std::uint16_t device_code) {
    sim::chip_config config;
    config.device_code = device_code;
    config.chip_size = mib;
    config.block_size = 128 * kib;
    return config;
}

TEST_F(Flash32, GeometryTableGivesEveryWordItsSizesAndBootBlocks) {
    struct row {
        sim::chip_config low, high;
        std::uint32_t word, sector_size, chip_size, bootblk_count, bootblk_size, bootblk_at_bottom;
    };
    const std::array<row, 16> rows{{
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
    }};
    for (const row& r : rows) {
        flash32_power_on();
        flash_board board(r.low, r.high);
        EXPECT_EQ(flash32::identify(board.base()), r.word);
        const chip_desc& d = flash32::state().desc;
        EXPECT_EQ(d.sector_size, r.sector_size) << std::hex << r.word;
        EXPECT_EQ(flash32::state().found_block_size, r.sector_size) << std::hex << r.word;
        EXPECT_EQ(d.chip_size, r.chip_size) << std::hex << r.word;
        EXPECT_EQ(flash32::state().found_chip_size, r.chip_size) << std::hex << r.word;
        EXPECT_EQ(d.bootblk_count, r.bootblk_count) << std::hex << r.word;
        EXPECT_EQ(d.bootblk_size, r.bootblk_size) << std::hex << r.word;
        EXPECT_EQ(d.bootblk_at_bottom, r.bootblk_at_bottom) << std::hex << r.word;
        EXPECT_EQ(flash32::lookup_geometry(), r.chip_size) << std::hex << r.word;
    }

    // A row without boot blocks clears only the bottom flag.
    flash32_power_on();
    flash_board boot(chip(0x881B), chip(0x881B));
    flash_board uniform(chip(0x0018), chip(0x0018));
    (void)flash32::identify(boot.base());
    (void)flash32::identify(uniform.base());
    const chip_desc& d = flash32::state().desc;
    EXPECT_EQ(d.chip_size, 32 * mib);
    EXPECT_EQ(d.bootblk_at_bottom, 0u);
    EXPECT_EQ(d.bootblk_count, 4u);
    EXPECT_EQ(d.bootblk_size, 64 * kib);
}

TEST_F(Flash32, DeviceListsHoldSixteenAndTwelveWords) {
    struct row {
        std::uint32_t word;
        bool erasable, buffered;
    };
    const std::array<row, 22> rows{{
        {0x00150015, true, false},
        {0x00160016, true, true},
        {0x00170017, true, true},
        {0x00180018, true, true},
        {0x001D001D, true, true},
        {0x00D400D4, true, false},
        {0x88018801, true, true},
        {0x88028802, true, true},
        {0x88038803, true, true},
        {0x881B881B, true, true},
        {0x881C881C, true, true},
        {0x88218821, true, true},
        {0x88C488C4, true, false},
        {0x88C588C5, true, false},
        {0x891C891C, true, true},
        {0x89228922, true, true},
        // In the geometry table or the 16-bit list, or two different chips.
        {0x0000A6A6, false, false},
        {0x88208820, false, false},
        {0x00160018, false, false},
        {0x00180016, false, false},
        {0x00000018, false, false},
        {0x00180000, false, false},
    }};
    for (const row& r : rows) {
        EXPECT_EQ(flash32::is_erasable(r.word), r.erasable) << std::hex << r.word;
        EXPECT_EQ(flash32::is_buffered(r.word), r.buffered) << std::hex << r.word;
    }
}

TEST_F(Flash32, OperationTableHoldsTheEntryPointsInSlotOrder) {
    const chip_ops& ops = flash32::state().desc.ops;
    EXPECT_EQ(ops.probe, &flash32::probe);
    EXPECT_EQ(ops.identify, &flash32::identify);
    EXPECT_EQ(ops.read_manufacturer, &flash32::read_manufacturer);
    EXPECT_EQ(ops.read_aux_id, &flash32::read_aux_id);
    EXPECT_EQ(ops.set_base, &flash32::set_base);
    EXPECT_EQ(ops.restore_base, &flash32::restore_base);
    EXPECT_EQ(ops.set_read_config, &flash32::set_read_config);
    EXPECT_EQ(ops.erase_block, &flash32::erase_block);
    EXPECT_EQ(ops.erase_range, &flash32::erase_range);
    EXPECT_EQ(ops.write_buffer, &flash32::write_buffer);
    EXPECT_EQ(ops.read_status, &flash32::read_status);
    EXPECT_EQ(ops.program_unit, &flash32::program_unit);
    EXPECT_EQ(ops.program_word, &flash32::program_word);
}

TEST_F(Flash32, ReadConfigurationAndManufacturerSequences) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    struct row {
        std::uint32_t flag;
        lines accesses;
    };
    for (const row& r : {row{1, {"W 0=ffffffff", "W 0=ff60ff60", "W 20000=ff03ff03"}},
                         row{0, {"W 0=ffffffff", "W 0=ff60ff60", "W 0=ff03ff03"}}}) {
        board.restart_trace();
        EXPECT_EQ(flash32::set_read_config(r.flag), 0u);
        EXPECT_EQ(board.accesses(), r.accesses);
    }

    board.restart_trace();
    EXPECT_EQ(flash32::read_aux_id(board.base()), 0);
    EXPECT_EQ(flash32::read_manufacturer(board.at(0x40000)), 0x00890089u);
    EXPECT_EQ(board.accesses(), (lines{"W 40000=ffffffff", "W 40000=ff90ff90", "R 40000"}));
    EXPECT_EQ(bus_read32(board.at(4)), 0x00180018u); // still in identifier mode
}

TEST_F(Flash32, BlockSizeLookupAtTheBootBlockEdges) {
    flash_board board(chip(0x881B), chip(0x881B));
    (void)attach_flash32(board.base());
    verbosity = 0;
    char below[96];
    std::snprintf(below, sizeof below,
                  "get32_sectorsize(0x8000) called without offset to baseadr 0x%x\n\r",
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(board.base())));
    struct row {
        flash_ptr address;
        std::uint32_t size;
        std::string message;
    };
    const std::array<row, 5> rows{{
        {board.at(0), 64 * kib, ""},
        {board.at(0x3FFFF), 64 * kib, ""},
        {board.at(0x40000), 256 * kib, ""},
        {board.at(0x1FFFFF), 256 * kib, ""},
        {raw_address(0x8000), 64 * kib, below},
    }};
    for (const row& r : rows) {
        std::uint32_t size = 0;
        EXPECT_EQ(printed_by([&] { size = get32_sectorsize(r.address); }), r.message);
        EXPECT_EQ(size, r.size) << r.message;
    }

    flash32_power_on();
    flash_board uniform(chip(0x0018), chip(0x0018));
    (void)attach_flash32(uniform.base());
    std::uint32_t size = 0;
    EXPECT_EQ(printed_by([&] { size = get32_sectorsize(raw_address(0x8000)); }), "");
    EXPECT_EQ(size, 256 * kib);
}

TEST_F(Flash32, UnlockWhenEitherChipIsLocked) {
    const lines lock_read{"W 80000=ffffffff", "W 80000=ff90ff90", "R 80000",
                          "R 80004",          "R 80008",          "W 80000=ffffffff"};
    const lines clear_lock{"W 80000=ff60ff60", "W 80000=ffd0ffd0", "R 80000"};
    const lines clear_and_array{"W 80000=ff50ff50", "W 80000=ffffffff"};
    struct row {
        bool low, high;
    };
    for (const row& r : {row{false, false}, row{true, false}, row{false, true}, row{true, true}}) {
        flash32_power_on();
        flash_board board(chip(0x0018), chip(0x0018));
        (void)attach_flash32(board.base());
        board.set_locked(0, chip_offset(0x80000), r.low);
        board.set_locked(1, chip_offset(0x80000), r.high);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash32::unlock_block(board.at(0x80000)), 0);
        // A pair that finishes at once is read once, without a wait.
        EXPECT_EQ(spin_units_waited() - waited, 0u);
        if (r.low || r.high) {
            EXPECT_EQ(board.accesses(),
                      concat({lock_read, clear_lock, read_status_at_base, clear_and_array}))
                << r.low << r.high;
        } else {
            EXPECT_EQ(board.accesses(), lock_read);
        }
        EXPECT_FALSE(board.locked(0, chip_offset(0x80000)));
        EXPECT_FALSE(board.locked(1, chip_offset(0x80000)));
    }
}

TEST_F(Flash32, EraseBlockUsesTheRememberedWordAndNoIdentification) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    std::memset(board.at(0x40000), 0, std::size_t{256} * kib);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), 0);
    EXPECT_EQ(spin_units_waited() - waited, 1000u); // the wait comes before the first read
    EXPECT_EQ(board.accesses(),
              (lines{"W 40000=ffffffff", "W 40000=ff50ff50", "W 40000=ff20ff20", "W 40000=ffd0ffd0",
                     "W 40000=ff70ff70", "R 40000", "W 0=ffffffff"}));
    EXPECT_TRUE(erased(board, 0x40000, 256 * kib));

    // The word that decides is the one the last lock read remembered, not
    // the one the pair was identified with.
    flash_board mixed(chip(0x0018), chip(0x0016));
    (void)flash32::identify(mixed.base());
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
    (void)flash32::read_lock_status(board.at(0x40000));
    EXPECT_EQ(flash32::state().device, 0x00180018u);
    std::memset(board.at(0x40000), 0, 16);
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), 0);
    EXPECT_TRUE(erased(board, 0x40000, 16));
}

TEST_F(Flash32, EraseRangeRoundsOutwardsAndErasesEveryBlockBelowTheEnd) {
    struct row {
        std::uint16_t device;
        std::uint32_t start, end;
        std::vector<std::uint32_t> erased;
        std::uint32_t erased_bytes;
    };
    const std::array<row, 6> rows{{
        {0x0018, 0x40000, 0x80000, {0x40000}, 256 * kib},
        {0x0018, 0x40000, 0x80001, {0x40000, 0x80000}, 512 * kib},
        {0x0018, 0x40010, 0x40010, {0x40000}, 256 * kib},
        {0x881B, 0x0, 0x40000, {0x0, 0x10000, 0x20000, 0x30000}, 256 * kib},
        {0x881B, 0x30000, 0x40001, {0x30000, 0x40000}, 320 * kib},
        // Past the boot blocks each step takes the size of the block it is in.
        {0x881B, 0x0, 0xC0000, {0x0, 0x10000, 0x20000, 0x30000, 0x40000, 0x80000}, 768 * kib},
    }};
    for (const row& r : rows) {
        flash32_power_on();
        flash_board board(chip(r.device), chip(r.device));
        (void)attach_flash32(board.base());
        std::memset(board.base(), 0, board.size());
        board.restart_trace();

        EXPECT_EQ(flash32::erase_range(board.at(r.start), board.at(r.end)), 0);
        EXPECT_EQ(board.offsets_of(0xFF20FF20), r.erased) << std::hex << r.start << ".." << r.end;
        // One lock read per block, at its start.
        EXPECT_EQ(board.offsets_of(0xFF90FF90), r.erased) << std::hex << r.start << ".." << r.end;
        const auto erased_bytes =
            static_cast<std::uint32_t>(std::count(board.base(), board.base() + board.size(), 0xFF));
        EXPECT_EQ(erased_bytes, r.erased_bytes) << std::hex << r.start << ".." << r.end;
    }
}

TEST_F(Flash32, EraseRangeClearsABlockLockedOnlyInTheHighChip) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    std::memset(board.at(0x40000), 0, std::size_t{256} * kib);
    board.set_locked(1, chip_offset(0x40000), true);
    EXPECT_EQ(flash32::erase_range(board.at(0x40000), board.at(0x40000)), 0);
    EXPECT_TRUE(erased(board, 0x40000, 256 * kib));
}

TEST_F(Flash32, WriteUpTo32BytesGoesUnitByUnit) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    const std::vector<std::uint8_t> data = pattern(32, 1);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 32), 0);
    EXPECT_EQ(spin_units_waited() - waited, 8u); // spin_delay(1) before each unit's first poll
    EXPECT_EQ(head(board.accesses(), read_status_at_base.size()), read_status_at_base);
    EXPECT_EQ(board.writes_of(0xFF40FF40), 8u);
    EXPECT_EQ(board.writes_of(0xFFE8FFE8), 0u);
    EXPECT_EQ(std::memcmp(board.at(0x40000), data.data(), 32), 0);
    EXPECT_TRUE(erased(board, 0x40020, 4));
}

TEST_F(Flash32, WriteBetweenTwoUnitsIsRefusedUntouched) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    const std::vector<std::uint8_t> data = pattern(128, 1);
    for (const std::uint32_t offset : {0x40001u, 0x40002u}) {
        for (const std::uint32_t length : {4u, 128u}) {
            board.restart_trace();
            EXPECT_EQ(flash32::write_buffer(data.data(), board.at(offset), length), -1);
            EXPECT_EQ(board.writes_of(0xFF40FF40), 0u);
            EXPECT_EQ(board.writes_of(0xFFE8FFE8), 0u);
        }
    }
    EXPECT_TRUE(erased(board, 0x40000, 0x100));
}

TEST_F(Flash32, WriteOf36BytesUsesTheBuffersFromThe32ByteBoundary) {
    struct row {
        std::uint32_t destination;
        std::size_t single_units;
        std::uint32_t chunk;
        std::uint32_t count_word; // units minus 1, in each chip's half
    };
    const std::array<row, 2> rows{{
        {0x40000, 0, 0x40000, 0x00080008}, // 9 units through the buffers
        {0x40004, 7, 0x40020, 0x00010001}, // 7 single units, then 2
    }};
    for (const row& r : rows) {
        flash32_power_on();
        flash_board board(chip(0x0018), chip(0x0018));
        (void)attach_flash32(board.base());
        const std::vector<std::uint8_t> data = pattern(36, 3);
        board.restart_trace();

        EXPECT_EQ(flash32::write_buffer(data.data(), board.at(r.destination), 36), 1);
        EXPECT_EQ(board.writes_of(0xFF40FF40), r.single_units);
        EXPECT_EQ(board.offsets_of(0xFFE8FFE8), std::vector<std::uint32_t>{r.chunk});
        const lines trace = board.accesses();
        EXPECT_EQ(std::count(trace.begin(), trace.end(), write_line(r.chunk, r.count_word)), 1);
        EXPECT_EQ(std::memcmp(board.at(r.destination), data.data(), 36), 0);
        EXPECT_TRUE(erased(board, r.destination + 36, 4));
    }
}

TEST_F(Flash32, BufferedChunkSendsItsCommandsWhereItBegins) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    const std::vector<std::uint8_t> data = pattern(64, 5);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40040), 64), 1);
    // Request and completion are read at once.
    EXPECT_EQ(spin_units_waited() - waited, 0u);
    lines expected{"W 0=ffffffff",     "W 0=ff50ff50", "W 40000=ff50ff50", "W 40000=ffffffff",
                   "W 40040=ffe8ffe8", "R 40040",      "W 40040=f000f"};
    for (std::uint32_t i = 0; i < 16; ++i) {
        std::uint32_t unit;
        std::memcpy(&unit, &data[std::size_t{4} * i], 4);
        expected.push_back(write_line(0x40040 + 4 * i, unit));
    }
    expected.insert(expected.end(), {"W 40040=ffd0ffd0", "R 40040", "W 0=ffffffff"});
    EXPECT_EQ(board.accesses(), expected);
    EXPECT_EQ(std::memcmp(board.at(0x40040), data.data(), 64), 0);
}

TEST_F(Flash32, BufferedRunSplitsAtBlockEndsAndBufferBoundaries) {
    struct row {
        std::uint32_t destination, length;
        std::vector<std::uint32_t> chunks;
    };
    const std::array<row, 3> rows{{
        {0x7FFC0, 128, {0x7FFC0, 0x80000}},
        // 32-byte aligned but not 64: no chunk crosses a 64-byte boundary.
        {0x40020, 128, {0x40020, 0x40040, 0x40080}},
        {0x40000, 192, {0x40000, 0x40040, 0x40080}},
    }};
    for (const row& r : rows) {
        flash32_power_on();
        flash_board board(chip(0x0018), chip(0x0018));
        (void)attach_flash32(board.base());
        const std::vector<std::uint8_t> data = pattern(r.length, 9);
        board.restart_trace();

        EXPECT_EQ(flash32::write_buffer(data.data(), board.at(r.destination), r.length), 1);
        EXPECT_EQ(board.offsets_of(0xFFE8FFE8), r.chunks) << std::hex << r.destination;
        EXPECT_EQ(std::memcmp(board.at(r.destination), data.data(), r.length), 0);
    }
}

TEST_F(Flash32, ProgramUnitChangesOnlyTheHalfOfItsChip) {
    struct row {
        std::uint32_t offset;
        std::uint32_t old;    // the unit before
        std::uint32_t word;   // written with the program command
        std::uint32_t stored; // old AND word
    };
    for (const row& r : {row{0x40002, 0xFFFFFFFF, 0x1234FFFF, 0x1234FFFF},
                         row{0x40000, 0xFFFFFFFF, 0xFFFF1234, 0xFFFF1234},
                         // The other chip gets the value it holds, not 0xFFFF.
                         row{0x40002, 0x0F0F3C3C, 0x12343C3C, 0x02043C3C},
                         row{0x40000, 0x0F0F3C3C, 0x0F0F1234, 0x0F0F1034}}) {
        flash32_power_on();
        flash_board board(chip(0x0018), chip(0x0018));
        (void)attach_flash32(board.base());
        std::memcpy(board.at(0x40000), &r.old, 4);
        board.restart_trace();

        EXPECT_EQ(flash32::program_unit(board.at(r.offset), 0x1234), 0);
        EXPECT_EQ(board.accesses(),
                  (lines{"R 40000", "W 40000=ff40ff40", write_line(0x40000, r.word), "R 40000",
                         "W 0=ffffffff"}));
        std::uint32_t stored;
        std::memcpy(&stored, board.at(0x40000), 4);
        EXPECT_EQ(stored, r.stored);
    }
}

TEST_F(Flash32, WordsOutsideTheBufferedListGoUnitByUnit) {
    flash_board board(chip(0x0015), chip(0x0015));
    const chip_desc* d = attach_flash32(board.base());
    EXPECT_EQ(d->chip_size, 0u);
    std::memset(board.at(0x40000), 0, 64);
    EXPECT_EQ(flash32::erase_range(board.at(0x40000), board.at(0x40000)), 0);
    EXPECT_TRUE(erased(board, 0x40000, 256 * kib));

    const std::vector<std::uint8_t> data = pattern(300, 7);
    board.restart_trace();
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 300), 0);
    EXPECT_EQ(board.writes_of(0xFFE8FFE8), 0u);
    EXPECT_EQ(board.writes_of(0xFF40FF40), 75u);
    EXPECT_EQ(std::memcmp(board.at(0x40000), data.data(), 300), 0);

    board.restart_trace();
    EXPECT_EQ(flash32::buffered_write(data.data(), board.at(0x40200), 64), -1);
    EXPECT_EQ(board.accesses(), lines{});
}

TEST_F(Flash32, MixedPairIsNeitherErasedNorProgrammed) {
    flash_board board(chip(0x0018), chip(0x0016));
    (void)attach_flash32(board.base());
    std::memset(board.at(0x40000), 0x5A, 64);
    const std::vector<std::uint8_t> data = pattern(64, 13);
    board.restart_trace();
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 8), -1);
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 64), -1);
    EXPECT_EQ(flash32::buffered_write(data.data(), board.at(0x40000), 64), -1);
    EXPECT_EQ(board.accesses(), lines{});

    // The range reads each block's lock status, then refuses the erase.
    EXPECT_EQ(flash32::erase_range(board.at(0x40000), board.at(0x40000)), 0);
    EXPECT_EQ(board.writes_of(0xFF20FF20), 0u);
    EXPECT_EQ(board.at(0x40000)[0], 0x5A);
}

// Time-outs, counted in the trace and in spin_delay units; the countdown of
// each wait is cut to one step per unit so that full budgets pass quickly.
class Flash32Budget : public driver_test {
  protected:
    void SetUp() override {
        driver_test::SetUp();
        set_spin_steps(1);
    }
    // A pair whose high chip stays busy for `polls` status reads; the low
    // chip is ready at once, so every poll reads 0x....0080 until then.
    static sim::chip_config busy_high(std::uint32_t polls) {
        sim::chip_config config = chip(0x0018);
        config.busy_polls = polls;
        return config;
    }
    void restart() {
        flash32_power_on();
        set_spin_steps(1);
    }
};

TEST_F(Flash32Budget, UnlockPollsAtMost1201Times) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
    };
    // Either way 1,201 reads: the first at once, 1,200 waits of 1000 units.
    for (const row& r : {row{1200, 0}, row{1201, -1}}) {
        restart();
        flash_board board(chip(0x0018), busy_high(r.busy));
        (void)attach_flash32(board.base());
        board.set_locked(0, chip_offset(0x80000), true);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash32::unlock_block(board.at(0x80000)), r.result) << r.busy;
        EXPECT_EQ(spin_units_waited() - waited, 1200u * 1000u) << r.busy;
        EXPECT_EQ(board.reads_at(0x80000), 1u + 1201u);
        EXPECT_EQ(tail(board.accesses(), 6),
                  concat({read_status_at_base, {"W 80000=ff50ff50", "W 80000=ffffffff"}}));
    }
}

TEST_F(Flash32Budget, ErasePollsFiveThousandTimesThenOnceUntested) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::size_t reads;
        std::uint64_t waited; // spin_delay(1000) before every read
        std::string last;
    };
    for (const row& r : {row{4999, 0, 5000, std::uint64_t{5000} * 1000, "W 0=ffffffff"},
                         row{5000, -1, 5001, std::uint64_t{5001} * 1000, "R 40000"}}) {
        restart();
        flash_board board(chip(0x0018), busy_high(r.busy));
        (void)attach_flash32(board.base());
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash32::erase_block(board.at(0x40000)), r.result) << r.busy;
        EXPECT_EQ(spin_units_waited() - waited, r.waited) << r.busy;
        EXPECT_EQ(board.reads_at(0x40000), r.reads);
        EXPECT_EQ(board.accesses().back(), r.last);
    }
}

TEST_F(Flash32Budget, ProgramPollsFiftyThousandTimesThenOnceUntested) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::size_t reads;
    };
    for (const row& r : {row{49999, 0, 50000}, row{50000, -1, 50001}}) {
        restart();
        flash_board board(chip(0x0018), busy_high(r.busy));
        (void)attach_flash32(board.base());
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash32::program_word(board.at(0x40004), 0x12345678), r.result) << r.busy;
        // spin_delay(1) before every read, the untested one too.
        EXPECT_EQ(spin_units_waited() - waited, r.reads) << r.busy;
        EXPECT_EQ(board.reads_at(0x40004), r.reads);
        EXPECT_EQ(board.accesses().back(), "W 0=ffffffff");
    }
}

TEST_F(Flash32Budget, BufferCompletionPolls26001Times) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::uint64_t waited; // 26,000 waits between the reads, then the failure's wait
        lines tail;
    };
    for (const row& r : {row{26000, 1, 26000, {"R 40000", "W 0=ffffffff"}},
                         row{26001, -1, 26000 + 3000000,
                             concat({{"R 40000", "W 0=ffffffff"}, read_status_at_base})}}) {
        restart();
        flash_board board(chip(0x0018), busy_high(r.busy));
        (void)attach_flash32(board.base());
        const std::vector<std::uint8_t> data = pattern(64, 17);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 64), r.result);
        EXPECT_EQ(spin_units_waited() - waited, r.waited) << r.busy;
        EXPECT_EQ(board.reads_at(0x40000), 1u + 26001u);
        EXPECT_EQ(tail(board.accesses(), r.tail.size()), r.tail);
    }
}

TEST_F(Flash32Budget, BufferRequestIsTried20001Times) {
    sim::chip_config high = chip(0x0018);
    high.never_ready = true;
    flash_board board(chip(0x0018), high);
    (void)attach_flash32(board.base());
    const std::vector<std::uint8_t> data = pattern(64, 19);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 64), -1);
    EXPECT_EQ(spin_units_waited() - waited, 20000u); // between the attempts only
    EXPECT_EQ(board.writes_of(0xFFE8FFE8), 20001u);
    EXPECT_EQ(board.reads_at(0x40000), 20001u);
    EXPECT_EQ(tail(board.accesses(), 5), concat({{"W 0=ffffffff"}, read_status_at_base}));
    EXPECT_TRUE(erased(board, 0x40000, 64));
}

// Refusals by either chip: cleared in both, back to read-array, failed.
TEST_F(Flash32, EraseOfABlockLockedInOneChipFails) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    std::memset(board.at(0x40000), 0, 16);
    board.set_locked(1, chip_offset(0x40000), true);
    board.restart_trace();

    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
    EXPECT_EQ(tail(board.accesses(), 3),
              (lines{"R 40000", "W 40000=ff50ff50", "W 40000=ffffffff"}));
    EXPECT_EQ(flash32::read_status(), 0x00800080u);
}

TEST_F(Flash32, ProgramRefusedByTheHighChipFails) {
    sim::chip_config high = chip(0x0018);
    high.program_fails = {chip_offset(0x40000)};
    flash_board board(chip(0x0018), high);
    (void)attach_flash32(board.base());
    const std::vector<std::uint8_t> data = pattern(128, 23);
    board.restart_trace();

    EXPECT_EQ(flash32::program_word(board.at(0x40004), 0x12345678), -1);
    EXPECT_EQ(tail(board.accesses(), 3),
              (lines{"R 40004", "W 40004=ff50ff50", "W 40004=ffffffff"}));
    EXPECT_EQ(flash32::read_status(), 0x00800080u);

    board.restart_trace();
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40000), 128), -1);
    EXPECT_EQ(board.writes_of(0xFFE8FFE8), 1u);
    EXPECT_EQ(flash32::read_status(), 0x00800080u);

    // A failed unit before the first 32-byte boundary ends the write there.
    board.restart_trace();
    EXPECT_EQ(flash32::write_buffer(data.data(), board.at(0x40044), 64), -1);
    EXPECT_EQ(board.writes_of(0xFF40FF40), 1u);
    EXPECT_EQ(board.writes_of(0xFFE8FFE8), 0u);
}

// What the pair showed at the first failure since the record was cleared:
// each chip's status in its half, where it was read.
TEST_F(Flash32, FailureNotesTheFirstStatusOfBothChipsAndWhere) {
    sim::chip_config high = chip(0x0018);
    high.program_fails = {chip_offset(0x80000)};
    flash_board board(chip(0x0018), high);
    (void)attach_flash32(board.base());
    board.set_locked(1, chip_offset(0x40000), true);
    EXPECT_FALSE(last_flash_fault().noted);

    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
    EXPECT_EQ(flash32::program_word(board.at(0x80004), 0x12345678), -1);
    const flash_fault& first = last_flash_fault();
    EXPECT_TRUE(first.noted);
    EXPECT_FALSE(first.unsupported);
    EXPECT_EQ(first.status, 0x00A20080u) << "high chip: ready, erase error, block locked";
    EXPECT_EQ(first.address, board.at(0x40000));

    clear_flash_fault();
    EXPECT_EQ(flash32::program_word(board.at(0x80004), 0x12345678), -1);
    EXPECT_EQ(last_flash_fault().status, 0x00900080u) << "high chip: ready, program error";
    EXPECT_EQ(last_flash_fault().address, board.at(0x80004));
}

TEST_F(Flash32, FailureNotesAChipThatNeverShowsReadyAndAMixedPair) {
    set_spin_steps(1);
    sim::chip_config high = chip(0x0018);
    high.never_ready = true;
    {
        flash_board board(chip(0x0018), high);
        (void)attach_flash32(board.base());
        EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
        EXPECT_EQ(last_flash_fault().status, 0x00000080u) << "only the low chip ready";
        EXPECT_EQ(last_flash_fault().address, board.at(0x40000));
    }
    flash32_power_on();
    flash_board mixed(chip(0x0018), chip(0x0016));
    (void)attach_flash32(mixed.base());
    EXPECT_EQ(flash32::erase_block(mixed.at(0x40000)), -1);
    EXPECT_TRUE(last_flash_fault().unsupported);
    EXPECT_EQ(last_flash_fault().address, mixed.at(0x40000));
}

} // namespace
} // namespace flashdrv_test
