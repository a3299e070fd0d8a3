#include "sim/reset_controller.h"

namespace sim {

std::uint32_t reset_controller::bus_read(std::uint32_t offset, int width) {
    const std::uint32_t word = words_[index(offset)];
    if (width == 16) {
        return (offset & 2) != 0 ? word >> 16 : word & 0xFFFF;
    }
    return word;
}

void reset_controller::bus_write(std::uint32_t offset, int width, std::uint32_t value) {
    std::uint32_t& word = words_[index(offset)];
    if (width == 16) {
        const std::uint32_t shift = (offset & 2) != 0 ? 16 : 0;
        word = (word & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
    } else {
        word = value;
    }
    if (index(offset) == reset_register_offset / 4) {
        reset_written_ = true;
    }
}

std::optional<std::uint32_t> reset_controller::reset_register() const {
    if (!reset_written_) {
        return std::nullopt;
    }
    return words_[reset_register_offset / 4];
}

void reset_controller::power_on() {
    words_.fill(0);
    reset_written_ = false;
}

reset_controller& board_reset_controller() {
    static reset_controller controller;
    return controller;
}

std::optional<std::uint32_t> reset_register_written() {
    return board_reset_controller().reset_register();
}

} // namespace sim
