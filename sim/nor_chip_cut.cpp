// What a power cut leaves of the operation a chip is running (sim/power_cut.h).
#include "sim/clock.h"
#include "sim/nor_chip.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim {

void nor_chip::cut_power(std::uint32_t seed, std::vector<torn_operation>& torn) {
    // A never-ready chip never does its work, and a refused operation does
    // none: nothing of either is torn.
    if (step_ != step::busy || stuck_ || refusal() != 0) {
        return;
    }
    if (busy_left_ == 0 && time_passed()) {
        complete(); // done; only the status read that shows it has not come
        return;
    }
    const double share = share_done();
    const auto percent = static_cast<std::uint32_t>(share * 100.0);
    switch (op_) {
    case operation::block_erase:
        tear_erase(seed, share);
        torn.push_back(
            {"erase", flash_address(block_start(block_of(op_unit_ * 2)) / 2), percent, {}});
        return;
    case operation::word_program:
        tear_program(seed, share);
        torn.push_back({"word program", flash_address(op_unit_), percent, {}});
        return;
    case operation::buffer_program:
        tear_program(seed, share);
        torn.push_back({"buffer program", flash_address(intake_.region), percent, {}});
        return;
    case operation::lock_set:
    case operation::lock_clear:
        tear_lock(seed, torn);
        return;
    }
}

// The share of the operation's time that has passed, or of its busy status
// reads where it takes no time; the smaller where it has both.
double nor_chip::share_done() const {
    double share = 1.0;
    const std::uint64_t time = timed_ ? time_of(op_, op_unit_) : 0;
    if (time != 0) {
        const std::uint64_t started = ready_at_ - time;
        const std::uint64_t now = std::min(clock_now_ns(), ready_at_);
        share = static_cast<double>(now - started) / static_cast<double>(time);
    }
    if (config_.busy_polls != 0) {
        const double polls = static_cast<double>(config_.busy_polls - busy_left_) /
                             static_cast<double>(config_.busy_polls);
        share = std::min(share, polls);
    }
    return share;
}

std::uint32_t nor_chip::flash_address(std::uint32_t unit) const {
    return unit * stride_ + lane_bytes_;
}

void nor_chip::tear_erase(std::uint32_t seed, double share) {
    const std::uint32_t block = block_of(op_unit_ * 2);
    const std::uint32_t first = block_start(block) / 2;
    const std::uint32_t units = block_bytes(block) / 2;
    for (std::uint32_t unit = first; unit < first + units; ++unit) {
        std::uint8_t* at = storage_ + std::size_t{unit} * stride_;
        std::uint16_t value;
        std::memcpy(&value, at, sizeof value);
        value = static_cast<std::uint16_t>(value | torn_bits(seed, flash_address(unit), share));
        std::memcpy(at, &value, sizeof value);
    }
}

// A word program: its one unit; a buffer program: the units of its region,
// where the slots the data did not reach hold 0xFFFF and program nothing.
void nor_chip::tear_program(std::uint32_t seed, double share) {
    const bool word = op_ == operation::word_program;
    const std::uint32_t first = word ? op_unit_ : intake_.region;
    const std::uint32_t units = word ? 1 : buffer_units_;
    for (std::uint32_t i = 0; i < units && first + i < units_; ++i) {
        const std::uint32_t unit = first + i;
        std::uint16_t data = op_value_;
        if (!word) {
            std::memcpy(&data, buffer_lane_ + (std::size_t{i} << stride_shift_), sizeof data);
        }
        std::uint8_t* at = storage_ + std::size_t{unit} * stride_;
        std::uint16_t old;
        std::memcpy(&old, at, sizeof old);
        const auto to_clear = static_cast<std::uint16_t>(old & ~data);
        const auto cleared =
            static_cast<std::uint16_t>(to_clear & torn_bits(seed, flash_address(unit), share));
        const auto value = static_cast<std::uint16_t>(old & ~cleared);
        std::memcpy(at, &value, sizeof value);
    }
    keep_stuck_bits(first, units);
}

// A set reaches its block; a clear of a part that clears every block at once
// (persistent lock bits) reaches each block either way.
void nor_chip::tear_lock(std::uint32_t seed, std::vector<torn_operation>& torn) {
    const std::uint32_t block = block_of(op_unit_ * 2);
    const std::uint32_t address = flash_address(block_start(block) / 2);
    if (op_ == operation::lock_set) {
        if (torn_lock_took(seed, address)) {
            set_locked(block, true);
        }
        torn.push_back({"lock set", address, 0, locked(block) ? "locked" : "unlocked"});
        return;
    }
    if (config_.locks != lock_model::persistent) {
        if (torn_lock_took(seed, address)) {
            set_locked(block, false);
        }
        torn.push_back({"lock clear", address, 0, locked(block) ? "locked" : "unlocked"});
        return;
    }
    std::uint32_t cleared = 0;
    for (std::uint32_t b = 0; b < block_count(); ++b) {
        if (torn_lock_took(seed, flash_address(block_start(b) / 2))) {
            set_locked(b, false);
        }
        cleared += locked(b) ? 0 : 1;
    }
    torn.push_back(
        {"lock clear", address, 0,
         std::to_string(cleared) + " of " + std::to_string(block_count()) + " blocks unlocked"});
}

} // namespace sim
