// The time side of the drivers' status polls: a poll whose count is spent
// gives up only once the clock shows that the part's maximum time for its
// operation, with a margin, has passed since the poll began.
#pragma once

#include "flashdrv/chip.h"
#include "flashdrv/parts.h"

#include <cstdint>

namespace flashdrv {

struct time_limit {
    std::uint64_t start_us;
    std::uint64_t wait_us;

    // Begins now, for an operation of the given time.
    static time_limit from_now(const op_time& op);
    // Whether a poll that has made `reads` reads of its count of `count` may
    // give up: the count is spent and the time has passed. A clock that has
    // not moved at all over the whole count is stopped (a timer the board
    // never started) and holds no poll: the count alone decides then.
    [[nodiscard]] bool lets_go(std::uint32_t reads, std::uint32_t count) const;
};

// The times of the part a driver with `chips` chips on the bus last
// identified by `device` (the single chip's code, or the pair's device word).
const part_times& times_of_device(std::uint32_t device, std::uint32_t chips);

// The erase of the block at `offset` bytes from cur_base (none: an address
// below it): a boot block is a parameter block.
const op_time& erase_time_of(const part_times& times, const chip_desc& desc, bool below_base,
                             std::uint32_t offset);

} // namespace flashdrv
