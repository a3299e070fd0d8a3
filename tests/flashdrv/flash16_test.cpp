// What only the 16-bit driver does, against one simulated chip: its
// identification and line, attach, geometry, device list, read configuration,
// the word program in two halves, 0x8820 and the failure record. What both
// drivers do alike is in both_widths_test.cpp.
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

TEST_F(Flash16, IdentifyReadsTheCodesInIdentifierModeAndReturnsToReadArray) {
    flash_board board(chip(0x0018));
    EXPECT_EQ(flash16::identify(board.base()), 0x0018u);
    EXPECT_EQ(board.accesses(), identify_at_base);
    EXPECT_EQ(flash16::state().manufacturer, 0x0089u);
    EXPECT_EQ(flash16::state().device, 0x0018u);
    EXPECT_EQ(flash16::state().desc.manufacturer_id, 0x0089u);
    EXPECT_EQ(flash16::state().desc.device_id, 0x0018u);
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

TEST_F(Flash16, SetReadConfigAnswersTheFlagAndTouchesNothing) {
    flash_board board(chip(0x0018));
    (void)attach_flash16(board.base());
    board.restart_trace();
    EXPECT_EQ(flash16::set_read_config(0x1234), 0x1234u);
    EXPECT_EQ(board.accesses(), lines{});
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

// A refused low half: the high half is not tried; a short write that meets
// the refusal fails too and leaves the flash as it was.
TEST_F(Flash16, RefusedLowHalfEndsProgramWord) {
    sim::chip_config config = chip(0x0018);
    config.program_fails = {0x20000};
    flash_board board(config);
    (void)attach_flash16(board.base());
    const std::vector<std::uint8_t> data = pattern(8, 23);
    board.restart_trace();

    EXPECT_EQ(flash16::program_word(board.at(0x20004), 0x12345678), -1);
    EXPECT_EQ(board.offsets_of(0xFF40), std::vector<std::uint32_t>{0x20004});
    EXPECT_EQ(flash16::write_buffer(data.data(), board.at(0x20000), 8), -1);
    EXPECT_EQ(board.at(0x20000)[0], 0xFF);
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
    EXPECT_EQ(last_flash_fault().causes.chips, 1u);
    EXPECT_EQ(last_flash_fault().causes.of_chip[0], chip_cause::erase_error);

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
