#include "sim/clock.h"

namespace sim {

clock_state board_clock;

void clock_power_on(const clock_rates& rates) {
    board_clock = clock_state{rates, 0};
}

const clock_rates& clock_rates_in_use() {
    return board_clock.rates;
}

void clock_advance_ns(std::uint64_t ns) {
    board_clock.now_ns += ns;
}

void clock_spin_units(std::uint32_t units) {
    board_clock.now_ns += std::uint64_t{units} * board_clock.rates.spin_unit_ns;
}

} // namespace sim
