// Kernels of the host build, each beside the yardstick it is judged by:
// - the checksum loop of the check and the dump against memchr over the same
//   256 KB buffer (the io_buffer the check reads through); memchr reads every
//   byte once with the widest vector code of the machine, as the loop should;
// - the cost of one bus access: a plain access outside every device region,
//   a read of flash in read-array mode, and the accesses of a write-buffer
//   program on the interleaved pair;
// - the pair driver programming one 256 KB block through its write buffers,
//   and the 16-bit chip's driver programming as many bytes (two blocks).
// bench/run prints the ratios; the counter "per_access" is the time of one bus
// access.
#include "flashdrv/bus.h"
#include "flashdrv/chip.h"
#include "image/header.h"
#include "platform/console.h"
#include "sim/bus_router.h"
#include "sim/flash_bank.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t buffer_bytes = 0x40000;  // the io_buffer
constexpr std::uint32_t pair_size = 0x2000000; // two 16 MB chips (device 0x0018)
constexpr std::uint32_t block_bytes = 0x40000; // one block of the pair
// The same 16-bit value for both chips of the pair.
constexpr std::uint32_t both(std::uint16_t value) {
    return std::uint32_t{value} << 16 | value;
}

// Bytes of every value except 0xFF, so memchr for 0xFF runs the whole buffer.
std::vector<std::uint8_t> test_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x12345678;
    for (std::uint8_t& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>((x >> 16) % 0xFF);
    }
    return bytes;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void per_access(benchmark::State& state, std::uint64_t accesses) {
    state.counters["per_access"] = benchmark::Counter(
        static_cast<double>(accesses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_checksum(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = test_bytes(buffer_bytes);
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum = byte_sum(sum, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(sum);
    }
    set_bytes(state, buffer_bytes);
}
BENCHMARK(BM_checksum);

void BM_memchr(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = test_bytes(buffer_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(bytes.data(), 0xFF, bytes.size()));
        benchmark::ClobberMemory();
    }
    set_bytes(state, buffer_bytes);
}
BENCHMARK(BM_memchr);

// An interleaved pair of 0x0018 chips over memory of the process, bound as a
// device region the way a flash window is: aligned like a reservation of the
// board, since the driver finds block starts by rounding addresses down.
// With chips 1: the single 16 MB chip of a 16-bit board, bound the same way.
class bound_pair {
  public:
    explicit bound_pair(int chips = 2)
        : storage_(static_cast<std::uint8_t*>(std::aligned_alloc(block_bytes, pair_size))) {
        std::memset(storage_.get(), 0xFF, pair_size);
        sim::chip_config config;
        config.device_code = 0x0018;
        bank_ = std::make_unique<sim::flash_bank>(storage_.get(), chips, config, config);
        bank_->power_on();
        sim::bus_bind_region(storage_.get(), bank_->flash_size(), bank_.get(), 0);
    }
    ~bound_pair() { sim::bus_unbind_all(); }
    bound_pair(const bound_pair&) = delete;
    bound_pair& operator=(const bound_pair&) = delete;

    flash_ptr base() const { return storage_.get(); }
    sim::flash_bank& bank() { return *bank_; }

  private:
    struct release {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, release> storage_;
    std::unique_ptr<sim::flash_bank> bank_;
};

// A store outside every region: the router's miss path.
void BM_bus_plain_write32(benchmark::State& state) {
    bound_pair pair;
    alignas(4) static std::uint8_t ram[4096];
    std::uint32_t i = 0;
    for (auto _ : state) {
        bus_write32(ram + (i & 0xFFC), i);
        i += 4;
    }
    per_access(state, state.iterations());
}
BENCHMARK(BM_bus_plain_write32);

// A load of flash in read-array mode: a plain load after the lookup.
void BM_bus_array_read32(benchmark::State& state) {
    bound_pair pair;
    std::uint32_t i = 0;
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum += bus_read32(pair.base() + (i & 0xFFFFC));
        i += 4;
    }
    benchmark::DoNotOptimize(sum);
    per_access(state, state.iterations());
}
BENCHMARK(BM_bus_array_read32);

// One write-buffer program of both chips as the pair driver issues it: the
// request and its status read, the count, 16 data stores, the confirm and the
// status read that finds it done. Programming the same units again keeps the
// bytes (the AND of equal values), so no erase is needed between rounds.
void BM_model_buffer_program(benchmark::State& state) {
    bound_pair pair;
    const auto units = static_cast<std::uint32_t>(state.range(0)); // 16: the 32-byte buffer
    const std::uint64_t accesses = 5 + units;
    std::uint32_t offset = 0;
    for (auto _ : state) {
        flash_ptr at = pair.base() + offset;
        bus_write32(at, both(flash_cmd::write_to_buffer));
        benchmark::DoNotOptimize(bus_read32(at));
        bus_write32(at, both(static_cast<std::uint16_t>(units - 1)));
        for (std::size_t i = 0; i < units; ++i) {
            bus_write32(at + 4 * i, 0x5A5AA5A5);
        }
        bus_write32(at, both(flash_cmd::confirm));
        benchmark::DoNotOptimize(bus_read32(at));
        offset = (offset + 4 * units) % block_bytes;
    }
    bus_write32(pair.base(), both(flash_cmd::read_array));
    per_access(state, state.iterations() * accesses);
    if (pair.bank().counters().buffer_programs !=
        2 * static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the model refused a buffer program");
    }
}
BENCHMARK(BM_model_buffer_program)->Arg(1)->Arg(16);

// The pair driver programming one block through the write buffers, the inner
// step of the update.
void BM_driver_write_block(benchmark::State& state) {
    bound_pair pair;
    const std::vector<std::uint8_t> bytes = test_bytes(block_bytes);
    verbosity = 0;
    flash32_power_on();
    chip_desc* chip = attach_flash32(pair.base());
    std::uint32_t block = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            chip->ops.write_buffer(bytes.data(), pair.base() + block, block_bytes));
        block = (block + block_bytes) % pair_size;
    }
    if (std::memcmp(pair.base(), bytes.data(), block_bytes) != 0) {
        state.SkipWithError("the block does not read back");
    }
    set_bytes(state, block_bytes);
}
BENCHMARK(BM_driver_write_block);

// The 16-bit chip's driver programming the same 256 KB (two of its blocks):
// twice the bus accesses of the pair for the same bytes.
void BM_driver16_write_block(benchmark::State& state) {
    bound_pair chip16(1);
    const std::vector<std::uint8_t> bytes = test_bytes(block_bytes);
    verbosity = 0;
    flash16_power_on();
    chip_desc* chip = attach_flash16(chip16.base());
    const std::uint32_t size = chip16.bank().flash_size();
    std::uint32_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            chip->ops.write_buffer(bytes.data(), chip16.base() + at, block_bytes));
        at = (at + block_bytes) % size;
    }
    if (std::memcmp(chip16.base(), bytes.data(), block_bytes) != 0) {
        state.SkipWithError("the blocks do not read back");
    }
    set_bytes(state, block_bytes);
}
BENCHMARK(BM_driver16_write_block);

} // namespace

BENCHMARK_MAIN();
