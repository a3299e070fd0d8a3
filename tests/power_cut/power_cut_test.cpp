// Power cuts end to end: the cut as the user's shell and the board's files
// see it, the journal, and the cut-point harness over every scenario (a
// subset of its points; the tool romwarden-power-cuts runs any count).
#include "tests/power_cut/harness.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Cuts per scenario in CI (the small one takes every access).
constexpr std::uint64_t ci_cuts = 40;

class Harness : public ::testing::TestWithParam<cut::scenario> {};

TEST_P(Harness, EveryCutLeavesTheFlashWholeAfterTheRerun) {
    const cut::scenario& s = GetParam();
    cut::harness h(s);
    ASSERT_GT(h.accesses(), 0u);
    const bool every = std::string(s.name) == "small";
    cut::cut_result result;
    for (const std::uint64_t n : cut::cut_points(h.accesses(), every ? h.accesses() : ci_cuts,
                                                 static_cast<std::uint32_t>(h.accesses()))) {
        h.cut_at(n, result);
    }
    for (std::size_t i = 0; i < result.failures.size() && i < 10; ++i) {
        ADD_FAILURE() << result.failures[i];
    }
    EXPECT_TRUE(result.failures.empty()) << result.failures.size() << " failures";
    // Most cuts come after the journal was first written.
    EXPECT_GT(result.journal_lines, result.cuts / 2);
    std::printf("%s: %llu accesses, %llu cuts, %llu reruns named the journal\n", s.name,
                static_cast<unsigned long long>(h.accesses()),
                static_cast<unsigned long long>(result.cuts),
                static_cast<unsigned long long>(result.journal_lines));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Harness, ::testing::ValuesIn(cut::scenarios()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
