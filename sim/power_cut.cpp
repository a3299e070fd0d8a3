// The power cut: the chance that a torn operation reached a bit, the lines
// events.log records, and the end of the process.
#include "sim/power_cut.h"

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace sim {
namespace {

power_cut_handler cut_handler = nullptr;

std::uint64_t mix(std::uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

std::uint64_t draw(std::uint32_t seed, std::uint32_t address, std::uint32_t which) {
    return mix(std::uint64_t{seed} << 32 ^ mix(std::uint64_t{address} << 2 | which));
}

} // namespace

void set_power_cut_handler(power_cut_handler handler) {
    cut_handler = handler;
}

void end_at_power_cut(std::uint64_t access, const std::vector<torn_operation>& torn) {
    if (cut_handler != nullptr) {
        cut_handler(access, torn);
    }
    // What was printed before the cut stands on the console; nothing after.
    std::fflush(stdout);
    std::raise(SIGKILL);
    ::_exit(128 + SIGKILL);
}

std::vector<std::string> power_cut_lines(std::uint64_t access,
                                         const std::vector<torn_operation>& torn) {
    std::vector<std::string> lines;
    char line[128];
    std::snprintf(line, sizeof line, "power cut after access %" PRIu64, access);
    lines.emplace_back(line);
    for (const torn_operation& op : torn) {
        if (!op.lock_result.empty()) {
            std::snprintf(line, sizeof line, "torn %s at 0x%08" PRIX32 ": %s", op.what, op.address,
                          op.lock_result.c_str());
        } else {
            std::snprintf(line, sizeof line, "torn %s at 0x%08" PRIX32 ": %" PRIu32 "%% done",
                          op.what, op.address, op.percent_done);
        }
        lines.emplace_back(line);
    }
    return lines;
}

std::uint16_t torn_bits(std::uint32_t seed, std::uint32_t address, double share) {
    // One byte of chance per bit: the bit is reached when its byte lies below
    // share of 256 (all at 1, none at 0).
    const auto limit = static_cast<std::uint32_t>(std::lround(share * 256.0));
    std::uint16_t bits = 0;
    for (std::uint32_t half = 0; half < 2; ++half) {
        const std::uint64_t chances = draw(seed, address, half);
        for (std::uint32_t bit = 0; bit < 8; ++bit) {
            if (((chances >> (8 * bit)) & 0xFF) < limit) {
                bits = static_cast<std::uint16_t>(bits | 1u << (8 * half + bit));
            }
        }
    }
    return bits;
}

bool torn_lock_took(std::uint32_t seed, std::uint32_t address) {
    return (draw(seed, address, 2) & 1) != 0;
}

} // namespace sim
