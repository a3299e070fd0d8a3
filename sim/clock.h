// The simulated board's clock: the time that has passed on the board since
// power-on, in nanoseconds. Nothing on the host measures it; it moves when
// the utility waits (each spin_delay unit) and with the bus accesses, at the
// rates of the board's processor, so that what a part does after a second
// shows after a second of the board's time, however fast the host runs.
#pragma once

#include <cstdint>

namespace sim {

// What one spin_delay unit and one bus access take on the board. The
// countdown runs 25 steps a unit; on a 400 MHz XScale a step (a load, a
// decrement and a store of a volatile counter, and the branch) takes about
// four cycles, 10 ns, so a unit takes 250 ns. An uncached access to the flash
// over the memory controller takes about 120 ns.
struct clock_rates {
    std::uint32_t spin_unit_ns = 250;
    std::uint32_t bus_cycle_ns = 120;
};

// The clock's whole state. It lies here, not behind a call, because every
// access to the flash model moves it: the accessors add one bus cycle inline.
struct clock_state {
    clock_rates rates;
    std::uint64_t now_ns = 0;
};
extern clock_state board_clock;

// Time 0, at the given rates.
void clock_power_on(const clock_rates& rates = {});
[[nodiscard]] const clock_rates& clock_rates_in_use();
[[nodiscard]] inline std::uint64_t clock_now_ns() {
    return board_clock.now_ns;
}
void clock_advance_ns(std::uint64_t ns);
// The utility waited `units` spin_delay units.
void clock_spin_units(std::uint32_t units);
// One access of the processor to the flash, or `accesses` of them.
inline void clock_bus_access() {
    board_clock.now_ns += board_clock.rates.bus_cycle_ns;
}
inline void clock_bus_accesses(std::uint64_t accesses) {
    board_clock.now_ns += accesses * board_clock.rates.bus_cycle_ns;
}

} // namespace sim
