// One chip on a 16-bit bus, or an interleaved pair on a 32-bit bus.
#include "sim/flash_bank.h"

#include "sim/clock.h"
#include "sim/nor_chip.h"
#include "sim/parts.h"
#include "sim/power_cut.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

void set_geometry(const flash_part& p, chip_config& config) {
    config.chip_size = p.chip_size;
    config.block_size = p.block_size;
    config.boot_blocks = p.boot_blocks;
    config.boot_block_size = p.boot_block_size;
    config.boot_at_top = p.boot_at_top;
}

void check_geometry(const chip_config& c) {
    const bool boot_ok = c.boot_blocks == 0 || c.boot_block_size != 0;
    const std::uint64_t boot_area = std::uint64_t{c.boot_blocks} * c.boot_block_size;
    const bool ok = c.chip_size != 0 && c.chip_size % 2 == 0 && c.block_size != 0 &&
                    c.block_size % 2 == 0 && c.boot_block_size % 2 == 0 && boot_ok &&
                    boot_area < c.chip_size && (c.chip_size - boot_area) % c.block_size == 0;
    if (!ok) {
        throw std::invalid_argument("flash chip geometry does not fit together");
    }
}

// A configuration with its geometry filled in.
chip_config complete_config(const chip_config& given) {
    chip_config config = given;
    if (config.chip_size == 0) {
        const flash_part* p = find_part(config.device_code);
        if (p == nullptr) {
            throw std::invalid_argument("no geometry for the flash device code");
        }
        set_geometry(*p, config);
    }
    check_geometry(config);
    return config;
}

} // namespace

bool chip_defaults(std::uint16_t device_code, chip_config& config) {
    const flash_part* p = find_part(device_code);
    if (p == nullptr) {
        return false;
    }
    set_geometry(*p, config);
    config.buffer_code = p->buffer_code;
    config.locks = p->locks;
    return true;
}

struct flash_bank::impl {
    int chips = 1;
    std::uint32_t size = 0;
    std::unique_ptr<nor_chip> chip[2];
    storage_pages pages; // the chips' mapping given back behind their erases
    // The write buffers of the chips, as rows of storage (each chip its own
    // two bytes of a row), in 16-bit halves: a store of buffer data then
    // cannot alias the bank's own fields, which stay in registers through
    // the drivers' data loops (a byte store would make every one a reload).
    std::array<std::uint16_t, std::size_t{nor_chip::max_buffer_units} * 2> buffer_rows{};
    // The intake of buffer data that every chip shares, and the bus width of
    // its data writes (0: none).
    nor_chip::buffer_intake data;
    int data_width = 0;
    // data.left when the intake was taken over: the data writes since then
    // take their bus cycles when the bank gives the count back.
    std::uint32_t data_announced = 0;
    std::vector<bus_access>* trace = nullptr;
    access_digest* digest = nullptr;
    bool observed = false; // a trace or a digest is set
    // A plain load answers as the bank would: every chip in read-array mode
    // and no trace. Only a write outside a buffer's data, power-on and a new
    // trace change it (a read never brings a chip back to read-array mode);
    // the fast window of the bus reads it before every load.
    bool plain = true;
    // The power cut: after which access (0: none), the accesses so far, the seed.
    std::uint64_t cut_after = 0;
    std::uint64_t accesses = 0;
    std::uint32_t cut_seed = 0;

    // An access while a cut is armed, counted; after the last one the power
    // fails (does not return).
    [[gnu::noinline]] std::uint32_t counted_access(std::uint32_t offset, int width, bool write,
                                                   std::uint32_t value) {
        clock_bus_access();
        std::uint32_t answer = 0;
        if (write) {
            write_access(offset, width, value, false);
        } else {
            answer = read_access(offset, width);
        }
        if (++accesses == cut_after) {
            cut_power();
        }
        return answer;
    }
    std::uint32_t read_access(std::uint32_t offset, int width) {
        if (offset >= size) {
            offset %= size;
        }
        const std::uint32_t value = read(offset, width);
        if (observed) {
            record(offset, width, false, value);
        }
        return value;
    }
    [[noreturn]] void cut_power() {
        give_back_count();
        std::vector<torn_operation> torn;
        for (int k = 0; k < chips; ++k) {
            chip[k]->cut_power(cut_seed, torn);
            chip[k]->power_on();
        }
        update_figures();
        end_at_power_cut(accesses, torn);
    }

    // Out of line: the access path stays small while nothing observes it.
    [[gnu::noinline]] void record(std::uint32_t offset, int width, bool write,
                                  std::uint32_t value) {
        const bus_access access{offset, static_cast<std::uint8_t>(width), write, value};
        if (trace != nullptr) {
            trace->push_back(access);
        }
        if (digest != nullptr) {
            digest->add(access);
        }
    }

    nor_chip* at(int k) const {
        if (k < 0 || k >= chips) {
            throw std::out_of_range("no such flash chip");
        }
        return chip[k].get();
    }

    std::uint32_t read(std::uint32_t offset, int width) {
        if (chips == 1) {
            const std::uint32_t unit = offset / 2;
            if (width == 16) {
                return chip[0]->read(unit);
            }
            const std::uint32_t low = chip[0]->read(unit);
            return low | std::uint32_t{chip[0]->read(unit + 1)} << 16;
        }
        const std::uint32_t unit = offset / 4;
        if (width == 16) {
            return chip[(offset >> 1) & 1]->read(unit);
        }
        const std::uint32_t low = chip[0]->read(unit);
        return low | std::uint32_t{chip[1]->read(unit)} << 16;
    }

    // The data writes of a buffered program, most of all writes: while every
    // chip takes buffer data with the same intake (data_width set), a data
    // write of the bus width in it is one store into the buffer rows, counted
    // by the bank for the chips (give_back_count). The same as write_access,
    // recorded, whose write would take the same way in each chip. A unit in
    // the intake lies in the flash, so the offset needs no check of its own.
    std::uint8_t* buffer_row_bytes() {
        // The chips see the rows as bytes, as they see the storage.
        return reinterpret_cast<std::uint8_t*>(buffer_rows.data());
    }

    bool buffer_data(std::uint32_t offset, int width, std::uint32_t value) {
        if (width != data_width) {
            return false;
        }
        const std::uint32_t shift = width == 32 ? 2 : 1;
        const std::uint32_t unit = offset >> shift;
        if (unit - data.lo >= data.span) {
            return false;
        }
        // A row holds the low chip's unit, then the high chip's, as the value
        // carries them on the bus.
        const std::size_t half = std::size_t{unit - data.region} << (shift - 1);
        buffer_rows[half] = static_cast<std::uint16_t>(value);
        if (width == 32) {
            buffer_rows[half + 1] = static_cast<std::uint16_t>(value >> 16);
        }
        if (--data.left == 0) {
            end_data();
        }
        if (observed) {
            record(offset, width, true, value);
        }
        return true;
    }

    // While data_width is set the bank counts the data writes for the chips
    // (data.left); before anything else reaches a chip they take the count.
    void give_back_count() {
        if (data_width != 0) {
            end_data();
        }
    }
    [[gnu::noinline]] void end_data() {
        clock_bus_accesses(data_announced - data.left);
        data_width = 0;
        chip[0]->take_buffer_count(data.left);
        if (chips == 2) {
            chip[1]->take_buffer_count(data.left);
        }
    }

    // Every other write: out of line, so that the fast path above saves no
    // registers.
    // shortcuts: the fast window's write, which may decode a pair's buffer
    // count and confirm once for both chips (nor_chip::write_both).
    [[gnu::noinline]] void write_access(std::uint32_t offset, int width, std::uint32_t value,
                                        bool shortcuts) {
        if (offset >= size) {
            offset %= size;
        }
        if (observed) {
            record(offset, width, true, value);
        }
        give_back_count();
        write(offset, width, value, shortcuts);
        update_figures();
    }

    // The fast window's write outside the data: a command that only chooses
    // the read mode or clears the status, of the bus width, to chips with no
    // sequence open and no buffer data under way, changes nothing but the
    // chips' modes and the plain flag, so it takes neither write_access nor
    // update_figures (the drivers send such commands around every program
    // and erase). Nor does a buffered program's request, count, first data
    // unit or confirm to chips in step, which changes only what its step
    // says. Every other write does.
    [[gnu::noinline]] void window_other_write(std::uint32_t offset, int width,
                                              std::uint32_t value) {
        if (data_width == 0 && (mode_write(width, value) || buffer_write(offset, width, value))) {
            if (observed) {
                record(offset >= size ? offset % size : offset, width, true, value);
            }
            return;
        }
        write_access(offset, width, value, true);
    }
    bool mode_write(int width, std::uint32_t value) {
        nor_chip& lo = *chip[0];
        const auto code = static_cast<std::uint8_t>(value);
        const nor_chip::mode_change change = nor_chip::mode_change_of(code);
        if (change == nor_chip::mode_change::other || !lo.idle()) {
            return false;
        }
        if (chips == 1) {
            if (width != 16) {
                return false;
            }
            lo.take_mode_change(change);
            plain = trace == nullptr && lo.array_mode();
            return true;
        }
        nor_chip& hi = *chip[1];
        if (width != 32 || !hi.idle() || static_cast<std::uint8_t>(value >> 16) != code) {
            return false;
        }
        lo.take_mode_change(change);
        hi.take_mode_change(change);
        plain = trace == nullptr && lo.array_mode() && hi.array_mode();
        return true;
    }

    // A write of the bus width in a buffered program of chips in step
    // (nor_chip::buffer_write_one and buffer_write_both), with no data
    // counted by the bank: taken, and the bank's figures moved as its step
    // changes them; false: not taken.
    bool buffer_write(std::uint32_t offset, int width, std::uint32_t value) {
        const auto low = static_cast<std::uint16_t>(value);
        nor_chip::buffer_step step = nor_chip::buffer_step::none;
        if (chips == 2) {
            if (width == 32) {
                step = nor_chip::buffer_write_both(*chip[0], *chip[1], offset / 4, low,
                                                   static_cast<std::uint16_t>(value >> 16));
            }
        } else if (width == 16) {
            step = nor_chip::buffer_write_one(*chip[0], offset / 2, low);
        }
        switch (step) {
        case nor_chip::buffer_step::none:
            return false;
        case nor_chip::buffer_step::request:
            plain = false; // the chips show their status
            return true;
        case nor_chip::buffer_step::data:
            take_shared_intake();
            return true;
        case nor_chip::buffer_step::count:
        case nor_chip::buffer_step::confirm:
            return true;
        }
        return true;
    }

    // Field by field, as the chip has just stored them: one 16-byte load of
    // four fresh 4-byte stores waits until they leave the store queue, a
    // stall in the first data write of every buffer program. The signal
    // fences emit nothing; they only keep the compiler from merging the four
    // copies into that one load.
    void take_intake(const nor_chip::buffer_intake& in) {
        data.lo = in.lo;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        data.span = in.span;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        data.left = in.left;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        data.region = in.region;
    }

    // What a write outside the data, power-on or a new trace may change.
    void update_figures() {
        plain = trace == nullptr && chip[0]->array_mode() && (chips == 1 || chip[1]->array_mode());
        data_width = 0;
        take_shared_intake();
    }
    // The intake every chip shares, if there is one, with data_width 0.
    void take_shared_intake() {
        const nor_chip::buffer_intake& in = chip[0]->intake();
        if (in.span != 0 && (chips == 1 || in == chip[1]->intake())) {
            take_intake(in);
            data_announced = in.left;
            data_width = chips == 2 ? 32 : 16;
        }
    }

    // A read of the bus width while every chip shows its status with no
    // operation running (a status poll): the answer, else false.
    bool status_read(int width, std::uint32_t& value) const {
        const nor_chip& lo = *chip[0];
        if (chips == 2 && width == 32) {
            const nor_chip& hi = *chip[1];
            if (!lo.shows_status() || !hi.shows_status()) {
                return false;
            }
            value = lo.status_answer() | std::uint32_t{hi.status_answer()} << 16;
            return true;
        }
        if (chips == 1 && width == 16 && lo.shows_status()) {
            value = lo.status_answer();
            return true;
        }
        return false;
    }

    void write(std::uint32_t offset, int width, std::uint32_t value, bool shortcuts) {
        const auto low = static_cast<std::uint16_t>(value);
        const auto high = static_cast<std::uint16_t>(value >> 16);
        if (chips == 1) {
            const std::uint32_t unit = offset / 2;
            chip[0]->write(unit, low);
            if (width == 32) {
                chip[0]->write(unit + 1, high);
            }
            return;
        }
        const std::uint32_t unit = offset / 4;
        if (width == 16) {
            chip[(offset >> 1) & 1]->write(unit, low);
            return;
        }
        nor_chip& lo = *chip[0];
        nor_chip& hi = *chip[1];
        if (lo.idle() && hi.idle() && (low & 0xFF) == (high & 0xFF)) {
            // The same command byte to two chips with no sequence open: one
            // decode for both where it only chooses a read mode or clears.
            const nor_chip::mode_change change =
                nor_chip::mode_change_of(static_cast<std::uint8_t>(low));
            if (change != nor_chip::mode_change::other) {
                lo.take_mode_change(change);
                hi.take_mode_change(change);
                return;
            }
        }
        if (!shortcuts || !nor_chip::write_both(lo, hi, unit, low, high)) {
            lo.write(unit, low);
            hi.write(unit, high);
        }
    }
};

flash_bank::flash_bank(std::uint8_t* storage, int chips, const chip_config& low,
                       const chip_config& high)
    : impl_(std::make_unique<impl>()) {
    if (chips != 1 && chips != 2) {
        throw std::invalid_argument("a flash bank has one or two chips");
    }
    impl_->chips = chips;
    // A single chip uses `low` only.
    chip_config configs[2] = {complete_config(low), chips == 2 ? complete_config(high) : low};
    if (chips == 2) {
        // The board wires the address lines of the smaller chip.
        const std::uint32_t size = std::min(configs[0].chip_size, configs[1].chip_size);
        for (chip_config& c : configs) {
            c.chip_size = size;
            check_geometry(c);
        }
    }
    const std::uint32_t stride = chips == 2 ? 4 : 2;
    for (int k = 0; k < chips; ++k) {
        impl_->chip[k] =
            std::make_unique<nor_chip>(storage, stride, k, impl_->buffer_row_bytes(), configs[k]);
    }
    impl_->size = configs[0].chip_size * static_cast<std::uint32_t>(chips);
    impl_->update_figures();
}

flash_bank::~flash_bank() {
    bus_drop_fast_window(this);
}

std::uint32_t flash_bank::flash_size() const {
    return impl_->size;
}
int flash_bank::bus_width() const {
    return impl_->chips == 2 ? 32 : 16;
}
int flash_bank::chips() const {
    return impl_->chips;
}

// Every access the processor makes to the flash takes a bus cycle of the
// board's clock, on the routed path and through the fast window alike.
std::uint32_t flash_bank::bus_read(std::uint32_t offset, int width) {
    if (impl_->cut_after != 0) {
        return impl_->counted_access(offset, width, false, 0);
    }
    clock_bus_access();
    return impl_->read_access(offset, width);
}

void flash_bank::bus_write(std::uint32_t offset, int width, std::uint32_t value) {
    if (impl_->cut_after != 0) {
        impl_->counted_access(offset, width, true, value);
        return;
    }
    clock_bus_access();
    impl_->write_access(offset, width, value, false);
}

std::uint32_t flash_bank::window_read(std::uint32_t offset, int width) {
    std::uint32_t value;
    if (impl_->cut_after != 0 || !impl_->status_read(width, value)) {
        return bus_read(offset, width);
    }
    clock_bus_access();
    if (impl_->observed) {
        impl_->record(offset % impl_->size, width, false, value);
    }
    return value;
}

// The data writes of a buffered program, most of all writes, take their bus
// cycles together when the data ends (the last unit, or any other write),
// so that each touches nothing but the buffer: the chips and the drivers
// read the clock only after the data.
void flash_bank::window_write(std::uint32_t offset, int width, std::uint32_t value) {
    if (impl_->cut_after != 0) {
        bus_write(offset, width, value);
        return;
    }
    if (!impl_->buffer_data(offset, width, value)) {
        clock_bus_access();
        impl_->window_other_write(offset, width, value);
    }
}

bool flash_bank::plain_reads() const {
    if (impl_->trace != nullptr) {
        return false;
    }
    return impl_->chip[0]->array_mode() && (impl_->chips == 1 || impl_->chip[1]->array_mode());
}

const bool* flash_bank::plain_flag() const {
    return &impl_->plain;
}

bool flash_bank::traced() const {
    return impl_->trace != nullptr;
}

void flash_bank::give_back_pages() {
    for (int k = 0; k < impl_->chips; ++k) {
        impl_->chip[k]->give_back_pages(&impl_->pages);
    }
}

void flash_bank::power_on() {
    for (int k = 0; k < impl_->chips; ++k) {
        impl_->chip[k]->power_on();
    }
    impl_->update_figures();
}

std::vector<std::uint8_t> flash_bank::lock_bits() const {
    std::vector<std::uint8_t> bits;
    for (int k = 0; k < impl_->chips; ++k) {
        const nor_chip* c = impl_->chip[k].get();
        for (std::uint32_t block = 0; block < c->block_count(); ++block) {
            bits.push_back(c->locked(block) ? 1 : 0);
        }
    }
    return bits;
}

void flash_bank::set_lock_bits(const std::vector<std::uint8_t>& bits) {
    std::size_t index = 0;
    for (int k = 0; k < impl_->chips; ++k) {
        nor_chip* c = impl_->chip[k].get();
        for (std::uint32_t block = 0; block < c->block_count(); ++block, ++index) {
            c->set_locked(block, index < bits.size() && bits[index] != 0);
        }
    }
}

std::uint32_t flash_bank::block_count(int chip) const {
    return impl_->at(chip)->block_count();
}

std::uint32_t flash_bank::lock_index(int chip, std::uint32_t chip_offset) const {
    std::uint32_t index = 0;
    for (int k = 0; k < chip; ++k) {
        index += impl_->at(k)->block_count();
    }
    const nor_chip& c = *impl_->at(chip);
    return index + c.block_of(chip_offset % c.config().chip_size);
}

void flash_bank::arm_power_cut(std::uint64_t after, std::uint32_t seed) {
    impl_->cut_after = after;
    impl_->accesses = 0;
    impl_->cut_seed = seed;
    impl_->give_back_count();
    impl_->update_figures();
}

std::uint64_t flash_bank::power_cut_accesses() const {
    return impl_->accesses;
}

void flash_bank::set_trace(std::vector<bus_access>* trace) {
    impl_->trace = trace;
    impl_->observed = trace != nullptr || impl_->digest != nullptr;
    impl_->give_back_count();
    impl_->update_figures();
    if (trace != nullptr) {
        // A traced bank takes the routed path.
        bus_drop_fast_window(this);
    }
}

void flash_bank::set_digest(access_digest* digest) {
    impl_->digest = digest;
    impl_->observed = impl_->trace != nullptr || digest != nullptr;
}

void access_digest::add(const bus_access& access) {
    // FNV-1a over the four fields, each a 64-bit word.
    constexpr std::uint64_t prime = 0x100000001B3;
    const std::uint64_t words[] = {access.offset, access.width, access.write ? 1u : 0u,
                                   access.value};
    for (const std::uint64_t word : words) {
        value = (value ^ word) * prime;
    }
    ++count;
}

op_counters flash_bank::counters() const {
    op_counters sum;
    for (int k = 0; k < impl_->chips; ++k) {
        const op_counters& n = impl_->chip[k]->counters();
        sum.block_erases += n.block_erases;
        sum.parameter_erases += n.parameter_erases;
        sum.buffer_programs += n.buffer_programs;
        sum.buffer_units += n.buffer_units;
        sum.word_programs += n.word_programs;
        sum.unlocks += n.unlocks;
        sum.lock_sets += n.lock_sets;
    }
    return sum;
}

op_counters flash_bank::chip_counters(int chip) const {
    return impl_->at(chip)->counters();
}

void flash_bank::reset_counters() {
    for (int k = 0; k < impl_->chips; ++k) {
        impl_->chip[k]->reset_counters();
    }
}

const chip_config& flash_bank::config(int chip) const {
    return impl_->at(chip)->config();
}

} // namespace sim
