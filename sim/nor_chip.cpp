// The command state machine of one 16-bit NOR chip.
#include "sim/nor_chip.h"

#include "sim/clock.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

namespace code {
constexpr std::uint8_t read_array = 0xFF;
constexpr std::uint8_t read_identifier = 0x90;
constexpr std::uint8_t read_status = 0x70;
constexpr std::uint8_t cfi_query = 0x98;
constexpr std::uint8_t clear_status = 0x50;
constexpr std::uint8_t program = 0x40;
constexpr std::uint8_t program_alt = 0x10;
constexpr std::uint8_t erase_setup = 0x20;
constexpr std::uint8_t write_to_buffer = 0xE8;
constexpr std::uint8_t lock_setup = 0x60;
constexpr std::uint8_t confirm = 0xD0;
constexpr std::uint8_t lock_set = 0x01;
constexpr std::uint8_t read_config = 0x03;
} // namespace code

namespace sr {
constexpr std::uint8_t ready = 0x80;
constexpr std::uint8_t erase_error = 0x20;
constexpr std::uint8_t program_error = 0x10;
constexpr std::uint8_t vpp_low = 0x08;
constexpr std::uint8_t block_locked = 0x02;
constexpr std::uint8_t sequence_error = erase_error | program_error;
constexpr std::uint8_t errors = erase_error | program_error | vpp_low | block_locked;
} // namespace sr

// Identifier addresses within a block (in units).
constexpr std::uint32_t id_manufacturer = 0x00;
constexpr std::uint32_t id_device = 0x01;
constexpr std::uint32_t id_lock = 0x02;
constexpr std::uint32_t id_read_config = 0x05;
constexpr std::uint32_t id_buffer_code = 0x2A;

} // namespace

namespace {
// The bits of a 64-bit word of rows (stride bytes a row) that hold the unit
// at byte lane_bytes of each row, whatever the host's byte order.
std::uint64_t lane_mask_of(std::uint32_t stride, std::uint32_t lane_bytes) {
    std::uint8_t bytes[sizeof(std::uint64_t)] = {};
    for (std::uint32_t row = 0; row < sizeof bytes; row += stride) {
        bytes[row + lane_bytes] = 0xFF;
        bytes[row + lane_bytes + 1] = 0xFF;
    }
    std::uint64_t mask;
    std::memcpy(&mask, bytes, sizeof mask);
    return mask;
}
} // namespace

nor_chip::nor_chip(std::uint8_t* rows, std::uint32_t stride, int lane, std::uint8_t* buffer_rows,
                   const chip_config& config)
    : rows_(rows), storage_(rows + std::ptrdiff_t{2} * lane), stride_(stride),
      stride_shift_(stride == 4 ? 2 : 1), lane_bytes_(2 * static_cast<std::uint32_t>(lane)),
      lane_mask_(lane_mask_of(stride, lane_bytes_)), config_(config), units_(config.chip_size / 2),
      buffer_rows_(buffer_rows), buffer_lane_(buffer_rows + lane_bytes_) {
    const std::uint32_t bytes = 1u << std::clamp<std::uint32_t>(config_.buffer_code, 1, 10);
    buffer_units_ = bytes / 2;
    timed_ = config_.times != op_times{};
    request_at_once_ =
        config_.buffer_code != 0 && !config_.never_ready && config_.times.buffer_request == 0;
    at_once_ = !config_.never_ready && config_.busy_polls == 0 && !timed_ &&
               config_.sequence_errors.empty() && config_.stuck_bits.empty();
    programs_unfaulted_ = !config_.vpp_low && config_.vpp_low_blocks.empty() &&
                          config_.locked_down.empty() && config_.program_fails.empty();
    const std::uint32_t boot_area = config_.boot_blocks * config_.boot_block_size;
    locked_.assign(config_.boot_blocks + (config_.chip_size - boot_area) / config_.block_size, 0);
    power_on();
}

void nor_chip::power_on() {
    mode_ = read_mode::array;
    step_ = step::none;
    status_ = 0;
    busy_left_ = 0;
    ready_at_ = 0;
    stuck_ = false;
    read_config_ = 0;
    intake_ = {};
    if (config_.locks == lock_model::power_on_locked) {
        std::fill(locked_.begin(), locked_.end(), std::uint8_t{1});
    } else if (config_.locks == lock_model::none) {
        std::fill(locked_.begin(), locked_.end(), std::uint8_t{0});
    }
}

// Geometry.

std::uint32_t nor_chip::block_of(std::uint32_t byte_offset) const {
    const std::uint32_t boot_area = config_.boot_blocks * config_.boot_block_size;
    if (!config_.boot_at_top) {
        if (byte_offset < boot_area) {
            return byte_offset / config_.boot_block_size;
        }
        return config_.boot_blocks + (byte_offset - boot_area) / config_.block_size;
    }
    const std::uint32_t main_area = config_.chip_size - boot_area;
    if (byte_offset < main_area) {
        return byte_offset / config_.block_size;
    }
    return main_area / config_.block_size + (byte_offset - main_area) / config_.boot_block_size;
}

std::uint32_t nor_chip::block_start(std::uint32_t block) const {
    const std::uint32_t boot_area = config_.boot_blocks * config_.boot_block_size;
    if (!config_.boot_at_top) {
        if (block < config_.boot_blocks) {
            return block * config_.boot_block_size;
        }
        return boot_area + (block - config_.boot_blocks) * config_.block_size;
    }
    const std::uint32_t main_blocks = (config_.chip_size - boot_area) / config_.block_size;
    if (block < main_blocks) {
        return block * config_.block_size;
    }
    return main_blocks * config_.block_size + (block - main_blocks) * config_.boot_block_size;
}

bool nor_chip::parameter_block(std::uint32_t block) const {
    const std::uint32_t boot_area = config_.boot_blocks * config_.boot_block_size;
    const std::uint32_t main_blocks = (config_.chip_size - boot_area) / config_.block_size;
    return config_.boot_at_top ? block >= main_blocks : block < config_.boot_blocks;
}

std::uint32_t nor_chip::block_bytes(std::uint32_t block) const {
    return parameter_block(block) ? config_.boot_block_size : config_.block_size;
}

// A parameter block erases in a fraction of a main block's time: the
// estimate counts the two apart.
void nor_chip::count_erase(std::uint32_t block) {
    ++counters_.block_erases;
    if (parameter_block(block)) {
        ++counters_.parameter_erases;
    }
}

void nor_chip::set_locked(std::uint32_t block, bool locked) {
    if (config_.locks != lock_model::none && block < locked_.size()) {
        locked_[block] = locked ? 1 : 0;
    }
}

// Reads.

std::uint16_t nor_chip::read_unit(std::uint32_t unit) {
    if (unit >= units_) {
        unit %= units_;
    }
    if (step_ == step::busy) {
        return read_status_register();
    }
    switch (mode_) {
    case read_mode::array: {
        std::uint16_t value;
        std::memcpy(&value, storage_ + std::size_t{unit} * stride_, sizeof value);
        return value;
    }
    case read_mode::identifier:
        return read_identifier(unit);
    case read_mode::cfi:
        return read_cfi(unit);
    case read_mode::status:
        break;
    }
    return read_status_register();
}

// A busy chip answers without the ready bit while its count of busy reads
// runs (the read that ends the count still shows busy) and until its time
// has passed on the board's clock; the first read after both shows it done.
std::uint16_t nor_chip::read_status_register() {
    if (step_ == step::buffer_wait) {
        return wait_for_buffer();
    }
    if (step_ != step::busy) {
        return static_cast<std::uint16_t>(status_ | sr::ready);
    }
    const std::uint16_t busy = status_;
    if (stuck_) {
        return busy;
    }
    if (busy_left_ != 0) {
        if (--busy_left_ == 0 && time_passed()) {
            complete();
        }
        return busy;
    }
    if (!time_passed()) {
        return busy;
    }
    complete();
    return static_cast<std::uint16_t>(status_ | sr::ready);
}

bool nor_chip::time_passed() const {
    return clock_now_ns() >= ready_at_;
}

// After a buffer request with a time: the status shows the buffer available
// once the time has passed, and the chip then takes the count.
std::uint16_t nor_chip::wait_for_buffer() {
    if (!time_passed()) {
        return status_;
    }
    step_ = step::buffer_count;
    return static_cast<std::uint16_t>(status_ | sr::ready);
}

std::uint16_t nor_chip::read_identifier(std::uint32_t unit) const {
    const std::uint32_t block = block_of(unit * 2);
    switch (unit - block_start(block) / 2) {
    case id_manufacturer:
        return config_.manufacturer_code;
    case id_device:
        return config_.device_code;
    case id_lock:
        // A locked-down block also shows its lock-down bit (bit 1).
        return in_list(config_.locked_down, block) ? std::uint16_t{0x0003} : locked_[block];
    case id_read_config:
        return read_config_;
    case id_buffer_code:
        return config_.buffer_code;
    default:
        return 0;
    }
}

// A minimal common flash interface table: the "QRY" string, the command set,
// voltages and typical times of the class, size, interface, buffer size and
// the erase block regions in address order.
std::uint16_t nor_chip::read_cfi(std::uint32_t unit) const {
    const bool strata = config_.locks == lock_model::persistent;
    const std::uint32_t boot_area = config_.boot_blocks * config_.boot_block_size;
    const std::uint32_t main_blocks = (config_.chip_size - boot_area) / config_.block_size;
    struct region {
        std::uint32_t blocks;
        std::uint32_t size;
    };
    region regions[2] = {{main_blocks, config_.block_size}, {0, 0}};
    int region_count = 1;
    if (config_.boot_blocks != 0) {
        const region boot{config_.boot_blocks, config_.boot_block_size};
        regions[1] = config_.boot_at_top ? boot : regions[0];
        regions[0] = config_.boot_at_top ? regions[0] : boot;
        region_count = 2;
    }
    std::uint32_t log2_size = 0;
    while ((1u << log2_size) < config_.chip_size) {
        ++log2_size;
    }
    const std::uint8_t fixed[] = {
        'Q',
        'R',
        'Y',
        0x01,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,                                             // 0x10-0x1A
        strata ? std::uint8_t{0x27} : std::uint8_t{0x17}, // 0x1B Vcc min
        strata ? std::uint8_t{0x36} : std::uint8_t{0x20}, // 0x1C Vcc max
        strata ? std::uint8_t{0x00} : std::uint8_t{0x85}, // 0x1D Vpp min
        strata ? std::uint8_t{0x00} : std::uint8_t{0x95}, // 0x1E Vpp max
        0x08,
        0x08,
        0x0A,
        0x00, // 0x1F-0x22 typical
        0x04,
        0x04,
        0x04,
        0x00,                                 // 0x23-0x26 maximum
        static_cast<std::uint8_t>(log2_size), // 0x27 size
        strata ? std::uint8_t{0x02} : std::uint8_t{0x01},
        0x00, // 0x28 interface
        config_.buffer_code,
        0x00,                                    // 0x2A buffer
        static_cast<std::uint8_t>(region_count), // 0x2C regions
    };
    if (unit >= 0x10 && unit < 0x10 + sizeof fixed) {
        return fixed[unit - 0x10];
    }
    if (unit >= 0x2D && unit < 0x2D + 4u * static_cast<std::uint32_t>(region_count)) {
        const region& r = regions[(unit - 0x2D) / 4];
        const std::uint32_t field[4] = {(r.blocks - 1) & 0xFF, (r.blocks - 1) >> 8,
                                        (r.size / 256) & 0xFF, (r.size / 256) >> 8};
        return static_cast<std::uint16_t>(field[(unit - 0x2D) % 4]);
    }
    return 0;
}

// Writes.

void nor_chip::write_step(std::uint32_t unit, std::uint16_t value) {
    if (unit >= units_) {
        unit %= units_;
    }
    const auto low = static_cast<std::uint8_t>(value & 0xFF);
    switch (step_) {
    case step::none:
        command(unit, low);
        return;
    case step::busy:
    case step::buffer_wait:
        write_while_busy(unit, value);
        return;
    case step::program_data:
        op_value_ = value;
        start(operation::word_program, unit);
        return;
    case step::erase_confirm:
        if (low == code::confirm && !sequence_fault(block_of(unit * 2))) {
            start(operation::block_erase, unit);
        } else {
            sequence_error();
        }
        return;
    case step::buffer_count:
        take_count(value);
        clear_buffer(lane_mask_);
        return;
    case step::buffer_data:
        buffer_word(unit, value);
        return;
    case step::buffer_confirm:
        if (low == code::confirm && !buffer_bad_ && !sequence_fault(buffer_block_)) {
            start(operation::buffer_program, buffer_block_);
        } else {
            sequence_error();
        }
        return;
    case step::lock_command:
        lock_command(unit, low);
        return;
    }
}

// While the chip works it ignores writes; it shows its status already. An
// operation whose time has passed is done, and the write is the next
// command; a repeated buffer request goes on waiting for the buffer.
void nor_chip::write_while_busy(std::uint32_t unit, std::uint16_t value) {
    if (step_ == step::buffer_wait) {
        if ((value & 0xFF) == code::write_to_buffer || !time_passed()) {
            return;
        }
        step_ = step::buffer_count;
    } else if (stuck_ || busy_left_ != 0 || !time_passed()) {
        return;
    } else {
        complete();
    }
    write_step(unit, value);
}

namespace {
constexpr std::array<nor_chip::mode_change, 256> mode_change_table() {
    std::array<nor_chip::mode_change, 256> table{};
    table[code::read_array] = nor_chip::mode_change::array;
    table[code::read_identifier] = nor_chip::mode_change::identifier;
    table[code::read_status] = nor_chip::mode_change::status;
    table[code::cfi_query] = nor_chip::mode_change::cfi;
    table[code::clear_status] = nor_chip::mode_change::clear_status;
    return table;
}
} // namespace

const std::array<nor_chip::mode_change, 256> nor_chip::mode_changes = mode_change_table();

void nor_chip::take_mode_change(mode_change change) {
    switch (change) {
    case mode_change::array:
        mode_ = read_mode::array;
        return;
    case mode_change::identifier:
        mode_ = read_mode::identifier;
        return;
    case mode_change::status:
        mode_ = read_mode::status;
        return;
    case mode_change::cfi:
        mode_ = read_mode::cfi;
        return;
    case mode_change::clear_status:
        status_ = 0;
        return;
    case mode_change::other:
        return;
    }
}

void nor_chip::command(std::uint32_t unit, std::uint8_t code) {
    const mode_change change = mode_changes[code];
    if (change != mode_change::other) {
        take_mode_change(change);
        return;
    }
    switch (code) {
    case code::program:
    case code::program_alt:
        mode_ = read_mode::status;
        step_ = step::program_data;
        return;
    case code::erase_setup:
        mode_ = read_mode::status;
        step_ = step::erase_confirm;
        return;
    case code::write_to_buffer:
        if (config_.buffer_code == 0) {
            return; // a part without a write buffer
        }
        mode_ = read_mode::status;
        choose_buffer_block(unit);
        if (config_.never_ready) {
            // The buffer never becomes available.
            step_ = step::busy;
            stuck_ = true;
            return;
        }
        if (config_.times.buffer_request != 0) {
            step_ = step::buffer_wait;
            ready_at_ = clock_now_ns() + config_.times.buffer_request;
            return;
        }
        step_ = step::buffer_count;
        return;
    case code::lock_setup:
        mode_ = read_mode::status;
        step_ = step::lock_command;
        return;
    default:
        // Resume, suspend and unassigned codes: nothing to do.
        return;
    }
}

// The block a buffer request addresses. A request to the block of the one
// before keeps its figures: the same as working them out again.
void nor_chip::choose_buffer_block(std::uint32_t unit) {
    if (unit - buffer_block_first_ < buffer_block_units_) {
        return;
    }
    buffer_block_ = block_of(unit * 2);
    buffer_block_first_ = block_start(buffer_block_) / 2;
    buffer_block_units_ = block_bytes(buffer_block_) / 2;
}

void nor_chip::buffer_word(std::uint32_t unit, std::uint16_t value) {
    if (!buffer_started_) {
        // The first unit chooses the region; it must lie in the requested block.
        buffer_started_ = true;
        const std::uint32_t region = unit & ~(buffer_units_ - 1);
        const std::uint32_t lo = std::max(region, buffer_block_first_);
        const std::uint32_t hi =
            std::min(region + buffer_units_, buffer_block_first_ + buffer_block_units_);
        intake_.region = region;
        intake_.lo = lo;
        intake_.span = hi > lo ? hi - lo : 0;
    }
    if (takes_buffer_data(unit)) {
        put_buffer_data(unit, value);
        return;
    }
    buffer_bad_ = true;
    intake_.span = 0;
    take_buffer_count(intake_.left - 1);
}

// The count of a write to buffer: count - 1 in the value.
void nor_chip::take_count(std::uint16_t value) {
    buffer_count_ = std::uint32_t{value} + 1;
    intake_.left = buffer_count_;
    intake_.span = 0;
    buffer_bad_ = buffer_count_ > buffer_units_;
    buffer_started_ = false;
    step_ = step::buffer_data;
}

// start() and complete() of both chips up to the work of an operation that
// completes at once: true when neither refuses, so that the caller does the
// work once for both; otherwise each chip has ended as complete() ends it.
bool nor_chip::start_both(nor_chip& lo, nor_chip& hi, operation op, std::uint32_t lo_unit,
                          std::uint32_t hi_unit) {
    lo.start_at_once(op, lo_unit);
    hi.start_at_once(op, hi_unit);
    const std::uint8_t lo_errors = lo.refusal();
    const std::uint8_t hi_errors = hi.refusal();
    if (lo_errors == 0 && hi_errors == 0) {
        return true;
    }
    lo.finish(lo_errors);
    hi.finish(hi_errors);
    return false;
}

bool nor_chip::write_both(nor_chip& lo, nor_chip& hi, std::uint32_t unit, std::uint16_t low,
                          std::uint16_t high) {
    if (lo.step_ != hi.step_ || lo.units_ != hi.units_ || unit >= lo.units_) {
        return false;
    }
    // Operations both chips start with this write and complete at once.
    const auto confirmed = [&] {
        return (low & 0xFF) == code::confirm && (high & 0xFF) == code::confirm &&
               lo.completes_at_once() && hi.completes_at_once();
    };
    switch (lo.step_) {
    case step::none:
        lo.command(unit, static_cast<std::uint8_t>(low));
        hi.command(unit, static_cast<std::uint8_t>(high));
        return true;
    case step::buffer_data:
        // buffer_word takes a unit of the intake as put_buffer_data does.
        lo.buffer_word(unit, low);
        hi.buffer_word(unit, high);
        return true;
    case step::buffer_count:
        if (low != high || !rows_alike(lo, hi)) {
            return false;
        }
        lo.take_count(low);
        hi.take_count(high);
        lo.clear_buffer(lo.lane_mask_ | hi.lane_mask_);
        return true;
    case step::buffer_confirm:
        return confirmed() && confirm_both(lo, hi);
    case step::erase_confirm: {
        if (!confirmed()) {
            return false;
        }
        const std::uint32_t block = lo.block_of(unit * 2);
        const std::uint32_t start = lo.block_start(block);
        const std::uint32_t bytes = lo.block_bytes(block);
        const bool same_block = hi.block_of(unit * 2) == block && hi.block_start(block) == start &&
                                hi.block_bytes(block) == bytes;
        if (!same_block) {
            return false;
        }
        // The rows of the block erased once where neither chip refuses.
        if (!start_both(lo, hi, operation::block_erase, unit, unit)) {
            return true;
        }
        lo.erasing_rows(block);
        std::memset(lo.rows_ + std::size_t{start} / 2 * lo.stride_, 0xFF,
                    std::size_t{bytes} / 2 * lo.stride_);
        lo.count_erase(block);
        hi.count_erase(block);
        return true;
    }
    default:
        return false;
    }
}

void nor_chip::lock_command(std::uint32_t unit, std::uint8_t code) {
    switch (code) {
    case code::confirm:
        start(operation::lock_clear, unit);
        return;
    case code::lock_set:
        start(operation::lock_set, unit);
        return;
    case code::read_config:
        // The configuration value travels on the address lines.
        read_config_ = static_cast<std::uint16_t>(unit);
        mode_ = read_mode::array;
        step_ = step::none;
        return;
    default:
        sequence_error();
        return;
    }
}

void nor_chip::sequence_error() {
    status_ |= sr::sequence_error;
    mode_ = read_mode::status;
    step_ = step::none;
}

// Operations: started by the confirming write, finished after the configured
// number of busy status reads (never, for a chip that never becomes ready).

// The confirms that both chips of a pair decode once cover neither the
// confirm faults nor worn cells: a chip with them decodes its own.
bool nor_chip::completes_at_once() const {
    return at_once_;
}

bool nor_chip::sequence_fault(std::uint32_t block) const {
    return in_list(config_.sequence_errors, block);
}

// What start() does for an operation that completes at once, up to its end.
void nor_chip::start_at_once(operation op, std::uint32_t unit) {
    op_ = op;
    op_unit_ = unit;
    mode_ = read_mode::status;
    step_ = step::none;
}

void nor_chip::start(operation op, std::uint32_t unit) {
    op_ = op;
    op_unit_ = unit;
    mode_ = read_mode::status;
    if (config_.never_ready) {
        step_ = step::busy;
        stuck_ = true;
        return;
    }
    const std::uint64_t time = timed_ ? time_of(op, unit) : 0;
    if (config_.busy_polls == 0 && time == 0) {
        complete();
        return;
    }
    step_ = step::busy;
    busy_left_ = config_.busy_polls;
    ready_at_ = clock_now_ns() + time;
}

// The time of an operation on the unit it addresses (a buffer program: on
// its block).
std::uint64_t nor_chip::time_of(operation op, std::uint32_t unit) const {
    const op_times& t = config_.times;
    switch (op) {
    case operation::word_program:
        return t.word_program;
    case operation::buffer_program:
        return t.buffer_program;
    case operation::block_erase:
        return parameter_block(block_of(unit * 2)) ? t.parameter_erase : t.erase;
    case operation::lock_set:
        return t.lock_set;
    case operation::lock_clear:
        return t.lock_clear;
    }
    return 0;
}

bool nor_chip::in_list(const std::vector<std::uint32_t>& offsets, std::uint32_t block) const {
    // Most chips have no faults: an empty list is answered before the search
    // is set up (out of line, so refusal saves no registers for it).
    return !offsets.empty() && in_nonempty_list(offsets, block);
}

bool nor_chip::in_nonempty_list(const std::vector<std::uint32_t>& offsets,
                                std::uint32_t block) const {
    return std::any_of(offsets.begin(), offsets.end(), [&](std::uint32_t offset) {
        return offset < config_.chip_size && block_of(offset) == block;
    });
}

// The error bits an operation ends with instead of doing its work (0: it
// does its work).
std::uint8_t nor_chip::refusal() const {
    if (op_ == operation::buffer_program && programs_unfaulted_) {
        // Every buffered program asks: with no fault configured only the
        // block's lock bit and the errors that stand refuse it.
        if (locked_[op_unit_] != 0) {
            return sr::block_locked | sr::program_error;
        }
        return status_ & sr::errors;
    }
    const bool erasing = op_ == operation::block_erase || op_ == operation::lock_clear;
    const std::uint8_t fail = erasing ? sr::erase_error : sr::program_error;
    const std::uint32_t block =
        op_ == operation::buffer_program ? op_unit_ : block_of(op_unit_ * 2);
    if (config_.vpp_low || in_list(config_.vpp_low_blocks, block)) {
        return sr::vpp_low | fail;
    }
    const bool locked = locked_[block] != 0 || in_list(config_.locked_down, block);
    switch (op_) {
    case operation::word_program:
    case operation::buffer_program:
        if (locked) {
            return sr::block_locked | fail;
        }
        if (op_ == operation::buffer_program && (status_ & sr::errors) != 0) {
            return status_ & sr::errors; // refused while errors stand
        }
        return in_list(config_.program_fails, block) ? fail : 0;
    case operation::block_erase:
        if (locked) {
            return sr::block_locked | fail;
        }
        return in_list(config_.erase_fails, block) ? fail : 0;
    case operation::lock_set:
    case operation::lock_clear:
        return 0;
    }
    return 0;
}

void nor_chip::complete() {
    step_ = step::none;
    finish(refusal());
}

// The end of an operation: refused with `errors`, or its work done.
void nor_chip::finish(std::uint8_t errors) {
    if (errors != 0) {
        status_ |= errors;
        return;
    }
    switch (op_) {
    case operation::word_program:
        program_unit(op_unit_, op_value_);
        ++counters_.word_programs;
        return;
    case operation::buffer_program:
        program_buffer(lane_mask_);
        keep_stuck_bits(intake_.region, buffer_units_);
        count_buffer_program();
        return;
    case operation::block_erase:
        erase(block_of(op_unit_ * 2));
        count_erase(block_of(op_unit_ * 2));
        return;
    case operation::lock_set:
        set_locked(block_of(op_unit_ * 2), true);
        ++counters_.lock_sets;
        return;
    case operation::lock_clear:
        if (config_.locks == lock_model::persistent) {
            std::fill(locked_.begin(), locked_.end(), std::uint8_t{0});
        } else {
            set_locked(block_of(op_unit_ * 2), false);
        }
        ++counters_.unlocks;
        return;
    }
}

namespace {
// Programming clears bits only: the unit becomes old AND value.
void program_at(std::uint8_t* at, std::uint16_t value) {
    std::uint16_t old;
    std::memcpy(&old, at, sizeof old);
    const auto programmed = static_cast<std::uint16_t>(old & value);
    std::memcpy(at, &programmed, sizeof programmed);
}
} // namespace

void nor_chip::count_buffer_program() {
    ++counters_.buffer_programs;
    counters_.buffer_units += buffer_count_;
}

void nor_chip::program_unit(std::uint32_t unit, std::uint16_t value) {
    program_at(storage_ + std::size_t{unit} * stride_, value);
    keep_stuck_bits(unit, 1);
}

// A worn cell does not take a 0: bit 0 of its byte reads 1 after the program.
void nor_chip::keep_stuck_bits(std::uint32_t first_unit, std::uint32_t units) {
    for (const std::uint32_t offset : config_.stuck_bits) {
        const std::uint32_t unit = offset / 2;
        if (offset < config_.chip_size && unit - first_unit < units) {
            storage_[std::size_t{unit} * stride_ + offset % 2] |= 0x01;
        }
    }
}

// The buffer rows as words of 64 bits, this chip's bits of each (on a pair
// the other chip's bits are left as they are). A buffer smaller than a word
// goes unit by unit.
template <class Unit, class Word> void nor_chip::each_buffer_row(Unit&& unit, Word&& word) {
    const std::size_t bytes = std::size_t{buffer_units_} * stride_;
    if (bytes % sizeof(std::uint64_t) != 0) {
        for (std::size_t row = 0; row < bytes; row += stride_) {
            unit(row + lane_bytes_);
        }
        return;
    }
    for (std::size_t row = 0; row < bytes; row += sizeof(std::uint64_t)) {
        word(row);
    }
}

// Every slot 0xFFFF, which programs nothing; the bits `mask` of each word
// of rows (this chip's, or both chips' of a pair that take the count alike).
void nor_chip::clear_buffer(std::uint64_t mask) {
    std::uint8_t* rows = buffer_rows_;
    if (mask == ~std::uint64_t{0}) {
        // Every byte of the rows: a single chip's, or a pair's both lanes.
        std::memset(rows, 0xFF, std::size_t{buffer_units_} * stride_);
        return;
    }
    each_buffer_row(
        [rows](std::size_t at) {
            rows[at] = 0xFF;
            rows[at + 1] = 0xFF;
        },
        [rows, mask](std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, rows + at, sizeof w);
            w |= mask;
            std::memcpy(rows + at, &w, sizeof w);
        });
}

// Every unit of the buffer region, as program_unit of each slot: the slots the
// data did not reach hold 0xFFFF and leave their units as they are. A word of
// rows at a time: old AND (data OR the bits that are not `mine`: this
// chip's, or both chips' of a pair that take the confirm alike).
void nor_chip::program_buffer(std::uint64_t mine) {
    std::uint8_t* at = rows_ + (std::size_t{intake_.region} << stride_shift_);
    const std::uint8_t* from = buffer_rows_;
    const std::uint64_t others = ~mine;
    each_buffer_row(
        [at, from](std::size_t row) {
            std::uint16_t value;
            std::memcpy(&value, from + row, sizeof value);
            program_at(at + row, value);
        },
        [at, from, others](std::size_t row) {
            std::uint64_t old;
            std::uint64_t value;
            std::memcpy(&old, at + row, sizeof old);
            std::memcpy(&value, from + row, sizeof value);
            old &= value | others;
            std::memcpy(at + row, &old, sizeof old);
        });
}

namespace {
void set_erased(std::uint8_t* unit) {
    unit[0] = 0xFF;
    unit[1] = 0xFF;
}
} // namespace

void nor_chip::erasing_rows(std::uint32_t block) {
    if (pages_ != nullptr) {
        pages_->erasing(rows_ + std::size_t{block_start(block)} / 2 * stride_,
                        std::size_t{block_bytes(block)} / 2 * stride_);
    }
}

void nor_chip::erase(std::uint32_t block) {
    erasing_rows(block);
    std::uint8_t* at = storage_ + std::size_t{block_start(block)} / 2 * stride_;
    const std::size_t bytes = block_bytes(block);
    if (stride_ == 2) {
        std::memset(at, 0xFF, bytes);
        return;
    }
    // The chip's units are two bytes of every stride, two units a step: the
    // same stores as one unit a step.
    const std::size_t stride = stride_; // not reloaded after each store
    std::size_t units = bytes / 2;
    for (; units >= 2; units -= 2, at += 2 * stride) {
        set_erased(at);
        set_erased(at + stride);
    }
    if (units != 0) {
        set_erased(at);
    }
}

} // namespace sim
