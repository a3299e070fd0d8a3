// What the drivers read in a failing status unit: the cause of each chip,
// for the single chip and for both chips of a pair, and how each cause is
// named beside the failing block.
#include "flashdrv/flash16.h"
#include "flashdrv/flash32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The cause as the actions print it; "-" for a chip that shows none.
std::string named(chip_cause cause) {
    const char* phrase = chip_cause_phrase(cause);
    return phrase != nullptr ? phrase : "-";
}

struct single_row {
    std::uint16_t status;
    const char* cause;
};

TEST(StatusCauses, SingleChipStatusNamesOneCause) {
    const single_row rows[] = {
        {0x0080, "-"},
        {0x0000, "no ready status"},
        // Not ready outweighs every error bit a busy chip may show.
        {0x0030, "no ready status"},
        {0x0088, "VPP low"},
        // Low VPP also sets the bit of the operation it stopped.
        {0x0098, "VPP low"},
        {0x00B8, "VPP low"},
        {0x0082, "block locked"},
        {0x00A2, "block locked"},
        {0x00B0, "command sequence error"},
        {0x00A0, "erase error"},
        {0x0090, "program error"},
        // Bits the causes do not name leave a ready chip clean.
        {0x0081, "-"},
        {0x00C4, "-"},
    };
    for (const single_row& row : rows) {
        const chip_causes causes = flash16::steps::causes_of(row.status);
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << row.status);
        EXPECT_EQ(causes.chips, 1u);
        EXPECT_EQ(named(causes.of_chip[0]), row.cause);
        EXPECT_EQ(causes.of_chip[1], chip_cause::none) << "a single chip has no second cause";
    }
}

struct pair_row {
    std::uint32_t status; // high chip in bits 16-31
    const char* low;
    const char* high;
};

TEST(StatusCauses, PairStatusNamesTheCauseOfEachChip) {
    const pair_row rows[] = {
        {0x00800080, "-", "-"},
        // One chip differs from the other.
        {0x00000080, "-", "no ready status"},
        {0x00800000, "no ready status", "-"},
        {0x00200080, "-", "no ready status"},
        {0x008000A0, "erase error", "-"},
        {0x00A00080, "-", "erase error"},
        {0x00A20080, "-", "block locked"},
        {0x00800088, "VPP low", "-"},
        {0x00B00080, "-", "command sequence error"},
        {0x00800090, "program error", "-"},
        // Both chips differ from a clean one.
        {0x00A000A0, "erase error", "erase error"},
        {0x00000000, "no ready status", "no ready status"},
        {0x00900098, "VPP low", "program error"},
        {0x00B000A2, "block locked", "command sequence error"},
        {0x00A00000, "no ready status", "erase error"},
    };
    for (const pair_row& row : rows) {
        const chip_causes causes = flash32::steps::causes_of(row.status);
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << row.status);
        EXPECT_EQ(causes.chips, 2u);
        EXPECT_EQ(named(causes.of_chip[0]), row.low);
        EXPECT_EQ(named(causes.of_chip[1]), row.high);
    }
}

} // namespace
