// One chip on a 16-bit bus: modes, programming and erase rules, the write
// buffer's limits, locks, sticky errors, busy time and faults.
#include "tests/sim/rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using simtest::boot_chip;
using simtest::erase_sequence;
using simtest::kb;
using simtest::rig;
using simtest::uniform_chip;

// Status register bits as a read in status mode returns them; the tests join them with |. A
// sequence error reads 0x80 | 0x20 | 0x10 = 0xB0, a program refused by a lock 0x80 | 0x10 | 0x02 =
// 0x92.
constexpr std::uint32_t ready = 0x80;
constexpr std::uint32_t erase_error = 0x20;
constexpr std::uint32_t program_error = 0x10;
constexpr std::uint32_t vpp_low = 0x08;
constexpr std::uint32_t block_locked = 0x02;

TEST(ChipPowerOn, ReadsArrayAndShowsReady) {
    rig r(uniform_chip());
    // store and stored reach the contents directly, without commands, so they neither depend on
    // the read mode nor change it.
    r.store(0, 0x100, 0x1234);
    EXPECT_TRUE(r.bank().plain_reads());
    // Read before any command is sent, so the answer shows the mode the chip starts in.
    EXPECT_EQ(r.r16(0x100), 0x1234);
    EXPECT_EQ(r.status(), ready);
    EXPECT_EQ(r.bank().flash_size(), 512 * kb);
    EXPECT_EQ(r.bank().bus_width(), 16);
}

TEST(ChipPowerOn, ResetReturnsToReadArrayWithClearedStatus) {
    rig r(uniform_chip());
    r.erase(0);
    // Leaves both things a reset must undo: standing error bits from the broken erase, then
    // identifier mode from 0x90.
    r.command(0, 0x20);
    r.command(0, 0xFF); // sequence error: status mode, bits 4 and 5
    r.command(0, 0x90);
    r.bank().power_on();
    r.store(0, 0, 0xABCD);
    // The array is read first, before status() asks for the status, so this proves that power_on
    // left identifier mode.
    EXPECT_EQ(r.r16(0), 0xABCD);
    EXPECT_EQ(r.status(), ready);
}

// What a read at an offset gives after a command, on the boot chip (the
// identifier answers repeat at every block start).
struct mode_case {
    const char* name;
    std::uint8_t command;
    std::uint32_t offset;
    std::uint16_t expected;
};

class ChipModes : public ::testing::TestWithParam<mode_case> {};

// Each row gets a fresh chip. The command goes to offset 0 while the read may fall in another
// block, so a row such as lock_at_block_5 also shows that the mode holds for the whole chip.
TEST_P(ChipModes, Answer) {
    const mode_case& c = GetParam();
    rig r(boot_chip()); // power-on-locked: every block reads locked
    r.store(0, 0x40000, 0x5A5A);
    r.command(0, c.command);
    EXPECT_EQ(r.r16(c.offset), c.expected);
    // Only read-array mode lets reads be served straight from the contents; of the commands in the
    // table, 0xFF alone gives it.
    EXPECT_EQ(r.bank().plain_reads(), c.command == 0xFF);
}

// Offsets are in bytes and a unit is two bytes, so the CFI text at unit 0x10 is read at 0x20.
// Sizes given as log2 are 2^19 = 512 KB for the chip and 2^6 = 64 bytes for the buffer. A region
// stores its block count minus one and its block size in steps of 256 bytes: 0x80 * 256 = 32 KB,
// and 0x0200 * 256 = 128 KB, whose high byte is the 0x02 read at 0x68.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipModes,
    ::testing::Values(
        mode_case{"array", 0xFF, 0x40000, 0x5A5A}, mode_case{"status", 0x70, 0x40000, 0x0080},
        mode_case{"manufacturer", 0x90, 0x0, 0x0089}, mode_case{"device", 0x90, 0x2, 0x881B},
        mode_case{"lock_of_block_0", 0x90, 0x4, 0x0001},
        mode_case{"buffer_code", 0x90, 0x54, 0x0006},
        mode_case{"manufacturer_at_block_5", 0x90, 0x40000, 0x0089},
        mode_case{"device_at_parameter_block_1", 0x90, 0x8002, 0x881B},
        mode_case{"lock_at_block_5", 0x90, 0x40004, 0x0001},
        mode_case{"other_identifier_unit", 0x90, 0x6, 0x0000}, mode_case{"cfi_q", 0x98, 0x20, 'Q'},
        mode_case{"cfi_r", 0x98, 0x22, 'R'}, mode_case{"cfi_y", 0x98, 0x24, 'Y'},
        mode_case{"cfi_command_set", 0x98, 0x26, 0x0001},
        mode_case{"cfi_size_log2", 0x98, 0x4E, 19}, mode_case{"cfi_buffer_log2", 0x98, 0x54, 6},
        mode_case{"cfi_regions", 0x98, 0x58, 2},
        // Region 1: four 32 KB blocks; region 2: three 128 KB.
        mode_case{"cfi_region1_blocks", 0x98, 0x5A, 3},
        mode_case{"cfi_region1_size", 0x98, 0x5E, 0x80},
        mode_case{"cfi_region1_size_high", 0x98, 0x60, 0x00},
        mode_case{"cfi_region2_blocks", 0x98, 0x62, 2},
        mode_case{"cfi_region2_size_high", 0x98, 0x68, 0x02},
        mode_case{"cfi_beyond_table", 0x98, 0x80, 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ChipModes, ModeStaysUntilAnotherCommandAndClearStatusKeepsIt) {
    rig r(uniform_chip());
    r.command(0, 0x90);
    EXPECT_EQ(r.r16(2), 0x0018);
    // The same read again: reading does not end identifier mode.
    EXPECT_EQ(r.r16(2), 0x0018);
    r.command(0, 0x50);
    // Clear status touches the status bits only; the identifier is still what a read returns.
    EXPECT_EQ(r.r16(0), 0x0089);
    // Suspend, resume and unassigned codes are ignored: no mode change, no error.
    for (const std::uint8_t ignored :
         {std::uint8_t{0xB0}, std::uint8_t{0xD0}, std::uint8_t{0x00}, std::uint8_t{0xC0}}) {
        r.command(0, ignored);
        EXPECT_EQ(r.r16(0), 0x0089) << int{ignored};
    }
    EXPECT_EQ(r.status(), ready);
    r.command(0, 0xFF);
    // Read array does end the mode, and the unit is still erased, so none of the ignored codes
    // programmed anything.
    EXPECT_EQ(r.r16(0), 0xFFFF);
}

// Programming only clears bits.
struct and_case {
    std::uint16_t old_value;
    std::uint16_t written;
    std::uint16_t result;
};

class ChipProgram : public ::testing::TestWithParam<and_case> {};

// The result is old AND written: 0xF0F0 & 0x0FFF = 0x00F0. A bit that is 0 stays 0 until an erase.
TEST_P(ChipProgram, WordProgramAndsWithContents) {
    const and_case& c = GetParam();
    // 0x40 and 0x10 are two codes for the same word program setup.
    for (const std::uint8_t setup : {std::uint8_t{0x40}, std::uint8_t{0x10}}) {
        rig r(uniform_chip());
        r.store(0, 0x20002, c.old_value);
        r.command(0x20002, setup);
        r.w16(0x20002, c.written);
        // The read goes to the unit just programmed and still gives the status, not the data.
        EXPECT_EQ(r.r16(0x20002), ready) << "status mode after the data";
        EXPECT_EQ(r.status(), ready);
        EXPECT_EQ(r.stored(0, 0x20002), c.result);
        // The units on both sides stay erased, so the write did not spill over.
        EXPECT_EQ(r.stored(0, 0x20000), 0xFFFF);
        EXPECT_EQ(r.stored(0, 0x20004), 0xFFFF);
    }
}

// The rows cover an erased unit, writing all ones over data, a mix, and a unit with no bits left
// to clear.
INSTANTIATE_TEST_SUITE_P(Table, ChipProgram,
                         ::testing::Values(and_case{0xFFFF, 0x1234, 0x1234},
                                           and_case{0x1234, 0xFFFF, 0x1234},
                                           and_case{0xF0F0, 0x0FFF, 0x00F0},
                                           and_case{0x0000, 0xFFFF, 0x0000}));

TEST(ChipErase, SetsTheWholeBlockAndOnlyIt) {
    struct erase_case {
        sim::chip_config config;
        std::uint32_t confirm_at; // any address in the block
        // Start and length of the block expected to be erased, whatever address the commands used.
        std::uint32_t first;
        std::uint32_t size;
    };
    // The addresses take in a block's first unit, its last unit and one in between: 0x18000 +
    // 0x1234 lies in the last 32 KB block, whose upper neighbour at 0x20000 is already a 128 KB
    // block.
    const erase_case cases[] = {
        {uniform_chip(), 0x20000, 0x20000, 128 * kb},
        {uniform_chip(), 0x3FFFE, 0x20000, 128 * kb},
        {boot_chip(), 0x8000, 0x8000, 32 * kb},
        {boot_chip(), 0x18000 + 0x1234, 0x18000, 32 * kb},
        {boot_chip(), 0x20000 + 0x1FFFE, 0x20000, 128 * kb},
    };
    for (const erase_case& c : cases) {
        rig r(c.config);
        // The boot chip powers on with every block locked and would refuse the erase. Sixteen
        // entries are more than either chip has blocks (4 and 7).
        r.bank().set_lock_bits(std::vector<std::uint8_t>(16, 0));
        // All zeros first, so an erased unit stands out anywhere in the chip.
        for (std::uint32_t at = 0; at < r.bank().flash_size(); at += 2) {
            r.store(0, at, 0x0000);
        }
        r.command(c.confirm_at, 0x20);
        r.command(c.confirm_at, 0xD0);
        EXPECT_EQ(r.status(), ready);
        // The block is sampled at its first and last unit, then one unit outside on each side. No
        // case uses the last block, so the unit after it exists.
        EXPECT_EQ(r.stored(0, c.first), 0xFFFF);
        EXPECT_EQ(r.stored(0, c.first + c.size - 2), 0xFFFF);
        if (c.first != 0) {
            EXPECT_EQ(r.stored(0, c.first - 2), 0x0000);
        }
        EXPECT_EQ(r.stored(0, c.first + c.size), 0x0000);
    }
}

// The second write is taken as the answer to the erase setup, whatever it would mean alone: 0xFF
// does not return to read array here and 0x20 does not begin a new erase.
TEST(ChipErase, AnythingButConfirmIsASequenceErrorThatErasesNothing) {
    for (const std::uint8_t second :
         {std::uint8_t{0xFF}, std::uint8_t{0x20}, std::uint8_t{0x70}, std::uint8_t{0x01}}) {
        rig r(uniform_chip());
        r.store(0, 0, 0x0000);
        r.command(0, 0x20);
        r.command(0, second);
        EXPECT_EQ(r.r16(0), ready | erase_error | program_error) << int{second};
        // Leaves status mode so that the next read shows the contents, still all zeros.
        r.command(0, 0xFF);
        EXPECT_EQ(r.r16(0), 0x0000);
    }
}

TEST(ChipStatus, ErrorsStandUntilClearStatus) {
    rig r(uniform_chip());
    r.command(0, 0x20);
    r.command(0, 0x00);
    // A later successful program and erase do not clear them.
    r.program(0x10, 0x1234);
    // The word program was carried out although both error bits stand; write to buffer, tested
    // next, behaves differently.
    EXPECT_EQ(r.stored(0, 0x10), 0x1234);
    r.erase(0);
    EXPECT_EQ(r.stored(0, 0x10), 0xFFFF);
    // The bits are those of the broken erase at the start, not of the operations since.
    EXPECT_EQ(r.status(), ready | erase_error | program_error);
    r.command(0, 0x50);
    EXPECT_EQ(r.status(), ready);
}

TEST(ChipStatus, WriteToBufferIsRefusedWhileErrorsStand) {
    // The failure happens once in the block the buffer load targets and once in the next one: the
    // error bits belong to the chip, not to a block.
    for (const std::uint32_t offset_of_failure : {0u, 0x20000u}) {
        rig r(uniform_chip());
        r.command(offset_of_failure, 0x20);
        r.command(offset_of_failure, 0xFF);
        r.buffer(0, 0, {0x1111, 0x2222});
        // The status alone cannot tell a refusal from the old error, as both read 0xB0; the units
        // still being erased does.
        EXPECT_EQ(r.status(), ready | erase_error | program_error);
        EXPECT_EQ(r.stored(0, 0), 0xFFFF);
        EXPECT_EQ(r.stored(0, 2), 0xFFFF);
        r.command(0, 0x50);
        // The very same load works once the bits are cleared, so nothing but the errors stood in
        // its way.
        r.buffer(0, 0, {0x1111, 0x2222});
        EXPECT_EQ(r.status(), ready);
        EXPECT_EQ(r.stored(0, 0), 0x1111);
        EXPECT_EQ(r.stored(0, 2), 0x2222);
    }
}

TEST(ChipBuffer, RequestShowsTheBufferAvailable) {
    rig r(uniform_chip());
    r.command(0x20000, 0xE8);
    EXPECT_EQ(r.r16(0x20000), ready);
    // The answer is the same in a block the request did not address.
    EXPECT_EQ(r.r16(0x0), ready);
}

// Write to buffer on the J3-like chip (32-byte buffer: 16 units) and on the
// boot chip (64 bytes: 32 units).
struct buffer_case {
    const char* name;
    bool boot;
    std::uint32_t request; // address of 0xE8, count and confirm
    std::uint32_t data;    // address of the first unit
    std::uint32_t units;
    std::uint8_t confirm;
    bool accepted;
};

class ChipBufferLimits : public ::testing::TestWithParam<buffer_case> {};

// A refused load must leave every unit as it was, so the loop expects either all new values or all
// 0xFFFF.
TEST_P(ChipBufferLimits, ProgramsAllOrNothing) {
    const buffer_case& c = GetParam();
    rig r(c.boot ? boot_chip() : uniform_chip());
    // Without this the locks of the boot chip would refuse its rows for a reason the table is not
    // about.
    r.bank().set_lock_bits(std::vector<std::uint8_t>(16, 0));
    std::vector<std::uint32_t> units;
    for (std::uint32_t i = 0; i < c.units; ++i) {
        // Each unit gets its own value, so data landing at the wrong offset is noticed.
        units.push_back(0x1000 + i);
    }
    r.buffer(c.request, c.data, units, c.confirm);
    const std::uint32_t errors = c.accepted ? 0 : erase_error | program_error;
    EXPECT_EQ(r.r16(c.request), ready | errors) << "status mode after the confirm";
    for (std::uint32_t i = 0; i < c.units; ++i) {
        const std::uint16_t expected = c.accepted ? static_cast<std::uint16_t>(0x1000 + i) : 0xFFFF;
        ASSERT_EQ(r.stored(0, c.data + 2 * i), expected) << i;
    }
    // The units just after and just before the data stay erased in both outcomes.
    EXPECT_EQ(r.stored(0, c.data + 2 * c.units), 0xFFFF);
    if (c.data >= 2) {
        EXPECT_EQ(r.stored(0, c.data - 2), 0xFFFF);
    }
}

// Data must stay inside one aligned region as large as the buffer. On the 32-byte chip 9 units
// from 0x20046 end at 0x20057, inside 0x20040 to 0x2005F, while 16 units from 0x20042 put their
// last one at 0x20060 and are refused. On the boot chip 32 units from 0xFFC0 end exactly at the
// end of the parameter block, which is allowed. Request, count and confirm may use any address in
// the block.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipBufferLimits,
    ::testing::Values(
        buffer_case{"full_aligned", false, 0x20000, 0x20040, 16, 0xD0, true},
        buffer_case{"one_unit", false, 0x20000, 0x2005E, 1, 0xD0, true},
        buffer_case{"inside_one_region", false, 0x20000, 0x20046, 9, 0xD0, true},
        buffer_case{"commands_anywhere_in_block", false, 0x3FFFE, 0x20000, 16, 0xD0, true},
        buffer_case{"count_above_buffer", false, 0x20000, 0x20040, 17, 0xD0, false},
        buffer_case{"crosses_32_byte_boundary", false, 0x20000, 0x20050, 16, 0xD0, false},
        buffer_case{"crosses_by_one_unit", false, 0x20000, 0x20042, 16, 0xD0, false},
        buffer_case{"data_in_next_block", false, 0x20000, 0x40000, 4, 0xD0, false},
        buffer_case{"data_in_previous_block", false, 0x20000, 0x1FFF8, 4, 0xD0, false},
        buffer_case{"confirm_missing", false, 0x20000, 0x20040, 4, 0xFF, false},
        buffer_case{"boot_full_64_bytes", true, 0x20000, 0x20040, 32, 0xD0, true},
        buffer_case{"boot_count_above_buffer", true, 0x20000, 0x20040, 33, 0xD0, false},
        buffer_case{"boot_crosses_64_byte_boundary", true, 0x20000, 0x20020, 32, 0xD0, false},
        buffer_case{"boot_parameter_block", true, 0x8000, 0xFFC0, 32, 0xD0, true},
        buffer_case{"boot_beyond_parameter_block", true, 0x8000, 0x10000, 4, 0xD0, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The count is of data writes, not of different units: three writes here fill two units, and the
// buffer places each by its address.
TEST(ChipBuffer, AUnitWrittenTwiceKeepsTheLastValue) {
    rig r(uniform_chip());
    r.command(0, 0xE8);
    r.w16(0, 2); // three data writes
    r.w16(0x10, 0x1111);
    r.w16(0x10, 0x2222);
    r.w16(0x12, 0x3333);
    r.command(0, 0xD0);
    EXPECT_EQ(r.status(), ready);
    EXPECT_EQ(r.stored(0, 0x10), 0x2222);
    EXPECT_EQ(r.stored(0, 0x12), 0x3333);
}

TEST(ChipBuffer, CountAboveTheBufferFailsEvenInsideOneRegion) {
    rig r(uniform_chip());
    r.command(0, 0xE8);
    // The count is written as the number of units minus one.
    r.w16(0, 16); // 17 units for a buffer of 16
    for (std::uint32_t i = 0; i < 17; ++i) {
        // i % 16 sends the 17th write back to offset 0, so all data stays inside one region and
        // only the count is wrong. In the table's count_above_buffer row the data leaves the
        // region as well.
        r.w16(2 * (i % 16), 0x0000);
    }
    r.command(0, 0xD0);
    EXPECT_EQ(r.status(), ready | erase_error | program_error);
    // First and last unit of the 32-byte region.
    EXPECT_EQ(r.stored(0, 0), 0xFFFF);
    EXPECT_EQ(r.stored(0, 30), 0xFFFF);
}

TEST(ChipBuffer, DataIsAndedWithContents) {
    rig r(uniform_chip());
    r.store(0, 0, 0x0F0F);
    r.buffer(0, 0, {0xFF00, 0x1234});
    // 0x0F0F & 0xFF00 = 0x0F00: the buffer programs by the same rule as a single word.
    EXPECT_EQ(r.stored(0, 0), 0x0F00);
    EXPECT_EQ(r.stored(0, 2), 0x1234);
}

TEST(ChipBuffer, PartWithoutBufferIgnoresTheRequest) {
    sim::chip_config c;
    ASSERT_TRUE(sim::chip_defaults(0x88C5, c));
    // With no locks, a refusal could only come from the missing buffer.
    c.locks = sim::lock_model::none;
    rig r(c);
    r.command(0, 0xE8);
    // The request leaves the chip in read-array mode; it is ignored, not answered with an error
    // status.
    EXPECT_TRUE(r.bank().plain_reads());
    EXPECT_EQ(r.r16(0), 0xFFFF);
}

// A locked block refuses erase and program with bit 1 and bit 5 or 4.
TEST(ChipLocks, LockedBlockRefusesEraseAndProgram) {
    struct refusal_case {
        const char* name;
        void (*act)(rig&);
        // Error bits expected besides ready: a refused program reads 0x92, a refused erase 0xA2.
        std::uint32_t status;
    };
    const refusal_case cases[] = {
        {"word", [](rig& r) { r.program(0x20010, 0x0000); }, program_error | block_locked},
        {"buffer",
         [](rig& r) {
             r.buffer(0x20000, 0x20010, {0, 0});
         },
         program_error | block_locked},
        {"erase", [](rig& r) { r.erase(0x20000); }, erase_error | block_locked},
    };
    for (const refusal_case& c : cases) {
        for (const sim::chip_config& config : {uniform_chip(), boot_chip()}) {
            rig r(config);
            // On the boot chip the block is already locked from power-on; locking it again is no
            // error.
            r.lock(0x20000);
            EXPECT_EQ(r.status(), ready) << c.name;
            // Neither 0x0000 nor 0xFFFF, so both a program and an erase that slipped through would
            // change it.
            r.store(0, 0x20010, 0x5555);
            c.act(r);
            EXPECT_EQ(r.status(), ready | c.status) << c.name;
            EXPECT_EQ(r.stored(0, 0x20010), 0x5555) << c.name;
            // The neighbouring block, unlocked on the J3 chip, still works.
            if (config.locks == sim::lock_model::persistent) {
                // The refusal's bits would otherwise stand and hide whether the next program
                // succeeded. The boot chip is left out because its neighbouring blocks are locked
                // too.
                r.command(0, 0x50);
                r.program(0x40000, 0x0000);
                EXPECT_EQ(r.status(), ready) << c.name;
                EXPECT_EQ(r.stored(0, 0x40000), 0x0000);
            }
        }
    }
}

TEST(ChipLocks, PersistentModelClearsEveryBlockAndKeepsBitsAcrossPowerOn) {
    rig r(uniform_chip());
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    r.lock(0x00000);
    r.lock(0x40000);
    // Any address in a block locks it: 0x7FFFE is the last unit of the fourth block.
    r.lock(0x7FFFE);
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    r.bank().power_on();
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    r.command(0x40000, 0x90);
    // In identifier mode the unit 4 bytes into a block gives its lock bit.
    EXPECT_EQ(r.r16(0x40004), 1);
    EXPECT_EQ(r.r16(0x20004), 0);
    r.unlock(0x20000); // at an unlocked block: still clears them all
    EXPECT_EQ(r.status(), ready);
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// The opposite of the persistent model on both points: an unlock opens just the addressed block,
// and a power-on locks everything again.
TEST(ChipLocks, PowerOnLockedModelUnlocksOneBlockAndRelocksAtPowerOn) {
    rig r(boot_chip());
    // Seven blocks: four of 32 KB, then three of 128 KB.
    const std::vector<std::uint8_t> all(7, 1);
    EXPECT_EQ(r.bank().lock_bits(), all);
    r.unlock(0x8000 + 0x100);
    r.unlock(0x60000);
    EXPECT_EQ(r.status(), ready);
    // 0x8100 lies in block 1 and 0x60000 starts block 6, so just these two entries are 0.
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{1, 0, 1, 1, 1, 1, 0}));
    r.program(0x8000, 0x0000);
    EXPECT_EQ(r.stored(0, 0x8000), 0x0000);
    r.lock(0x8000);
    EXPECT_EQ(r.bank().lock_bits()[1], 1);
    // Every block is unlocked first, so the locks seen afterwards must come from the power-on.
    r.bank().set_lock_bits(std::vector<std::uint8_t>(7, 0));
    r.bank().power_on();
    EXPECT_EQ(r.bank().lock_bits(), all);
}

TEST(ChipLocks, ModelNoneHasNoLocks) {
    sim::chip_config c = uniform_chip();
    c.locks = sim::lock_model::none;
    rig r(c);
    r.lock(0);
    // The lock command is accepted without an error but has no effect.
    EXPECT_EQ(r.status(), ready);
    r.bank().set_lock_bits({1, 1, 1, 1});
    // Bits handed in from outside are dropped as well, so block 0 can still be programmed below.
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    r.program(0, 0x0000);
    EXPECT_EQ(r.stored(0, 0), 0x0000);
}

TEST(ChipLocks, LockBitsRoundTripAndIndex) {
    rig r(boot_chip());
    const std::vector<std::uint8_t> bits{0, 1, 0, 0, 1, 0, 1};
    r.bank().set_lock_bits(bits);
    EXPECT_EQ(r.bank().lock_bits(), bits);
    EXPECT_EQ(r.bank().block_count(0), 7u);
    EXPECT_EQ(r.bank().lock_index(0, 0x8000), 1u);
    // Last byte of the four small blocks; the next address, 0x20000, begins block 4. Indexes count
    // blocks, not equal steps of address.
    EXPECT_EQ(r.bank().lock_index(0, 0x1FFFF), 3u);
    EXPECT_EQ(r.bank().lock_index(0, 0x20000), 4u);
    EXPECT_EQ(r.bank().lock_index(0, 0x7FFFF), 6u);
    r.command(0, 0x90);
    // The identifier agrees with the list: block 1 was set to locked and block 2 was not.
    EXPECT_EQ(r.r16(0x8004), 1);
    EXPECT_EQ(r.r16(0x10004), 0);
    // A short list leaves the remaining blocks unlocked.
    r.bank().set_lock_bits({1});
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0}));
}

TEST(ChipLocks, OtherLockCommandIsASequenceError) {
    rig r(uniform_chip());
    r.command(0, 0x60);
    // 0x60 only opens a lock command; 0x2F is not a second code the chip accepts after it.
    r.command(0, 0x2F);
    EXPECT_EQ(r.r16(0), ready | erase_error | program_error);
    EXPECT_EQ(r.bank().lock_bits(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ChipReadConfig, ValueFromTheAddressLinesAndBackToReadArray) {
    // The read configuration command shares the 0x60 setup with the lock commands; the second code
    // 0x03 selects it.
    rig r(boot_chip());
    r.store(0, 0x10000, 0x4321);
    r.command(0, 0x60);
    r.command(0x10000, 0x03); // unit 0x8000
    // No 0xFF is needed after this command, unlike after a program or an erase.
    EXPECT_TRUE(r.bank().plain_reads());
    EXPECT_EQ(r.r16(0x10000), 0x4321);
    r.command(0, 0x90);
    // The value was the address of the second write in units, 0x10000 / 2 = 0x8000, and the
    // identifier gives it back at byte offset 0x0A.
    EXPECT_EQ(r.r16(0x0A), 0x8000);
    EXPECT_EQ(r.status(), ready);
}

// Busy time: the configured number of status reads shows bit 7 clear, the
// work lands when the operation completes.
TEST(ChipBusy, StaysBusyForTheConfiguredStatusReads) {
    struct busy_case {
        const char* name;
        std::uint8_t locked;    // lock bit of block 0 at the start
        std::uint16_t contents; // unit 0x100 at the start
        void (*act)(rig&);
        // Reads the state the operation changes, without a bus read that would use up one of the
        // busy polls.
        std::uint16_t (*result)(rig&);
        // What result gives until the operation completes, and after that.
        std::uint16_t before;
        std::uint16_t after;
    };
    // Captures nothing, so it converts to the plain function pointer in the table.
    const auto unit_0x100 = [](rig& r) { return r.stored(0, 0x100); };
    const busy_case cases[] = {
        {"word", 0, 0xFFFF, [](rig& r) { r.program(0x100, 0x1234); }, unit_0x100, 0xFFFF, 0x1234},
        {"buffer", 0, 0xFFFF, [](rig& r) { r.buffer(0, 0x100, {0x1234}); }, unit_0x100, 0xFFFF,
         0x1234},
        {"erase", 0, 0x0000, [](rig& r) { r.erase(0x100); }, unit_0x100, 0x0000, 0xFFFF},
        {"unlock", 1, 0xFFFF, [](rig& r) { r.unlock(0x100); },
         [](rig& r) { return std::uint16_t{r.bank().lock_bits()[0]}; }, 1, 0},
    };
    for (const busy_case& c : cases) {
        sim::chip_config config = uniform_chip();
        config.busy_polls = 3;
        rig r(config);
        // Sets block 0 only; a short list leaves the other blocks unlocked.
        r.bank().set_lock_bits({c.locked});
        r.store(0, 0x100, c.contents);
        c.act(r);
        EXPECT_FALSE(r.bank().plain_reads()) << c.name;
        r.command(0, 0xFF); // ignored while busy
        // The contents are checked before each read, so they must still be old when the third busy
        // read starts. That read returns 0 and completes the work: the new contents are there
        // right after it, and the fourth read shows ready.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.result(r), c.before) << c.name;
            EXPECT_EQ(r.r16(0x100), 0x0000) << c.name << " read " << i;
        }
        EXPECT_EQ(c.result(r), c.after) << c.name;
        EXPECT_EQ(r.r16(0x100), ready) << c.name;
        // The same command that was ignored while busy now returns the chip to read array.
        r.command(0, 0xFF);
        EXPECT_TRUE(r.bank().plain_reads()) << c.name;
    }
}

TEST(ChipBusy, StatusCommandRightAfterTheEraseConfirm) {
    sim::chip_config config = uniform_chip();
    config.busy_polls = 1;
    rig r(config);
    r.store(0, 0, 0);
    // The 16-bit erase sequence: 0x70 follows the confirm at once.
    for (const std::uint8_t code : erase_sequence) {
        // The last code, 0x70, arrives while the chip is busy.
        r.command(0, code);
    }
    // Exactly one busy read, as configured: the 0x70 written during the erase did not use it up.
    EXPECT_EQ(r.r16(0), 0x00);
    EXPECT_EQ(r.r16(0), ready);
    // Ready stays once reached; further reads do not start another count.
    EXPECT_EQ(r.r16(0), ready);
    r.command(0, 0xFF);
    EXPECT_EQ(r.r16(0), 0xFFFF);
}

TEST(ChipFaults, NeverReadyChipNeverCompletes) {
    struct stuck_case {
        const char* name;
        // Each action starts something that would normally finish, including a bare buffer
        // request.
        void (*act)(rig&);
    };
    const stuck_case cases[] = {
        {"erase", [](rig& r) { r.erase(0); }},
        {"word", [](rig& r) { r.program(0, 0x0000); }},
        {"buffer_request", [](rig& r) { r.command(0, 0xE8); }},
        {"unlock", [](rig& r) { r.unlock(0); }},
    };
    for (const stuck_case& c : cases) {
        sim::chip_config config = uniform_chip();
        config.never_ready = true;
        rig r(config);
        r.store(0, 0, 0x00FF);
        // Block 0 starts locked so that an unlock taking effect would show in the lock bits.
        r.bank().set_lock_bits({1});
        c.act(r);
        // Far more reads than any wait in this file needs. ASSERT ends the test at the first wrong
        // one instead of reporting thousands.
        for (int i = 0; i < 10000; ++i) {
            ASSERT_EQ(r.r16(0) & ready, 0u) << c.name;
        }
        // Neither read array nor clear status gets the chip out of the busy state.
        r.command(0, 0xFF);
        r.command(0, 0x50);
        EXPECT_EQ(r.r16(0) & ready, 0u) << c.name;
        EXPECT_EQ(r.stored(0, 0), 0x00FF) << c.name;
        EXPECT_EQ(r.bank().lock_bits()[0], 1) << c.name;
        // A power-on does end it: the chip reads its array again, with the contents it had before
        // the operation.
        r.bank().power_on();
        EXPECT_EQ(r.r16(0), 0x00FF) << c.name;
    }
}

TEST(ChipFaults, FailingBlocksSetTheErrorAndKeepContents) {
    struct fault_case {
        const char* name;
        // Selects which fault list the case fills: erase_fails or program_fails.
        bool erase_fault;
        void (*act)(rig&, std::uint32_t);
        std::uint32_t status;
    };
    const fault_case cases[] = {
        {"erase", true, [](rig& r, std::uint32_t at) { r.erase(at); }, erase_error},
        {"word", false, [](rig& r, std::uint32_t at) { r.program(at, 0x0000); }, program_error},
        {"buffer", false,
         [](rig& r, std::uint32_t at) {
             r.buffer(at, at, {0, 0});
         },
         program_error},
    };
    for (const fault_case& c : cases) {
        sim::chip_config config = boot_chip();
        // The boot chip would otherwise refuse everything as locked, before a fault could show.
        config.locks = sim::lock_model::none;
        (c.erase_fault ? config.erase_fails : config.program_fails) = {0x8010, 0x7FFFF};
        // A fault address stands for its whole block: 0x8010 makes 0x8020 fail as well, since both
        // lie in the block from 0x8000 to 0xFFFF.
        rig r(config);
        r.store(0, 0x8020, 0x00FF);
        r.store(0, 0x10000, 0x00FF);
        c.act(r, 0x8020);
        EXPECT_EQ(r.status(), ready | c.status) << c.name;
        EXPECT_EQ(r.stored(0, 0x8020), 0x00FF) << c.name;
        // Error bits stay until cleared, and a write to buffer would be refused while they stand.
        r.command(0, 0x50);
        c.act(r, 0x10000); // the next parameter block works
        EXPECT_EQ(r.status(), ready) << c.name;
        // Only a change is required, because an erase leaves 0xFFFF here and a program 0x0000.
        EXPECT_NE(r.stored(0, 0x10000), 0x00FF) << c.name;
    }
}

TEST(ChipFaults, LowProgrammingVoltageSetsBit3) {
    sim::chip_config config = uniform_chip();
    config.vpp_low = true;
    rig r(config);
    r.store(0, 0, 0x00FF);
    r.program(0, 0);
    // 0x80 | 0x08 | 0x10 = 0x98. The voltage bit comes together with the bit of the refused
    // operation, so an erase reads 0xA8 instead.
    EXPECT_EQ(r.status(), ready | vpp_low | program_error);
    // Cleared before each step so that the next status shows the bits of that operation alone.
    r.command(0, 0x50);
    r.erase(0);
    EXPECT_EQ(r.status(), ready | vpp_low | erase_error);
    r.command(0, 0x50);
    r.lock(0);
    // Setting a lock bit reports its failure as a program does.
    EXPECT_EQ(r.status(), ready | vpp_low | program_error);
    EXPECT_EQ(r.stored(0, 0), 0x00FF);
    EXPECT_EQ(r.bank().lock_bits()[0], 0);
    // A refused clear-lock reports as an erase does.
    r.bank().set_lock_bits({1});
    // set_lock_bits works directly on the model, so it locks block 0 despite the low voltage.
    r.command(0, 0x50);
    r.unlock(0);
    EXPECT_EQ(r.status(), ready | vpp_low | erase_error);
    EXPECT_EQ(r.bank().lock_bits()[0], 1);
}

TEST(ChipWidth, A32BitAccessIsTwo16BitAccessesLowHalfFirst) {
    rig r(uniform_chip());
    r.store(0, 0x10, 0x1111);
    r.store(0, 0x12, 0x2222);
    // The unit at the lower address forms the low half.
    EXPECT_EQ(r.r32(0x10), 0x22221111u);
    // Low half 0x40 at 0x10, then the data in the high half at 0x12.
    r.w32(0x10, 0x0F0F0040);
    r.command(0, 0xFF);
    EXPECT_EQ(r.stored(0, 0x10), 0x1111);
    // The low half was the program setup, so the high half became its data: 0x2222 & 0x0F0F =
    // 0x0202. With the halves in the other order this program would not have happened.
    EXPECT_EQ(r.stored(0, 0x12), 0x0202);
    std::vector<sim::bus_access> trace;
    r.bank().set_trace(&trace);
    r.w32(0x10, 0x00700070);
    // Each half is a status read of its own, and both show 0x80.
    EXPECT_EQ(r.r32(0x10), 0x00800080u);
    // The trace keeps a 32-bit access as one entry of width 32, although the chip sees two.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].width, 32);
    EXPECT_TRUE(trace[0].write);
    EXPECT_EQ(trace[1].value, 0x00800080u);
}

TEST(ChipCounters, CountWhatTheChipCarriedOut) {
    rig r(uniform_chip());
    r.erase(0);
    r.erase(0x20000);
    r.program(0, 0x1234);
    r.buffer(0, 0x20, {1, 2, 3});
    // Sixteen units fill the buffer; with the three before them this makes the 19 units expected
    // below.
    r.buffer(0, 0x40, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    r.lock(0x40000);
    r.unlock(0);
    // Refused: locked block, sequence error.
    r.lock(0);
    // Block 0 has just been locked again, which counts as the second lock set; this erase and the
    // program after it are refused and not counted.
    r.erase(0);
    r.program(0, 0);
    // Clears the lock errors first, so the next load is refused for its own fault, 17 units, and
    // not for the standing bits.
    r.command(0, 0x50);
    r.buffer(0, 0x30, std::vector<std::uint32_t>(17, 0));
    const sim::op_counters n = r.bank().counters();
    EXPECT_EQ(n.block_erases, 2u);
    EXPECT_EQ(n.word_programs, 1u);
    EXPECT_EQ(n.buffer_programs, 2u);
    EXPECT_EQ(n.buffer_units, 19u);
    EXPECT_EQ(n.lock_sets, 2u);
    EXPECT_EQ(n.unlocks, 1u);
    r.bank().reset_counters();
    EXPECT_EQ(r.bank().counters().block_erases, 0u);
}

TEST(ChipTrace, RecordsEveryAccessInOrderReadsIncluded) {
    rig r(uniform_chip());
    r.store(0, 0x20, 0xBEEF);
    std::vector<sim::bus_access> trace;
    r.bank().set_trace(&trace);
    // A set trace turns plain_reads off although the chip is in read-array mode: reads taken
    // straight from the contents would not be recorded.
    EXPECT_FALSE(r.bank().plain_reads());
    EXPECT_EQ(r.r16(0x20), 0xBEEF); // read-array reads are recorded too
    r.program(0x22, 0x1234);
    EXPECT_EQ(r.r16(0x22), ready);
    r.command(0, 0xFF);
    // Null ends the recording, so the read below is missing from the five expected entries.
    r.bank().set_trace(nullptr);
    EXPECT_EQ(r.r16(0x20), 0xBEEF);
    // The rig sends a command with 0xFF in the high byte, hence 0xFF40, while the data write is
    // recorded as given. The program's status read shows 0x0080.
    const std::vector<sim::bus_access> expected{{0x20, 16, false, 0xBEEF},
                                                {0x22, 16, true, 0xFF40},
                                                {0x22, 16, true, 0x1234},
                                                {0x22, 16, false, 0x0080},
                                                {0x00, 16, true, 0xFFFF}};
    // ASSERT, because the loop indexes both lists by the length of one.
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].offset, expected[i].offset) << i;
        EXPECT_EQ(trace[i].width, expected[i].width) << i;
        EXPECT_EQ(trace[i].write, expected[i].write) << i;
        EXPECT_EQ(trace[i].value, expected[i].value) << i;
    }
}

// Geometry, buffer code and lock model of every code the drivers know.
struct part_case {
    std::uint16_t code;
    std::uint32_t chip_size;
    std::uint32_t block_size;
    std::uint32_t boot_blocks;
    std::uint32_t boot_block_size;
    bool boot_at_top;
    // Buffer size as a power of two in bytes: 5 is 32 bytes, 6 is 64 bytes, and 0 means no buffer.
    std::uint8_t buffer_code;
    sim::lock_model locks;
};

class ChipParts : public ::testing::TestWithParam<part_case> {};

TEST_P(ChipParts, DefaultsFromTheDatasheet) {
    const part_case& p = GetParam();
    sim::chip_config c;
    // A value no row expects, so the parts without a buffer prove that the 0 is really written.
    c.buffer_code = 0xE;
    ASSERT_TRUE(sim::chip_defaults(p.code, c));
    EXPECT_EQ(c.chip_size, p.chip_size);
    EXPECT_EQ(c.block_size, p.block_size);
    EXPECT_EQ(c.boot_blocks, p.boot_blocks);
    EXPECT_EQ(c.boot_block_size, p.boot_block_size);
    EXPECT_EQ(c.boot_at_top, p.boot_at_top);
    EXPECT_EQ(c.buffer_code, p.buffer_code);
    EXPECT_EQ(c.locks, p.locks);
    // The code is only the key of the lookup: the configuration keeps its initial device code even
    // when p.code is another one.
    EXPECT_EQ(c.device_code, 0x0018) << "identity is left alone";
}

constexpr std::uint32_t mb = 1024 * kb;
constexpr auto persistent = sim::lock_model::persistent;
constexpr auto locked = sim::lock_model::power_on_locked;

// One row for each code, with sizes for a single chip. The last two differ only in where the small
// blocks lie, at the top for 0x88C4 and at the bottom for 0x88C5.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipParts,
    ::testing::Values(part_case{0x0016, 4 * mb, 128 * kb, 0, 0, false, 5, persistent},
                      part_case{0x0017, 8 * mb, 128 * kb, 0, 0, false, 5, persistent},
                      part_case{0x0018, 16 * mb, 128 * kb, 0, 0, false, 5, persistent},
                      part_case{0x001D, 32 * mb, 128 * kb, 0, 0, false, 5, persistent},
                      part_case{0x0015, 8 * mb, 128 * kb, 0, 0, false, 5, persistent},
                      part_case{0x00D4, 4 * mb, 64 * kb, 0, 0, false, 5, persistent},
                      part_case{0x8801, 8 * mb, 128 * kb, 0, 0, false, 6, locked},
                      part_case{0x8802, 16 * mb, 128 * kb, 0, 0, false, 6, locked},
                      part_case{0x8803, 32 * mb, 128 * kb, 0, 0, false, 6, locked},
                      part_case{0x881B, 16 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x8821, 16 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x881C, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x891C, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x8922, 32 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x8820, 8 * mb, 128 * kb, 4, 32 * kb, false, 6, locked},
                      part_case{0x88C4, 4 * mb, 64 * kb, 8, 8 * kb, true, 0, locked},
                      part_case{0x88C5, 4 * mb, 64 * kb, 8, 8 * kb, false, 0, locked}));

TEST(ChipPartsUnknown, LeavesTheFieldsAlone) {
    sim::chip_config c;
    // A marker value that would be lost if the failed lookup wrote any size.
    c.chip_size = 1234;
    EXPECT_FALSE(sim::chip_defaults(0x00A6, c));
    EXPECT_EQ(c.chip_size, 1234u);
}

TEST(ChipGeometry, TopBootBlocksAndMissingGeometry) {
    sim::chip_config c; // 0x88C4 with geometry from its code
    c.device_code = 0x88C4;
    c.locks = sim::lock_model::none;
    rig r(c);
    EXPECT_EQ(r.bank().flash_size(), 4 * mb);
    // 4 MB holds 64 blocks of 64 KB; the top one is split into eight of 8 KB, which leaves 63
    // large blocks.
    EXPECT_EQ(r.bank().block_count(0), 63u + 8u);
    EXPECT_EQ(r.bank().lock_index(0, 0x3EFFFF), 62u);
    // The small blocks start at 0x3F0000, directly after the large block with index 62.
    EXPECT_EQ(r.bank().lock_index(0, 0x3F0000), 63u);
    r.store(0, 0x3F0000, 0);
    r.store(0, 0x3F2000, 0);
    r.erase(0x3F0000);
    EXPECT_EQ(r.stored(0, 0x3F0000), 0xFFFF);
    // The next small block begins 8 KB further on and keeps its zeros, so the erase covered 8 KB
    // and not 64.
    EXPECT_EQ(r.stored(0, 0x3F2000), 0x0000);
    sim::chip_config unknown;
    unknown.device_code = 0x1234;
    // A code without known geometry and no geometry given: the constructor throws, so the null
    // storage is not a case of its own.
    EXPECT_THROW(sim::flash_bank bank(nullptr, 1, unknown, unknown), std::invalid_argument);
    // A single chip does not look at the high chip's configuration.
    simtest::aligned_storage storage(512 * kb);
    EXPECT_NO_THROW(sim::flash_bank bank(storage.data(), 1, uniform_chip(), unknown));
    sim::chip_config ragged = uniform_chip();
    // 512 KB is not a whole number of 96 KB blocks.
    ragged.block_size = 96 * kb;
    EXPECT_THROW(sim::flash_bank bank(nullptr, 1, ragged, ragged), std::invalid_argument);
}

} // namespace
