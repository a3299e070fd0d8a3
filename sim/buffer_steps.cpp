// The writes of a buffered program outside its data, for chips that go in
// step: the drivers send four of them around every sixteen or thirty-two
// data writes (request, count, first data unit, confirm), so that each is
// decoded here straight from the step the chips are in, once for a pair
// whose chips agree, without the general write's dispatch.
#include "sim/nor_chip.h"

namespace sim {
namespace {

constexpr std::uint8_t write_to_buffer = 0xE8;
constexpr std::uint8_t confirm_code = 0xD0;

} // namespace

// What command() does for a buffer request while request_at_once_ holds.
void nor_chip::request_at_once(std::uint32_t unit) {
    mode_ = read_mode::status;
    choose_buffer_block(unit);
    step_ = step::buffer_count;
}

// For the count and the confirm both chips see the same rows of buffer,
// whole 64-bit words of them.
bool nor_chip::rows_alike(const nor_chip& lo, const nor_chip& hi) {
    return lo.buffer_units_ == hi.buffer_units_ && lo.buffer_rows_ == hi.buffer_rows_ &&
           std::size_t{lo.buffer_units_} * lo.stride_ % sizeof(std::uint64_t) == 0;
}

// The confirm of a buffered program to both chips of a pair, its code
// already seen: the region programmed once where neither chip refuses.
// False where the chips would not take it alike (each then takes it alone).
bool nor_chip::confirm_both(nor_chip& lo, nor_chip& hi) {
    if (!rows_alike(lo, hi) || !lo.completes_at_once() || !hi.completes_at_once() ||
        lo.buffer_bad_ || hi.buffer_bad_ || lo.intake_.region != hi.intake_.region) {
        return false;
    }
    if (!start_both(lo, hi, operation::buffer_program, lo.buffer_block_, hi.buffer_block_)) {
        return true;
    }
    lo.program_buffer(lo.lane_mask_ | hi.lane_mask_);
    lo.count_buffer_program();
    hi.count_buffer_program();
    return true;
}

nor_chip::buffer_step nor_chip::buffer_write_one(nor_chip& chip, std::uint32_t unit,
                                                 std::uint16_t value) {
    if (unit >= chip.units_) {
        return buffer_step::none;
    }
    const auto code = static_cast<std::uint8_t>(value);
    switch (chip.step_) {
    case step::none:
        if (code != write_to_buffer || !chip.request_at_once_) {
            return buffer_step::none;
        }
        chip.request_at_once(unit);
        return buffer_step::request;
    case step::buffer_count:
        chip.take_count(value);
        chip.clear_buffer(chip.lane_mask_);
        return buffer_step::count;
    case step::buffer_data:
        chip.buffer_word(unit, value);
        return buffer_step::data;
    case step::buffer_confirm:
        // As write_step takes it: the operation may take its time.
        if (code == confirm_code && !chip.buffer_bad_ && !chip.sequence_fault(chip.buffer_block_)) {
            chip.start(operation::buffer_program, chip.buffer_block_);
        } else {
            chip.sequence_error();
        }
        return buffer_step::confirm;
    default:
        return buffer_step::none;
    }
}

nor_chip::buffer_step nor_chip::buffer_write_both(nor_chip& lo, nor_chip& hi, std::uint32_t unit,
                                                  std::uint16_t low, std::uint16_t high) {
    if (lo.step_ != hi.step_ || unit >= lo.units_ || lo.units_ != hi.units_) {
        return buffer_step::none;
    }
    // The request and the confirm: the same code to both chips; each chip
    // takes its own count and data.
    const auto code = static_cast<std::uint8_t>(low);
    const bool same_code = static_cast<std::uint8_t>(high) == code;
    switch (lo.step_) {
    case step::none:
        if (!same_code || code != write_to_buffer || !lo.request_at_once_ || !hi.request_at_once_) {
            return buffer_step::none;
        }
        lo.request_at_once(unit);
        hi.request_at_once(unit);
        return buffer_step::request;
    case step::buffer_count:
        if (!rows_alike(lo, hi)) {
            return buffer_step::none;
        }
        lo.take_count(low);
        hi.take_count(high);
        lo.clear_buffer(lo.lane_mask_ | hi.lane_mask_);
        return buffer_step::count;
    case step::buffer_data:
        lo.buffer_word(unit, low);
        hi.buffer_word(unit, high);
        return buffer_step::data;
    case step::buffer_confirm:
        if (!same_code || code != confirm_code || !confirm_both(lo, hi)) {
            return buffer_step::none;
        }
        return buffer_step::confirm;
    default:
        return buffer_step::none;
    }
}

} // namespace sim
