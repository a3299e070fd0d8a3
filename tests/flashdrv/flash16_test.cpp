// The 16-bit driver against one simulated chip: identification, geometry,
// lookup, unlock, erase, programming, the device list, the polling budgets
// and the refusals the chip reports.
#include "tests/flashdrv/flash_board.h"

#include "flashdrv/flash16.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace flashdrv_test {
namespace {

using Flash16 = driver_test;

// The accesses of one identification at the chip base.
const lines identify_at_base{"W 0=ffff", "W 0=ff90", "R 0", "R 2", "R 54", "W 0=ffff"};
const lines read_status_at_base{"W 0=ffff", "W 0=ff70", "R 0", "W 0=ffff"};

TEST_F(Flash16, IdentifyReadsTheCodesInIdentifierModeAndReturnsToReadArray) {
    flash_board board(chip(0x0018));
    EXPECT_EQ(flash16::identify(board.base()), 0x0018u);
    EXPECT_EQ(board.accesses(), identify_at_base);
    EXPECT_EQ(flash16::state().manufacturer, 0x0089u);
    EXPECT_EQ(flash16::state().device, 0x0018u);
    EXPECT_EQ(flash16::state().desc.manufacturer_id, 0x0089u);
    EXPECT_EQ(flash16::state().desc.device_id, 0x0018u);
}

TEST_F(Flash16, BufferSizeCodeSetsOnlyFiveAndSixAndBootChipsTake32) {
    struct row {
        std::uint16_t device;
        std::uint8_t buffer_code;
        std::uint32_t after_power_on; // wb_units starting from 16
        std::uint32_t after_32;       // starting from 32
    };
    const std::array<row, 4> rows{{
        {0x0018, 5, 16, 16},
        {0x0018, 6, 32, 32},
        {0x0018, 7, 16, 32},
        {0x881B, 5, 32, 32},
    }};
    for (const row& r : rows) {
        sim::chip_config config = chip(r.device);
        config.buffer_code = r.buffer_code;
        flash_board board(config);
        flash16_power_on();
        (void)flash16::identify(board.base());
        EXPECT_EQ(flash16::state().wb_units, r.after_power_on) << int{r.buffer_code};

        sim::chip_config wide = chip(0x0018);
        wide.buffer_code = 6;
        flash_board wide_board(wide);
        flash16_power_on();
        (void)flash16::identify(wide_board.base());
        (void)flash16::identify(board.base());
        EXPECT_EQ(flash16::state().wb_units, r.after_32) << int{r.buffer_code};
    }
}

TEST_F(Flash16, IdentificationLineOnlyOnceAndOnlyIfTheFirstHasClass08) {
    struct row {
        std::uint32_t first_mask;
        bool by_probe; // the first identification is a probe's
        std::string first_text;
    };
    const std::array<row, 4> rows{{
        {msg_progress, false, "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x0,0x20000\n\r"},
        // Unlike the pair's, the single chip's probe leaves the mask alone.
        {msg_progress, true, "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x0,0x20000\n\r"},
        {0x77, false, ""}, // every class but progress
        {0, false, ""},
    }};
    flash_board board(chip(0x0018));
    for (const row& r : rows) {
        flash16_power_on();
        verbosity = r.first_mask;
        EXPECT_EQ(printed_by([&] {
                      if (r.by_probe) {
                          EXPECT_EQ(flash16::probe(board.base()), 0);
                      } else {
                          (void)flash16::identify(board.base());
                      }
                  }),
                  r.first_text)
            << r.first_mask;
        verbosity = 0xFFFF;
        EXPECT_EQ(printed_by([&] {
                      (void)flash16::identify(board.base());
                      (void)flash16::probe(board.base());
                  }),
                  "");
    }
}

TEST_F(Flash16, AttachFillsTheDescriptorFromTheSecondIdentification) {
    struct row {
        std::uint16_t device;
        std::uint32_t chip_size, bootblk_count, bootblk_size, bootblk_at_bottom, wb_units;
        std::string line;
    };
    const std::array<row, 3> rows{{
        {0x0018, 16 * mib, 0, 128 * kib, 0, 16,
         "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x0,0x20000\n\r"},
        {0x881B, 16 * mib, 4, 32 * kib, 1, 32,
         "Flash16 Id:0x881b Size:0x1000000 Wb32 b4,0x8000,0x20000\n\r"},
        {0x8820, 8 * mib, 4, 32 * kib, 1, 32,
         "Flash16 Id:0x8820 Size:0x800000 Wb32 b4,0x8000,0x20000\n\r"},
    }};
    for (const row& r : rows) {
        flash16_power_on();
        flash_board board(chip(r.device));
        verbosity = verbosity_initial; // as at start-up
        const chip_desc* d = nullptr;
        const std::string printed = printed_by([&] { d = attach_flash16(board.base()); });
        ASSERT_EQ(d, &flash16::state().desc);
        EXPECT_EQ(d->device_id, r.device);
        EXPECT_EQ(d->manufacturer_id, 0x0089u);
        EXPECT_EQ(d->aux_id, 0u);
        EXPECT_EQ(d->chip_size, r.chip_size);
        EXPECT_EQ(d->sector_size, 128 * kib);
        EXPECT_EQ(d->spare_1, 0xFFFFu);
        EXPECT_EQ(d->spare_2, 0u);
        EXPECT_EQ(d->bootblk_count, r.bootblk_count);
        EXPECT_EQ(d->bootblk_size, r.bootblk_size);
        EXPECT_EQ(d->bootblk_at_bottom, r.bootblk_at_bottom);
        EXPECT_EQ(d->attach_base, board.base());
        EXPECT_EQ(d->chip_base, board.base());
        EXPECT_EQ(flash16::state().cur_base, board.base());
        EXPECT_EQ(flash16::state().wb_units, r.wb_units);
        EXPECT_EQ(printed, r.line);
        // Two identifications, nothing else.
        EXPECT_EQ(board.accesses(), concat({identify_at_base, identify_at_base}));
    }
}

TEST_F(Flash16, GeometryTableGivesEveryCodeItsSizesAndBootBlocks) {
    struct row {
        std::uint16_t device;
        std::uint32_t sector_size, chip_size, bootblk_count, bootblk_size, bootblk_at_bottom;
    };
    const std::array<row, 15> rows{{
        {0x0016, 128 * kib, 4 * mib, 0, 0, 0},
        {0x0017, 128 * kib, 8 * mib, 0, 0, 0},
        {0x0018, 128 * kib, 16 * mib, 0, 0, 0},
        {0x001D, 128 * kib, 32 * mib, 0, 0, 0},
        {0x8801, 128 * kib, 8 * mib, 0, 0, 0},
        {0x8802, 128 * kib, 16 * mib, 0, 0, 0},
        {0x8803, 128 * kib, 32 * mib, 0, 0, 0},
        {0x881B, 128 * kib, 16 * mib, 4, 32 * kib, 1},
        {0x8820, 128 * kib, 8 * mib, 4, 32 * kib, 1},
        {0x8821, 128 * kib, 16 * mib, 4, 32 * kib, 1},
        {0x881C, 128 * kib, 32 * mib, 4, 32 * kib, 1},
        {0x891C, 128 * kib, 32 * mib, 4, 32 * kib, 1},
        {0x8922, 128 * kib, 32 * mib, 4, 32 * kib, 1},
        // Not in the table: the default block size, no size.
        {0x0015, 128 * kib, 0, 0, 0, 0},
        {0x88C4, 128 * kib, 0, 0, 0, 0},
    }};
    for (const row& r : rows) {
        flash16_power_on();
        flash_board board(chip(r.device));
        (void)flash16::identify(board.base());
        const chip_desc& d = flash16::state().desc;
        EXPECT_EQ(d.sector_size, r.sector_size) << std::hex << r.device;
        EXPECT_EQ(flash16::state().found_block_size, r.sector_size) << std::hex << r.device;
        EXPECT_EQ(d.chip_size, r.chip_size) << std::hex << r.device;
        EXPECT_EQ(d.bootblk_count, r.bootblk_count) << std::hex << r.device;
        EXPECT_EQ(d.bootblk_size, r.bootblk_size) << std::hex << r.device;
        EXPECT_EQ(d.bootblk_at_bottom, r.bootblk_at_bottom) << std::hex << r.device;
        EXPECT_EQ(flash16::lookup_geometry(), r.chip_size) << std::hex << r.device;
    }

    // A row without boot blocks clears only the bottom flag; count and size
    // stay as the last boot-block row left them.
    flash16_power_on();
    flash_board boot(chip(0x881B));
    flash_board uniform(chip(0x0018));
    (void)flash16::identify(boot.base());
    (void)flash16::identify(uniform.base());
    const chip_desc& d = flash16::state().desc;
    EXPECT_EQ(d.chip_size, 16 * mib);
    EXPECT_EQ(d.bootblk_at_bottom, 0u);
    EXPECT_EQ(d.bootblk_count, 4u);
    EXPECT_EQ(d.bootblk_size, 32 * kib);
}

TEST_F(Flash16, DeviceListAcceptsExactlyItsThirteenCodes) {
    const std::array<std::uint32_t, 13> accepted{0x0016, 0x0017, 0x0018, 0x001D, 0x8801,
                                                 0x8802, 0x8803, 0x881B, 0x881C, 0x8820,
                                                 0x8821, 0x891C, 0x8922};
    for (const std::uint32_t code : accepted) {
        EXPECT_TRUE(flash16::is_supported(code)) << std::hex << code;
    }
    // Only the low 16 bits count.
    EXPECT_TRUE(flash16::is_supported(0xFFFF0018));
    for (const std::uint32_t code : {0x0000u, 0x0015u, 0x00D4u, 0x88C4u, 0x88C5u, 0xA6A6u, 0x0019u,
                                     0x8804u, 0xFFFFu, 0x00180000u}) {
        EXPECT_FALSE(flash16::is_supported(code)) << std::hex << code;
    }
}

TEST_F(Flash16, OperationTableHoldsTheEntryPointsInSlotOrder) {
    const chip_ops& ops = flash16::state().desc.ops;
    EXPECT_EQ(ops.probe, &flash16::probe);
    EXPECT_EQ(ops.identify, &flash16::identify);
    EXPECT_EQ(ops.read_manufacturer, &flash16::read_manufacturer);
    EXPECT_EQ(ops.read_aux_id, &flash16::read_aux_id);
    EXPECT_EQ(ops.set_base, &flash16::set_base);
    EXPECT_EQ(ops.restore_base, &flash16::restore_base);
    EXPECT_EQ(ops.set_read_config, &flash16::set_read_config);
    EXPECT_EQ(ops.erase_block, &flash16::erase_block);
    EXPECT_EQ(ops.erase_range, &flash16::erase_range);
    EXPECT_EQ(ops.write_buffer, &flash16::write_buffer);
    EXPECT_EQ(ops.read_status, &flash16::read_status);
    EXPECT_EQ(ops.program_unit, &flash16::program_unit);
    EXPECT_EQ(ops.program_word, &flash16::program_word);
}

TEST_F(Flash16, SmallSlotsTouchOnlyWhatTheySay) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    board.restart_trace();
    EXPECT_EQ(flash16::read_aux_id(board.base()), 0);
    EXPECT_EQ(flash16::set_read_config(0x1234), 0x1234u);
    EXPECT_EQ(board.accesses(), lines{});

    EXPECT_EQ(flash16::read_manufacturer(board.at(0x40000)), 0x0089u);
    EXPECT_EQ(board.accesses(), (lines{"W 40000=ffff", "W 40000=ff90", "R 40000"}));
    // Left in identifier mode: unit 1 reads the device code.
    EXPECT_EQ(bus_read16(board.at(2)), 0x0018u);

    flash16::set_base(board.at(0x100000));
    EXPECT_EQ(flash16::state().cur_base, board.at(0x100000));
    EXPECT_EQ(flash16::state().desc.chip_base, board.at(0x100000));
    EXPECT_EQ(flash16::restore_base(), board.at(0x100000));
}

TEST_F(Flash16, BlockSizeLookupAtTheBootBlockEdges) {
    flash_board board(chip(0x881B));
    (void)attach_flash16(board.base());
    verbosity = 0;
    struct row {
        flash_ptr address;
        std::uint32_t size;
        std::string message;
    };
    const std::array<row, 6> rows{{
        {board.at(0), 32 * kib, ""},
        {board.at(0x1FFFF), 32 * kib, ""},
        {board.at(0x20000), 128 * kib, ""},
        {board.at(0xFFFFF), 128 * kib, ""},
        // Below cur_base the address itself is the offset, with a message
        // whatever the mask.
        {raw_address(0x8000), 32 * kib, "get_sectorsize(0x8000) called without offset to baseadr"},
        {raw_address(0x20000), 128 * kib,
         "get_sectorsize(0x20000) called without offset to baseadr"},
    }};
    for (const row& r : rows) {
        std::uint32_t size = 0;
        EXPECT_EQ(printed_by([&] { size = get_sectorsize(r.address); }), r.message);
        EXPECT_EQ(size, r.size) << r.message;
    }
}

TEST_F(Flash16, UniformChipAnswersTheBlockSizeEverywhereSilently) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    for (const flash_ptr address : {board.at(0), board.at(0x8000), raw_address(0x8000)}) {
        std::uint32_t size = 0;
        EXPECT_EQ(printed_by([&] { size = get_sectorsize(address); }), "");
        EXPECT_EQ(size, 128 * kib);
    }
}

TEST_F(Flash16, BootBlocksAtTheTopLieInTheLastBootArea) {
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

TEST_F(Flash16, UnlockSendsClearLockOnlyToALockedBlock) {
    const lines lock_read{"W 40000=ffff", "W 40000=ff90", "R 40000",
                          "R 40002",      "R 40004",      "W 40000=ffff"};
    const lines clear_lock{"W 40000=ff60", "W 40000=ffd0", "R 40000"};
    const lines clear_and_array{"W 40000=ff50", "W 40000=ffff"};
    for (const bool locked : {false, true}) {
        flash16_power_on();
        flash_board board(chip(0x0018));
        (void)attach_flash16(board.base());
        board.set_locked(0, 0x40000, locked);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash16::unlock_block(board.at(0x40000)), 0);
        // A chip that finishes at once is read once, without a wait.
        EXPECT_EQ(spin_units_waited() - waited, 0u);
        if (locked) {
            EXPECT_EQ(board.accesses(),
                      concat({lock_read, clear_lock, read_status_at_base, clear_and_array}));
        } else {
            EXPECT_EQ(board.accesses(), lock_read);
        }
        EXPECT_FALSE(board.locked(0, 0x40000));
    }
}

TEST_F(Flash16, EraseBlockIdentifiesThenErasesAndReturnsToReadArray) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    std::memset(board.at(0x20000), 0, std::size_t{2} * 128 * kib);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(flash16::erase_block(board.at(0x20000)), 0);
    EXPECT_EQ(spin_units_waited() - waited, 1000u); // the wait comes before the first read
    EXPECT_EQ(board.accesses(), concat({identify_at_base,
                                        {"W 20000=ffff", "W 20000=ff50", "W 20000=ff20",
                                         "W 20000=ffd0", "W 20000=ff70", "R 20000", "W 0=ffff"}}));
    EXPECT_EQ(board.at(0x20000)[0], 0xFF);
    EXPECT_EQ(board.at(0x3FFFF)[0], 0xFF);
    EXPECT_EQ(board.at(0x40000)[0], 0x00);
}

TEST_F(Flash16, EraseRangeRoundsOutwardsAndErasesEveryBlockBelowTheEnd) {
    struct row {
        std::uint16_t device;
        std::uint32_t start, end;
        std::vector<std::uint32_t> erased;
        std::uint32_t erased_bytes;
    };
    const std::array<row, 7> rows{{
        {0x0018, 0x20000, 0x40000, {0x20000}, 128 * kib},
        {0x0018, 0x20000, 0x40001, {0x20000, 0x40000}, 256 * kib},
        {0x0018, 0x20010, 0x20010, {0x20000}, 128 * kib},
        {0x0018, 0x3FFFF, 0x60000, {0x20000, 0x40000}, 256 * kib},
        // Boot chip: the end is rounded with the block size at the start;
        // every block is locked at power-on and unlocked first.
        {0x881B, 0x0, 0x20000, {0x0, 0x8000, 0x10000, 0x18000}, 128 * kib},
        {0x881B, 0x18000, 0x20001, {0x18000, 0x20000}, 160 * kib},
        // Past the boot blocks each step takes the size of the block it is in.
        {0x881B, 0x0, 0x60000, {0x0, 0x8000, 0x10000, 0x18000, 0x20000, 0x40000}, 384 * kib},
    }};
    for (const row& r : rows) {
        flash16_power_on();
        flash_board board(chip(r.device));
        (void)attach_flash16(board.base());
        std::memset(board.base(), 0, board.size());
        board.restart_trace();

        EXPECT_EQ(flash16::erase_range(board.at(r.start), board.at(r.end)), 0);
        // The range identifies the chip before its first block.
        EXPECT_EQ(head(board.accesses(), identify_at_base.size()), identify_at_base);
        EXPECT_EQ(board.offsets_of(0xFF20), r.erased) << std::hex << r.start << ".." << r.end;
        const auto erased =
            static_cast<std::uint32_t>(std::count(board.base(), board.base() + board.size(), 0xFF));
        EXPECT_EQ(erased, r.erased_bytes) << std::hex << r.start << ".." << r.end;
        for (const std::uint32_t block : r.erased) {
            EXPECT_EQ(board.at(block)[0], 0xFF);
        }
    }
}

TEST_F(Flash16, WriteUpTo16BytesGoesUnitByUnit) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(18, 1);

    board.restart_trace();
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 0), 0);
    EXPECT_EQ(board.accesses(), concat({identify_at_base, read_status_at_base}));

    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 16), 0);
    EXPECT_EQ(spin_units_waited() - waited, 8u); // spin_delay(1) before each unit's first poll
    EXPECT_EQ(board.writes_of(0xFF40), 8u);
    EXPECT_EQ(board.writes_of(0xFFE8), 0u);
    EXPECT_EQ(std::memcmp(board.at(0x20000), data.data(), 16), 0);
    EXPECT_EQ(board.at(0x20010)[0], 0xFF);
}

TEST_F(Flash16, ProgramWordProgramsTheLowHalfThenTheHighHalf) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    board.restart_trace();
    EXPECT_EQ(flash16::program_word(board.at(0x20004), 0x12345678), 0);
    EXPECT_EQ(board.accesses(), (lines{"W 20004=ff40", "W 20004=5678", "R 20004", "W 0=ffff",
                                       "W 20006=ff40", "W 20006=1234", "R 20006", "W 0=ffff"}));
    std::uint32_t stored;
    std::memcpy(&stored, board.at(0x20004), 4);
    EXPECT_EQ(stored, 0x12345678u);
}

TEST_F(Flash16, WriteBetweenTwoUnitsIsRefusedUntouched) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(64, 1);
    for (const std::uint32_t length : {2u, 64u}) {
        board.restart_trace();
        EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20001), length), -1);
        EXPECT_EQ(board.writes_of(0xFF40), 0u);
        EXPECT_EQ(board.writes_of(0xFFE8), 0u);
    }
    EXPECT_TRUE(
        std::all_of(board.at(0x20000), board.at(0x20100), [](auto b) { return b == 0xFF; }));
}

TEST_F(Flash16, WriteOf17BytesUsesTheBufferFromThe16ByteBoundary) {
    struct row {
        std::uint32_t destination;
        std::size_t single_units;
        std::uint32_t chunk;
        std::uint32_t count_word; // units minus 1
    };
    const std::array<row, 2> rows{{
        {0x20000, 0, 0x20000, 8}, // 9 units through the buffer
        {0x20002, 7, 0x20010, 1}, // 7 single units, then 2 through the buffer
    }};
    for (const row& r : rows) {
        flash16_power_on();
        flash_board board(chip(0x0018));
        (void)attach_flash16(board.base());
        // Exactly the run: nothing past it is read.
        const std::vector<std::uint8_t> data = pattern(17, 3);
        board.restart_trace();

        EXPECT_EQ(flash16::write_buffer(data.data(), board.at(r.destination), 17), 1);
        EXPECT_EQ(board.writes_of(0xFF40), r.single_units);
        EXPECT_EQ(board.offsets_of(0xFFE8), std::vector<std::uint32_t>{r.chunk});
        const lines trace = board.accesses();
        EXPECT_EQ(std::count(trace.begin(), trace.end(), write_line(r.chunk, r.count_word)), 1);
        // The odd length ends in half a unit: the byte after the run stays erased.
        EXPECT_EQ(std::memcmp(board.at(r.destination), data.data(), 17), 0);
        EXPECT_EQ(board.at(r.destination + 17)[0], 0xFF);
    }
}

TEST_F(Flash16, BufferedChunkSendsItsCommandsWhereItBegins) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(32, 5);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20040), 32), 1);
    // Request and completion are read at once.
    EXPECT_EQ(spin_units_waited() - waited, 0u);
    lines chunk{"W 0=ffff",     "W 0=ff50", "W 20000=ff50", "W 20000=ffff",
                "W 20040=ffe8", "R 20040",  "W 20040=f"};
    for (std::uint32_t i = 0; i < 16; ++i) {
        std::uint16_t unit;
        std::memcpy(&unit, &data[std::size_t{2} * i], 2);
        chunk.push_back(write_line(0x20040 + 2 * i, unit));
    }
    chunk.insert(chunk.end(), {"W 20040=ffd0", "R 20040", "W 0=ffff"});
    EXPECT_EQ(board.accesses(), concat({identify_at_base, identify_at_base, chunk}));
    EXPECT_EQ(std::memcmp(board.at(0x20040), data.data(), 32), 0);
}

TEST_F(Flash16, BufferedRunSplitsAtBlockEndsAndBufferBoundaries) {
    struct row {
        std::uint32_t destination, length;
        std::vector<std::uint32_t> chunks;
        std::vector<std::uint32_t> clears; // clear-status offsets
    };
    const std::array<row, 3> rows{{
        // Across a block end: a new request at the next block.
        {0x3FFE0, 64, {0x3FFE0, 0x40000}, {0x0, 0x20000, 0x20000}},
        // 16-byte aligned but not 32: no chunk crosses a 32-byte boundary.
        {0x20010, 64, {0x20010, 0x20020, 0x20040}, {0x0, 0x20000, 0x20000, 0x20000}},
        // Aligned runs take whole buffers.
        {0x20000, 96, {0x20000, 0x20020, 0x20040}, {0x0, 0x20000, 0x20000, 0x20000}},
    }};
    for (const row& r : rows) {
        flash16_power_on();
        flash_board board(chip(0x0018));
        (void)attach_flash16(board.base());
        const std::vector<std::uint8_t> data = pattern(r.length, 9);
        board.restart_trace();

        EXPECT_EQ(flash16::write_buffer(data.data(), board.at(r.destination), r.length), 1);
        EXPECT_EQ(board.offsets_of(0xFFE8), r.chunks) << std::hex << r.destination;
        EXPECT_EQ(board.offsets_of(0xFF50), r.clears) << std::hex << r.destination;
        EXPECT_EQ(std::memcmp(board.at(r.destination), data.data(), r.length), 0);
    }
}

TEST_F(Flash16, Code8820HasItsEightMegabytesAndIsErasedAndProgrammed) {
    flash_board board(chip(0x8820));
    const chip_desc* d = attach_flash16(board.base());
    EXPECT_EQ(d->chip_size, 8 * mib);
    std::memset(board.at(0x20000), 0, 64);
    EXPECT_EQ(flash16::erase_range(board.at(0x20000), board.at(0x20000)), 0);
    EXPECT_EQ(board.at(0x20000)[0], 0xFF);
    const std::vector<std::uint8_t> data = pattern(40, 11);
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 40), 1);
    EXPECT_EQ(std::memcmp(board.at(0x20000), data.data(), 40), 0);
}

TEST_F(Flash16, UnsupportedCodeIsIdentifiedAndNeitherErasedNorProgrammed) {
    flash_board board(chip(0x0015)); // known to the pair driver only
    (void)attach_flash16(board.base());
    std::memset(board.at(0x20000), 0x5A, 64);
    const std::vector<std::uint8_t> data = pattern(40, 13);
    board.restart_trace();
    EXPECT_EQ(flash16::erase_block(board.at(0x20000)), -1);
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 8), -1);
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 40), -1);
    EXPECT_EQ(flash16::buffered_write(data.data(), board.at(0x20000), 40), -1);
    EXPECT_EQ(board.accesses(),
              concat({identify_at_base, identify_at_base, identify_at_base, identify_at_base}));
    EXPECT_EQ(board.at(0x20000)[0], 0x5A);
}

// Time-outs. The chip stays busy for a given number of status reads (or
// forever); the polls are counted in the trace and the waits between them in
// spin_delay units. The countdown of each wait is cut to one step per unit so
// that full budgets pass quickly; the number of polls and units waited is
// what the budgets fix.
class Flash16Budget : public driver_test {
  protected:
    void SetUp() override {
        driver_test::SetUp();
        set_spin_steps(1);
    }
};

sim::chip_config busy_for(std::uint32_t polls) {
    sim::chip_config config = chip(0x0018);
    config.busy_polls = polls;
    return config;
}

TEST_F(Flash16Budget, UnlockPollsAtMost1201Times) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
    };
    // Either way 1,201 reads: the first at once, 1,200 waits of 1000 units.
    for (const row& r : {row{1200, 0}, row{1201, -1}}) {
        flash16_power_on();
        set_spin_steps(1);
        flash_board board(busy_for(r.busy));
        (void)attach_flash16(board.base());
        board.set_locked(0, 0x40000, true);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash16::unlock_block(board.at(0x40000)), r.result) << r.busy;
        EXPECT_EQ(spin_units_waited() - waited, 1200u * 1000u) << r.busy;
        // One read of the lock-status sequence, then the polls.
        EXPECT_EQ(board.reads_at(0x40000), 1u + 1201u) << r.busy;
        // Status read, clear and read-array follow either way.
        EXPECT_EQ(tail(board.accesses(), 6),
                  concat({read_status_at_base, {"W 40000=ff50", "W 40000=ffff"}}));
    }
}

TEST_F(Flash16Budget, ErasePollsFiftyThousandTimesThenOnceUntested) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::size_t reads;
        std::uint64_t waited; // spin_delay(1000) before every read
        std::string last;
    };
    // 50,000 busy reads: the 50,001st shows ready but is not looked at.
    for (const row& r : {row{49999, 0, 50000, std::uint64_t{50000} * 1000, "W 0=ffff"},
                         row{50000, -1, 50001, std::uint64_t{50001} * 1000, "R 20000"}}) {
        flash16_power_on();
        set_spin_steps(1);
        flash_board board(busy_for(r.busy));
        (void)attach_flash16(board.base());
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash16::erase_block(board.at(0x20000)), r.result) << r.busy;
        EXPECT_EQ(spin_units_waited() - waited, r.waited) << r.busy;
        EXPECT_EQ(board.reads_at(0x20000), r.reads);
        EXPECT_EQ(board.accesses().back(), r.last);
    }
}

TEST_F(Flash16Budget, UnitProgramPollsFiftyThousandTimesThenOnceUntested) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::size_t reads;
    };
    for (const row& r : {row{49999, 0, 50000}, row{50000, -1, 50001}}) {
        flash16_power_on();
        set_spin_steps(1);
        flash_board board(busy_for(r.busy));
        (void)attach_flash16(board.base());
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash16::program_unit(board.at(0x20002), 0x1234), r.result) << r.busy;
        // spin_delay(1) before every read, the untested one too.
        EXPECT_EQ(spin_units_waited() - waited, r.reads) << r.busy;
        EXPECT_EQ(board.reads_at(0x20002), r.reads);
        EXPECT_EQ(board.accesses().back(), "W 0=ffff");
    }
}

TEST_F(Flash16Budget, BufferCompletionPolls26001Times) {
    struct row {
        std::uint32_t busy;
        std::int32_t result;
        std::uint64_t waited; // 26,000 waits between the reads, then the failure's wait
        lines tail;
    };
    for (const row& r : {row{26000, 1, 26000, {"R 20000", "W 0=ffff"}},
                         row{26001, -1, 26000 + 3000000,
                             concat({{"R 20000", "W 0=ffff"}, read_status_at_base})}}) {
        flash16_power_on();
        set_spin_steps(1);
        flash_board board(busy_for(r.busy));
        (void)attach_flash16(board.base());
        const std::vector<std::uint8_t> data = pattern(32, 17);
        board.restart_trace();
        const std::uint64_t waited = spin_units_waited();

        EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 32), r.result);
        EXPECT_EQ(spin_units_waited() - waited, r.waited) << r.busy;
        // One status read after the buffer request, then the completion polls.
        EXPECT_EQ(board.reads_at(0x20000), 1u + 26001u);
        EXPECT_EQ(tail(board.accesses(), r.tail.size()), r.tail);
    }
}

TEST_F(Flash16Budget, BufferRequestIsTried20001Times) {
    sim::chip_config config = chip(0x0018);
    config.never_ready = true;
    flash_board board(config);
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(32, 19);
    board.restart_trace();
    const std::uint64_t waited = spin_units_waited();

    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 32), -1);
    EXPECT_EQ(spin_units_waited() - waited, 20000u); // between the attempts only
    EXPECT_EQ(board.writes_of(0xFFE8), 20001u);
    EXPECT_EQ(board.reads_at(0x20000), 20001u);
    EXPECT_EQ(tail(board.accesses(), 5), concat({{"W 0=ffff"}, read_status_at_base}));
    EXPECT_TRUE(std::all_of(board.at(0x20000), board.at(0x20020),
                            [](std::uint8_t byte) { return byte == 0xFF; }));
}

// Refusals: the chip finishes with error bits set; the driver clears them,
// returns to read-array and fails.
TEST_F(Flash16, EraseOfALockedBlockFailsAndClearsTheStatus) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    std::memset(board.at(0x20000), 0, 16);
    board.set_locked(0, 0x20000, true);
    board.restart_trace();

    EXPECT_EQ(flash16::erase_block(board.at(0x20000)), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{"R 20000", "W 20000=ff50", "W 20000=ffff"}));
    EXPECT_EQ(board.at(0x20000)[0], 0x00);
    EXPECT_EQ(flash16::read_status(), 0x0080u);
}

TEST_F(Flash16, RefusedProgramFailsUnitAndBufferedWrites) {
    sim::chip_config config = chip(0x0018);
    config.program_fails = {0x20000};
    flash_board board(config);
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(64, 23);
    board.restart_trace();

    EXPECT_EQ(flash16::program_unit(board.at(0x20002), 0x1234), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{"R 20002", "W 20002=ff50", "W 20002=ffff"}));
    EXPECT_EQ(flash16::read_status(), 0x0080u);

    // A refused low half: the high half is not tried.
    board.restart_trace();
    EXPECT_EQ(flash16::program_word(board.at(0x20004), 0x12345678), -1);
    EXPECT_EQ(board.offsets_of(0xFF40), std::vector<std::uint32_t>{0x20004});

    // A refused unit before the first 16-byte boundary ends the write there.
    board.restart_trace();
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20004), 40), -1);
    EXPECT_EQ(board.writes_of(0xFF40), 1u);
    EXPECT_EQ(board.writes_of(0xFFE8), 0u);

    board.restart_trace();
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 64), -1);
    EXPECT_EQ(board.writes_of(0xFFE8), 1u); // stops at the first refused chunk
    EXPECT_EQ(flash16::read_status(), 0x0080u);
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 8), -1);
    EXPECT_EQ(board.at(0x20000)[0], 0xFF);
}

TEST_F(Flash16, RefusedUnlockFails) {
    sim::chip_config config = chip(0x0018);
    config.vpp_low = true;
    flash_board board(config);
    (void)attach_flash16(board.base());
    board.set_locked(0, 0x40000, true);
    board.restart_trace();

    EXPECT_EQ(flash16::unlock_block(board.at(0x40000)), -1);
    EXPECT_EQ(tail(board.accesses(), 3), (lines{"R 40000", "W 40000=ff50", "W 40000=ffff"}));
    EXPECT_TRUE(board.locked(0, 0x40000));
}

// What the chip showed at the first failure since the record was cleared.
TEST_F(Flash16, FailureNotesTheStatusAndWhereItWasRead) {
    sim::chip_config config = chip(0x0018);
    config.erase_fails = {0x40000};
    flash_board board(config);
    (void)attach_flash16(board.base());
    EXPECT_FALSE(last_flash_fault().noted);
    EXPECT_EQ(flash16::erase_block(board.at(0x40000)), -1);
    EXPECT_TRUE(last_flash_fault().noted);
    EXPECT_FALSE(last_flash_fault().unsupported);
    EXPECT_EQ(last_flash_fault().status, 0xA0u) << "ready, erase error";
    EXPECT_EQ(last_flash_fault().address, board.at(0x40000));

    flash16_power_on();
    EXPECT_FALSE(last_flash_fault().noted);
    flash_board other(chip(0x0015));
    (void)attach_flash16(other.base());
    EXPECT_EQ(flash16::write_buffer(pattern(8, 3).data(), other.at(0x20000), 8), -1);
    EXPECT_TRUE(last_flash_fault().unsupported);
    EXPECT_EQ(last_flash_fault().address, other.at(0x20000));
}

} // namespace
} // namespace flashdrv_test
