// The board's clock in the NOR model: every access to the flash takes a bus
// cycle, and a chip stays busy until its operation's time has passed.
#include "sim/bus_router.h"
#include "sim/clock.h"
#include "tests/sim/rig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using simtest::kb;
using simtest::rig;

constexpr std::uint32_t ready = 0x0080;
constexpr std::uint32_t pair_ready = 0x00800080;

// The bank answers ready on every chip.
bool all_ready(int chips, std::uint32_t status) {
    return chips == 2 ? (status & pair_ready) == pair_ready : (status & ready) != 0;
}

// A clock whose bus accesses take no time, so that a test sets the time alone.
class ChipTime : public ::testing::Test {
  protected:
    void SetUp() override { sim::clock_power_on({250, 0}); }
    void TearDown() override { sim::clock_power_on(); }
};

// One operation: how it starts, its time in the chip's configuration, and
// what shows it done.
struct operation_case {
    const char* name;
    bool boot_part; // the P30-like chip with parameter blocks, else the J3-like one
    std::uint64_t sim::op_times::*time;
    std::uint32_t at; // flash address of one chip (doubled on a pair)
    std::function<void(rig&, std::uint32_t)> start;
    std::function<bool(rig&, std::uint32_t)> done;
};

bool erased(rig& r, std::uint32_t at) {
    return r.stored(0, at) == 0xFFFF;
}
bool programmed(rig& r, std::uint32_t at) {
    return r.stored(0, at) == 0x1234;
}
bool lock_bit(rig& r, std::uint32_t at) {
    return r.bank().lock_bits()[r.bank().lock_index(0, at)] != 0;
}

const operation_case operation_cases[] = {
    {"J3 main block erase", false, &sim::op_times::erase, 0x20000,
     [](rig& r, std::uint32_t a) { r.erase(a); }, erased},
    {"P30 main block erase", true, &sim::op_times::erase, 0x20000,
     [](rig& r, std::uint32_t a) { r.erase(a); }, erased},
    {"P30 parameter block erase", true, &sim::op_times::parameter_erase, 0x8000,
     [](rig& r, std::uint32_t a) { r.erase(a); }, erased},
    {"J3 buffer program", false, &sim::op_times::buffer_program, 0x20000,
     [](rig& r, std::uint32_t a) { r.buffer(a, a, {0x12341234}); }, programmed},
    {"P30 buffer program", true, &sim::op_times::buffer_program, 0x20000,
     [](rig& r, std::uint32_t a) { r.buffer(a, a, {0x12341234}); }, programmed},
    {"J3 word program", false, &sim::op_times::word_program, 0x20000,
     [](rig& r, std::uint32_t a) { r.program(a, 0x12341234); }, programmed},
    {"P30 word program", true, &sim::op_times::word_program, 0x8000,
     [](rig& r, std::uint32_t a) { r.program(a, 0x12341234); }, programmed},
    {"J3 lock clear", false, &sim::op_times::lock_clear, 0x20000,
     [](rig& r, std::uint32_t a) { r.unlock(a); },
     [](rig& r, std::uint32_t a) { return !lock_bit(r, a); }},
    {"P30 lock clear", true, &sim::op_times::lock_clear, 0x20000,
     [](rig& r, std::uint32_t a) { r.unlock(a); },
     [](rig& r, std::uint32_t a) { return !lock_bit(r, a); }},
    {"J3 lock set", false, &sim::op_times::lock_set, 0x20000,
     [](rig& r, std::uint32_t a) { r.lock(a); }, lock_bit},
    {"P30 lock set", true, &sim::op_times::lock_set, 0x20000,
     [](rig& r, std::uint32_t a) { r.lock(a); }, lock_bit},
};

// Busy, with its work not yet done, until the operation's time has passed on
// the clock; ready with the work done from then on. Every other operation
// takes a different time, so that the chip must time this one by its own.
TEST_F(ChipTime, EachOperationIsBusyUntilItsTimeHasPassed) {
    constexpr std::uint64_t time_ns = 3'000'000;
    for (const operation_case& c : operation_cases) {
        for (const int chips : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (chips == 2 ? " on a pair" : ""));
            sim::chip_config chip = c.boot_part ? simtest::boot_chip() : simtest::uniform_chip();
            chip.times = {1, 2, 3, 4, 5, 6, 0}; // each other operation nearly at once
            chip.times.*c.time = time_ns;
            rig r(chips, chip, chip);
            const std::uint32_t scale = static_cast<std::uint32_t>(chips);
            const std::uint32_t at = c.at * scale;
            // Unlocked blocks to work in, holding data; only the lock clear
            // starts from a locked one.
            r.bank().set_lock_bits(std::vector<std::uint8_t>(
                std::size_t{2} * r.bank().block_count(0), c.time == &sim::op_times::lock_clear));
            for (int k = 0; k < chips; ++k) {
                r.store(k, c.at,
                        c.time == &sim::op_times::erase || c.time == &sim::op_times::parameter_erase
                            ? 0x5555
                            : 0xFFFF);
            }
            sim::clock_power_on({250, 0});
            c.start(r, at);
            r.command(at, 0x70);
            EXPECT_FALSE(all_ready(chips, r.read(at)));
            sim::clock_advance_ns(time_ns - 1);
            EXPECT_FALSE(all_ready(chips, r.read(at)));
            EXPECT_FALSE(c.done(r, c.at));
            sim::clock_advance_ns(1);
            EXPECT_TRUE(all_ready(chips, r.read(at)));
            EXPECT_TRUE(c.done(r, c.at));
            EXPECT_EQ(r.read(at) & 0x00300030, 0u); // no error
        }
    }
}

// A chip whose time has passed takes the next command without a status read
// first: the operation ended by itself.
TEST_F(ChipTime, AnOperationEndsWithoutAStatusRead) {
    sim::chip_config chip = simtest::uniform_chip();
    chip.times.erase = 1000;
    rig r(chip);
    r.store(0, 0, 0x5555);
    r.erase(0);
    r.command(0, 0xFF);               // ignored: the chip is busy
    EXPECT_EQ(r.read(0) & ready, 0u); // still the status, busy
    sim::clock_advance_ns(1000);
    r.command(0, 0xFF);
    EXPECT_EQ(r.read(0), 0xFFFFu);
}

// busy_polls stays what it was: status reads the chip stays busy; with a time
// as well, the chip is ready only when both have run out.
TEST_F(ChipTime, BusyPollsComeOnTopOfTheTime) {
    struct row {
        std::uint32_t busy_polls;
        std::uint64_t time_ns;
        std::uint64_t step_ns; // advanced before each status read
        int busy_reads;        // reads that show busy
    };
    const row rows[] = {
        {3, 0, 0, 3},          // the count alone, as before
        {3, 10'000, 1'000, 9}, // the time outlasts the count (ready at the 10th read)
        {5, 2'000, 1'000, 5},  // the count outlasts the time
        {0, 4'000, 1'000, 3},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.busy_polls) + " polls, " + std::to_string(c.time_ns) + " ns");
        sim::chip_config chip = simtest::uniform_chip();
        chip.busy_polls = c.busy_polls;
        chip.times.erase = c.time_ns;
        rig r(chip);
        sim::clock_power_on({250, 0});
        r.erase(0);
        r.command(0, 0x70);
        int busy = 0;
        for (int read = 0; read < 100; ++read) {
            sim::clock_advance_ns(c.step_ns);
            if ((r.read(0) & ready) != 0) {
                break;
            }
            ++busy;
        }
        EXPECT_EQ(busy, c.busy_reads);
    }
}

// A buffer request with a time shows the buffer unavailable until then; the
// driver's repeated request waits on, and the buffer then programs.
TEST_F(ChipTime, TheBufferIsAvailableWhenItsRequestTimeHasPassed) {
    for (const int chips : {1, 2}) {
        SCOPED_TRACE(chips);
        sim::chip_config chip = simtest::uniform_chip();
        chip.times.buffer_request = 5'000;
        rig r(chips, chip, chip);
        r.bank().set_lock_bits(std::vector<std::uint8_t>(8, 0));
        sim::clock_power_on({250, 0});
        r.command(0, 0xE8);
        EXPECT_FALSE(all_ready(chips, r.read(0)));
        sim::clock_advance_ns(4'999);
        r.command(0, 0xE8);
        EXPECT_FALSE(all_ready(chips, r.read(0)));
        sim::clock_advance_ns(1);
        r.command(0, 0xE8); // a request again after the time: still a request
        ASSERT_TRUE(all_ready(chips, r.read(0)));
        r.write(0, 0); // count: one unit
        r.write(0, 0x12341234);
        r.command(0, 0xD0);
        EXPECT_TRUE(all_ready(chips, r.read(0)));
        r.command(0, 0xFF);
        EXPECT_EQ(r.stored(0, 0), 0x1234);
        EXPECT_EQ(r.stored(chips - 1, 0), 0x1234);
    }
}

// Every access that reaches the flash model takes one bus cycle, through the
// fast window and on the routed path alike; reads in read-array mode are
// plain loads of memory and take none.
TEST(BoardClock, EveryAccessToTheModelTakesABusCycle) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast window" : "routed path");
        sim::bus_set_fast_path(fast);
        for (const int chips : {1, 2}) {
            sim::chip_config chip = simtest::uniform_chip();
            rig r(chips, chip, chip);
            (void)r.read(0); // the first routed access offers the fast window
            sim::clock_power_on({250, 120});
            r.command(0, 0x70);                // 1 write
            (void)r.read(0);                   // 1 status read
            (void)r.read(4);                   // and another
            r.command(0, 0xFF);                // 1 write
            r.buffer(0, 0, {0xAAAA5555, 0x1}); // request, count, 2 data, confirm: 5
            (void)r.read(0);                   // the status after it
            r.command(0, 0xFF);                // 1 write
            (void)r.read(0x100);               // a plain load in read-array mode
            EXPECT_EQ(sim::clock_now_ns(), 11u * 120);
            sim::clock_spin_units(1000);
            EXPECT_EQ(sim::clock_now_ns(), 11u * 120 + 1000u * 250);
        }
        sim::bus_set_fast_path(true);
    }
    sim::clock_power_on();
}

} // namespace
