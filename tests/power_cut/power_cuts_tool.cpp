// romwarden-power-cuts [CUTS [SEED [SCENARIO...]]]: the cut-point harness
// over every scenario (or the ones named): each erase confirm, lock-bit
// change and first and last buffer of every block, then CUTS seeded random
// cuts (default 2,000; the small scenario takes every access), and what it
// found. Every complete backup is put back on a copy of the board. Exit
// status 1 on any failure.
#include "tests/power_cut/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::uint64_t cuts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    const std::vector<std::string> names(argv + std::min(argc, 3), argv + argc);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    std::uint64_t failures = 0;
    for (const cut::scenario& s : cut::scenarios()) {
        if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) {
            continue;
        }
        cut::harness h(s);
        const bool every = std::string(s.name) == "small";
        cut::cut_result result;
        const std::vector<std::uint64_t> operations = h.operation_points(false);
        for (const std::uint64_t n : operations) {
            h.cut_at(n, result);
        }
        for (const std::uint64_t n :
             cut::cut_points(h.accesses(), every ? h.accesses() : cuts, seed)) {
            h.cut_at(n, result);
        }
        total += result.cuts;
        failures += result.failures.size();
        std::printf("%-18s %8llu accesses %4zu operation starts, %7llu cuts %7llu named the "
                    "journal %7llu restores %5zu failures\n",
                    s.name, static_cast<unsigned long long>(h.accesses()), operations.size(),
                    static_cast<unsigned long long>(result.cuts),
                    static_cast<unsigned long long>(result.journal_lines),
                    static_cast<unsigned long long>(result.restores), result.failures.size());
        for (std::size_t i = 0; i < result.failures.size() && i < 5; ++i) {
            std::printf("  %s\n", result.failures[i].c_str());
        }
        std::fflush(stdout);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("total %llu cuts, %llu failures, %.0f s\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(failures), seconds);
    return failures == 0 ? 0 : 1;
}
