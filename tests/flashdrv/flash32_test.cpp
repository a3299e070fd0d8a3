// What only the 32-bit driver does, against a simulated pair: the low chip's
// buffer code and identification line, attach, geometry, the device-word
// lists, read configuration, the half-unit program, the remembered word, the
// pairs programmed unit by unit and the failure record of both chips. What
// both drivers do alike is in both_widths_test.cpp.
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

TEST_F(Flash32, ReadConfigurationGoesByTheAddressLines) {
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
}

// The word that decides is the one the last lock read remembered, not the
// one the pair was identified with.
TEST_F(Flash32, EraseBlockUsesTheRememberedWord) {
    flash_board board(chip(0x0018), chip(0x0018));
    (void)attach_flash32(board.base());
    flash_board mixed(chip(0x0018), chip(0x0016));
    (void)flash32::identify(mixed.base());
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), -1);
    (void)flash32::read_lock_status(board.at(0x40000));
    EXPECT_EQ(flash32::state().device, 0x00180018u);
    std::memset(board.at(0x40000), 0, 16);
    EXPECT_EQ(flash32::erase_block(board.at(0x40000)), 0);
    EXPECT_TRUE(erased(board, 0x40000, 16));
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
    EXPECT_EQ(first.causes.chips, 2u);
    EXPECT_EQ(first.causes.of_chip[0], chip_cause::none);
    EXPECT_EQ(first.causes.of_chip[1], chip_cause::block_locked);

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
        EXPECT_EQ(last_flash_fault().causes.of_chip[0], chip_cause::none);
        EXPECT_EQ(last_flash_fault().causes.of_chip[1], chip_cause::no_ready_status);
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
