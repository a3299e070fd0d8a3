// The block plan as a computation: the erase blocks an update block spans,
// and the span of the blocks the plan erases.
#include "image/plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::uint32_t kib = 1024;

// A P30 on the 16-bit bus: four 32 KB parameter blocks below 128 KB blocks.
TEST(PlanBlocks, UpdateBlockOverParameterBlocksAndTheErasedSpan) {
    plan_power_on();
    plan_begin(plan_chips_for(part_key(0x881B), 16), true);
    const std::uint32_t block = 128 * kib;
    std::vector<std::uint8_t> flash(std::size_t{3} * block, 0x5A);
    std::vector<std::uint8_t> image(flash.begin(), flash.begin() + block);
    image[std::size_t{40} * kib] = 0x00; // in the second parameter block
    plan_update_block(0, block, image.data(), block, flash.data());
    // The second block already holds its bytes: kept, left out of the span.
    plan_update_block(block, block, flash.data() + block, block, flash.data() + block);
    plan_erase_block(2 * block, block, flash.data() + std::size_t{2} * block);

    ASSERT_EQ(plan_block_count(), 6U);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plan_block_at(i).address, i * 32 * kib);
        EXPECT_EQ(plan_block_at(i).size, 32 * kib);
        EXPECT_EQ(plan_block_at(i).action, plan_action::write);
        EXPECT_EQ(plan_block_at(i).bytes, 32 * kib);
    }
    EXPECT_EQ(plan_block_at(4).action, plan_action::keep);
    EXPECT_EQ(plan_block_at(5).action, plan_action::erase);
    const plan_totals t = plan_figures();
    EXPECT_EQ(t.erases, 5U);
    EXPECT_EQ(t.parameter_erases, 4U);
    EXPECT_EQ(t.kept, 1U);
    EXPECT_EQ(t.differ, 5U);
    // 128 KB in 64-byte buffers.
    EXPECT_EQ(t.buffer_programs, 2048U);
    std::uint32_t first = 1;
    std::uint32_t end = 1;
    ASSERT_TRUE(plan_erased_span(first, end));
    EXPECT_EQ(first, 0U);
    EXPECT_EQ(end, 3 * block);

    plan_begin(plan_chips_for(part_key(0x881B), 16), true);
    plan_erase_block(0, block, std::vector<std::uint8_t>(block, 0xFF).data());
    EXPECT_FALSE(plan_erased_span(first, end));
}

} // namespace
