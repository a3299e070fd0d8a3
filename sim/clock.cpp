#include "sim/clock.h"

namespace sim {
namespace {

struct clock_state {
    clock_rates rates;
    std::uint64_t now_ns = 0;
};

clock_state state;

} // namespace

void clock_power_on(const clock_rates& rates) {
    state = clock_state{rates, 0};
}

const clock_rates& clock_rates_in_use() {
    return state.rates;
}

std::uint64_t clock_now_ns() {
    return state.now_ns;
}

void clock_advance_ns(std::uint64_t ns) {
    state.now_ns += ns;
}

void clock_spin_units(std::uint32_t units) {
    state.now_ns += std::uint64_t{units} * state.rates.spin_unit_ns;
}

} // namespace sim
