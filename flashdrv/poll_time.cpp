#include "flashdrv/poll_time.h"

#include "platform/services.h"

namespace flashdrv {

time_limit time_limit::from_now(const op_time& op) {
    return {clock_us(), std::uint64_t{op.max_us} * poll_time_margin};
}

bool time_limit::lets_go(std::uint32_t reads, std::uint32_t count) const {
    if (reads < count) {
        return false;
    }
    if (!poll_time_limits()) {
        return true;
    }
    const std::uint64_t now = clock_us();
    return now == start_us || now - start_us >= wait_us;
}

const part_times& times_of_device(std::uint32_t device, std::uint32_t chips) {
    return part_times_of(chips == 1 ? part_key(static_cast<std::uint16_t>(device)) : device);
}

// Found by the boot-block fields without the block-size lookup, which would
// report a block below cur_base.
const op_time& erase_time_of(const part_times& times, const chip_desc& desc, bool below_base,
                             std::uint32_t offset) {
    const bool parameter = desc.bootblk_count != 0 && !below_base &&
                           boot_block_lookup(desc, offset) < desc.sector_size;
    return parameter ? times.parameter_erase : times.main_erase;
}

} // namespace flashdrv
