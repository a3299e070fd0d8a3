// 32-bit paired-chip driver: identification, geometry, unlock, erase and
// programming of two 16-bit chips on a 32-bit bus, driven together.
#include "flashdrv/flash32.h"

#include "platform/console.h"
#include "platform/services.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace flash32 {
namespace {

using unit = std::uint32_t;
constexpr std::uint32_t unit_bytes = 4;

constexpr std::uint32_t kib = 1024;
constexpr std::uint32_t mib = 1024 * kib;

// Sizes of the pair (both chips together) by key: the device word as read.
struct geometry {
    std::uint32_t key;
    std::uint32_t sector_size;
    std::uint32_t chip_size;
    bool boot_blocks;
};

constexpr std::array geometry_table{
    geometry{0x0000A6A6, 8 * kib, 2 * mib, false},
    geometry{0x00160016, 256 * kib, 8 * mib, false},
    geometry{0x00170017, 256 * kib, 16 * mib, false},
    geometry{0x00180018, 256 * kib, 32 * mib, false},
    geometry{0x001D001D, 256 * kib, 64 * mib, false},
    geometry{0x88018801, 256 * kib, 16 * mib, false},
    geometry{0x88028802, 256 * kib, 32 * mib, false},
    geometry{0x88038803, 256 * kib, 64 * mib, false},
    geometry{0x881B881B, 256 * kib, 32 * mib, true},
    geometry{0x88218821, 256 * kib, 32 * mib, true},
    geometry{0x881C881C, 256 * kib, 64 * mib, true},
    geometry{0x891C891C, 256 * kib, 64 * mib, true},
    geometry{0x89228922, 256 * kib, 64 * mib, true},
};
constexpr geometry unknown_geometry{0, 256 * kib, 0, false};

// Pairs with boot blocks: four small blocks at the bottom, 32-unit buffers.
constexpr std::uint32_t boot_block_count = 4;
constexpr std::uint32_t boot_block_size = 64 * kib;
constexpr std::uint32_t boot_chip_wb_units = 32;
// Buffer size until identification reads a buffer-size code.
constexpr std::uint32_t power_on_wb_units = 16;

// Pairs that are erased and programmed through their write buffers.
constexpr std::array<std::uint32_t, 12> buffered_words{
    0x00160016, 0x00170017, 0x00180018, 0x001D001D, 0x88018801, 0x88028802,
    0x88038803, 0x881B881B, 0x881C881C, 0x88218821, 0x891C891C, 0x89228922,
};
// Pairs that are erased and programmed one 32-bit unit at a time.
constexpr std::array<std::uint32_t, 4> unit_only_words{
    0x00150015,
    0x00D400D4,
    0x88C488C4,
    0x88C588C5,
};

// Buffer-size codes (bits 0-3 of identifier unit 0x2A, low chip) and sizes.
struct buffer_code {
    std::uint32_t code;
    std::uint32_t wb_units;
};
constexpr std::array buffer_codes{buffer_code{5, 16}, buffer_code{6, 32}};
constexpr std::uint32_t buffer_code_mask = 0x000F;

// Identifier-mode units.
constexpr std::uint32_t id_manufacturer = 0;
constexpr std::uint32_t id_device = 1;
constexpr std::uint32_t id_lock = 2;
constexpr std::uint32_t id_buffer_code = 0x2A;
constexpr unit lock_bits = 0x00010001; // either chip locked

// A bit of the status register in both chips.
constexpr unit both(std::uint32_t bits) {
    return bits << 16 | bits;
}
constexpr unit ready_bits = both(flash_status::ready);
constexpr unit error_bits = both(flash_status::errors);

// The configuration value each chip sees is its word address: byte 0x20000
// on the pair is word 0x8000 in each chip.
constexpr std::uint32_t read_config_offset = 0x20000;

constexpr std::array<std::uint8_t, 5> erase_sequence{
    flash_cmd::read_array, flash_cmd::clear_status, flash_cmd::erase_setup,
    flash_cmd::confirm,    flash_cmd::read_status,
};

// Status polls: how many reads, the spin_delay before each further read, and
// whether the first read waits too.
struct poll_budget {
    std::uint32_t reads;
    std::uint32_t delay;
    bool wait_first;
};
constexpr poll_budget unlock_poll{1201, 1000, false};
constexpr poll_budget erase_poll{5000, 1000, true};
constexpr poll_budget program_poll{50000, 1, true};
constexpr poll_budget buffer_done_poll{26001, 1, false};
constexpr poll_budget buffer_request_poll{20001, 1, false};
constexpr std::uint32_t buffer_failure_wait = 3000000;

// Runs up to this length go unit by unit; longer ones through the buffers
// from the first boundary of this size on.
constexpr std::uint32_t word_mode_limit = 32;
constexpr std::uint32_t buffered_alignment = 32;

constexpr chip_ops ops_table{
    probe,        identify,        read_manufacturer, read_aux_id, set_base,
    restore_base, set_read_config, erase_block,       erase_range, write_buffer,
    read_status,  program_unit,    program_word,
};

constexpr driver_state power_on_state() {
    driver_state s{};
    s.desc.ops = ops_table;
    s.wb_units = power_on_wb_units;
    return s;
}

driver_state drv = power_on_state();

enum class poll_result { ready, refused, timed_out };

std::uintptr_t address_of(flash_ptr p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Where p lies in the aligned region of `size` bytes that holds it. Block and
// buffer sizes are powers of two, which take a mask: the same value as %.
std::uint32_t offset_in(flash_ptr p, std::uint32_t size) {
    const std::uintptr_t at = address_of(p);
    const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
    return static_cast<std::uint32_t>(power_of_two ? at & (size - 1) : at % size);
}

flash_ptr round_down(flash_ptr p, std::uint32_t size) {
    return p - offset_in(p, size);
}

flash_ptr unit_at(flash_ptr base, std::uint32_t index) {
    return base + std::size_t{index} * unit_bytes;
}

void command(flash_ptr at, std::uint8_t cmd) {
    bus_write32(at, both(0xFF00U | cmd));
}

bool is_ready(unit status) {
    return (status & ready_bits) == ready_bits;
}
bool has_error(unit status) {
    return (status & error_bits) != 0;
}

// The bytes of a run, taken one unit at a time (the memory need not be
// aligned on the host), byte 0 of a unit in bits 0-7 as the little-endian bus
// carries it. The bytes of the last unit that lie past the run take 0xFF,
// which leaves the flash there as it is, and are not read.
struct source_run {
    const std::uint8_t* next;
    std::uint32_t left; // bytes

    unit take() {
        // A whole unit inside the run, most of all units: the four bytes at
        // once, the same value as the byte loop below gives for them.
        if (left >= unit_bytes) {
            const unit value =
                unit{next[0]} | unit{next[1]} << 8 | unit{next[2]} << 16 | unit{next[3]} << 24;
            next += unit_bytes;
            left -= unit_bytes;
            return value;
        }
        unit value = std::numeric_limits<unit>::max();
        for (std::uint32_t i = 0; i < left; ++i) {
            const std::uint32_t shift = 8 * i;
            value = (value & ~(unit{0xFF} << shift)) | unit{next[i]} << shift;
        }
        next += unit_bytes;
        left = 0;
        return value;
    }
};

std::uint32_t units_for(std::uint32_t length) {
    return (length + 3) / unit_bytes;
}

template <std::size_t n> bool listed(const std::array<std::uint32_t, n>& list, std::uint32_t word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// A poll that does not end ready and clean notes the status it last read.
poll_result poll(flash_ptr at, const poll_budget& budget) {
    unit status = 0;
    for (std::uint32_t read = 0; read < budget.reads; ++read) {
        if (read > 0 || budget.wait_first) {
            spin_delay(budget.delay);
        }
        status = bus_read32(at);
        if (is_ready(status)) {
            if (!has_error(status)) {
                return poll_result::ready;
            }
            note_flash_fault(status, at);
            return poll_result::refused;
        }
    }
    note_flash_fault(status, at);
    return poll_result::timed_out;
}

// After a poll that ran out: one more wait and a read whose value is not used.
void final_untested_read(flash_ptr at, const poll_budget& budget) {
    spin_delay(budget.delay);
    (void)bus_read32(at);
}

// The pair finished but reports an error: clear it, back to read-array.
std::int32_t refuse(flash_ptr at) {
    command(at, flash_cmd::clear_status);
    command(at, flash_cmd::read_array);
    return -1;
}

bool request_buffers(flash_ptr at) {
    unit status = 0;
    for (std::uint32_t attempt = 0; attempt < buffer_request_poll.reads; ++attempt) {
        if (attempt > 0) {
            spin_delay(buffer_request_poll.delay);
        }
        command(at, flash_cmd::write_to_buffer);
        status = bus_read32(at);
        if (is_ready(status)) {
            return true;
        }
    }
    note_flash_fault(status, at);
    return false;
}

// Units from `from` up to the next aligned boundary of the write buffers; the
// chips take one aligned buffer region per write.
std::uint32_t units_to_buffer_end(flash_ptr from) {
    const std::uint32_t buffer_bytes = drv.wb_units * unit_bytes;
    return (buffer_bytes - offset_in(from, buffer_bytes)) / unit_bytes;
}

const geometry& find_geometry(std::uint32_t key) {
    const auto row = std::find_if(geometry_table.begin(), geometry_table.end(),
                                  [key](const geometry& g) { return g.key == key; });
    return row == geometry_table.end() ? unknown_geometry : *row;
}

void apply_buffer_code(unit value) {
    for (const buffer_code& entry : buffer_codes) {
        if ((value & buffer_code_mask) == entry.code) {
            drv.wb_units = entry.wb_units;
        }
    }
}

void show_id_line_once() {
    if (drv.id_line_done) {
        return;
    }
    drv.id_line_done = true;
    const chip_desc& d = drv.desc;
    print_msg(msg_progress, "Flash32 Id:0x%x Wb%d b%d,0x%x,0x%x\n\r",
              static_cast<unsigned>(drv.device_word & 0xFFFF), static_cast<int>(drv.wb_units),
              static_cast<int>(d.bootblk_count), static_cast<unsigned>(d.bootblk_size),
              static_cast<unsigned>(drv.found_block_size));
}

} // namespace

const driver_state& state() {
    return drv;
}

std::int32_t probe(flash_ptr base) {
    const std::uint32_t saved = verbosity;
    verbosity = 0;
    (void)identify(base);
    verbosity = saved;
    return 0;
}

std::uint32_t identify(flash_ptr base) {
    command(base, flash_cmd::read_array);
    command(base, flash_cmd::read_array);
    command(base, flash_cmd::read_identifier);
    drv.manufacturer_word = bus_read32(unit_at(base, id_manufacturer));
    drv.device_word = bus_read32(unit_at(base, id_device));
    const unit buffer_word = bus_read32(unit_at(base, id_buffer_code));
    drv.desc.manufacturer_id = drv.manufacturer_word;
    drv.desc.device_id = drv.device_word;
    apply_buffer_code(buffer_word);
    command(base, flash_cmd::read_array);
    (void)lookup_geometry();
    show_id_line_once();
    return drv.device_word;
}

std::uint32_t read_manufacturer(flash_ptr address) {
    command(address, flash_cmd::read_array);
    command(address, flash_cmd::read_identifier);
    drv.manufacturer_word = bus_read32(address);
    return drv.manufacturer_word;
}

std::int32_t read_aux_id(flash_ptr /*base*/) {
    return 0;
}

void set_base(flash_ptr base) {
    drv.desc.chip_base = base;
    drv.cur_base = base;
}

flash_ptr restore_base() {
    drv.cur_base = drv.desc.chip_base;
    return drv.cur_base;
}

std::uint32_t set_read_config(std::uint32_t flag) {
    command(drv.cur_base, flash_cmd::read_array);
    command(drv.cur_base, flash_cmd::lock_setup);
    command(flag != 0 ? drv.cur_base + read_config_offset : drv.cur_base, flash_cmd::read_config);
    return 0;
}

std::uint32_t lookup_geometry() {
    const geometry& row = find_geometry(drv.device_word);
    chip_desc& d = drv.desc;
    d.bootblk_at_bottom = 0;
    d.sector_size = row.sector_size;
    d.chip_size = row.chip_size;
    if (row.boot_blocks) {
        drv.wb_units = boot_chip_wb_units;
        d.bootblk_at_bottom = 1;
        d.bootblk_count = boot_block_count;
        d.bootblk_size = boot_block_size;
    }
    drv.found_block_size = row.sector_size;
    drv.found_chip_size = row.chip_size;
    return row.chip_size;
}

bool is_erasable(std::uint32_t device_word) {
    return listed(buffered_words, device_word) || listed(unit_only_words, device_word);
}

bool is_buffered(std::uint32_t device_word) {
    return listed(buffered_words, device_word);
}

std::uint32_t read_lock_status(flash_ptr block) {
    command(block, flash_cmd::read_array);
    command(block, flash_cmd::read_identifier);
    drv.manufacturer_word = bus_read32(unit_at(block, id_manufacturer));
    drv.device_word = bus_read32(unit_at(block, id_device));
    const unit lock = bus_read32(unit_at(block, id_lock));
    command(block, flash_cmd::read_array);
    return lock;
}

std::int32_t unlock_block(flash_ptr block) {
    if ((read_lock_status(block) & lock_bits) == 0) {
        return 0;
    }
    command(block, flash_cmd::lock_setup);
    command(block, flash_cmd::confirm);
    const poll_result result = poll(block, unlock_poll);
    if (result == poll_result::refused) {
        return refuse(block);
    }
    (void)read_status();
    command(block, flash_cmd::clear_status);
    command(block, flash_cmd::read_array);
    return result == poll_result::ready ? 0 : -1;
}

std::int32_t erase_block(flash_ptr block) {
    if (!is_erasable(drv.device_word)) {
        note_unsupported_chip(block);
        return -1;
    }
    for (const std::uint8_t cmd : erase_sequence) {
        command(block, cmd);
    }
    switch (poll(block, erase_poll)) {
    case poll_result::ready:
        command(drv.cur_base, flash_cmd::read_array);
        return 0;
    case poll_result::refused:
        return refuse(block);
    case poll_result::timed_out:
        break;
    }
    // The pair stays in status mode.
    final_untested_read(block, erase_poll);
    return -1;
}

std::int32_t erase_range(flash_ptr start, flash_ptr end) {
    std::uint32_t size = get32_sectorsize(start);
    start = round_down(start, size);
    end = round_down(end + (size - 1), size);
    do {
        // unlock_block reads the device word at this block, which
        // erase_block then tests.
        if (!is_block_reserved(start, start + size)) {
            (void)unlock_block(start);
            (void)erase_block(start);
        }
        size = get32_sectorsize(start);
        start += size;
    } while (address_of(start) < address_of(end));
    return 0;
}

std::int32_t program_word(flash_ptr address, std::uint32_t value) {
    command(address, flash_cmd::program);
    bus_write32(address, value);
    switch (poll(address, program_poll)) {
    case poll_result::ready:
        command(drv.cur_base, flash_cmd::read_array);
        return 0;
    case poll_result::refused:
        return refuse(address);
    case poll_result::timed_out:
        break;
    }
    final_untested_read(address, program_poll);
    command(drv.cur_base, flash_cmd::read_array);
    return -1;
}

std::int32_t program_unit(flash_ptr address, std::uint16_t value) {
    const flash_ptr aligned = round_down(address, unit_bytes);
    const unit old = bus_read32(aligned);
    // Bit 1 of the address selects the high chip; the other chip is
    // programmed with the value it already holds.
    const unit updated = (address_of(address) & 2) != 0 ? unit{value} << 16 | (old & 0xFFFF)
                                                        : (old & 0xFFFF0000) | value;
    return program_word(aligned, updated);
}

std::int32_t write_buffer(const void* source, flash_ptr destination, std::uint32_t length) {
    if (!is_erasable(drv.device_word)) {
        note_unsupported_chip(destination);
        return -1;
    }
    // A destination between two bus units can never reach the buffer
    // alignment below; the chip cannot be programmed there at all.
    if (address_of(destination) % unit_bytes != 0) {
        return -1;
    }
    source_run from{static_cast<const std::uint8_t*>(source), length};
    if (is_buffered(drv.device_word) && length > word_mode_limit) {
        while (address_of(destination) % buffered_alignment != 0) {
            if (program_word(destination, from.take()) < 0) {
                return -1;
            }
            destination += unit_bytes;
        }
        return buffered_write(from.next, destination, from.left);
    }
    (void)read_status();
    for (std::uint32_t i = 0; i < units_for(length); ++i) {
        if (program_word(destination, from.take()) < 0) {
            return -1;
        }
        destination += unit_bytes;
    }
    return 0;
}

std::int32_t buffered_write(const void* source, flash_ptr destination, std::uint32_t length) {
    std::uint32_t size = get32_sectorsize(destination);
    if (!is_buffered(drv.device_word)) {
        note_unsupported_chip(destination);
        return -1;
    }
    source_run from{static_cast<const std::uint8_t*>(source), length};
    std::uint32_t remaining = units_for(length);
    flash_ptr block = round_down(destination, size);
    command(drv.cur_base, flash_cmd::read_array);
    command(drv.cur_base, flash_cmd::clear_status);

    while (remaining > 0) {
        size = get32_sectorsize(block);
        command(block, flash_cmd::clear_status);
        command(block, flash_cmd::read_array);
        block = round_down(destination, size);

        // Every command of one chunk goes to the address where it begins.
        const flash_ptr chunk = destination;
        if (!request_buffers(chunk)) {
            command(drv.cur_base, flash_cmd::read_array);
            (void)read_status();
            return -1;
        }
        const auto to_block_end = static_cast<std::uint32_t>(block + size - chunk) / unit_bytes;
        const std::uint32_t count =
            std::min({remaining, drv.wb_units, to_block_end, units_to_buffer_end(chunk)});
        // Each chip receives its own count.
        bus_write32(chunk, both(count - 1));
        for (std::uint32_t i = 0; i < count; ++i) {
            bus_write32(destination, from.take());
            destination += unit_bytes;
        }
        command(chunk, flash_cmd::confirm);

        switch (poll(chunk, buffer_done_poll)) {
        case poll_result::ready:
            break;
        case poll_result::refused:
            return refuse(chunk);
        case poll_result::timed_out:
            command(drv.cur_base, flash_cmd::read_array);
            (void)read_status();
            spin_delay(buffer_failure_wait);
            return -1;
        }
        remaining -= count;
    }
    command(drv.cur_base, flash_cmd::read_array);
    return 1;
}

std::uint32_t read_status() {
    command(drv.cur_base, flash_cmd::read_array);
    command(drv.cur_base, flash_cmd::read_status);
    const unit status = bus_read32(drv.cur_base);
    command(drv.cur_base, flash_cmd::read_array);
    return status;
}

} // namespace flash32

using flash32::drv;

chip_desc* attach_flash32(flash_ptr window) {
    chip_desc& d = drv.desc;
    drv.cur_base = window;
    d.device_id = d.ops.identify(window);
    d.manufacturer_id = drv.manufacturer_word;
    d.aux_id = static_cast<std::uint32_t>(d.ops.read_aux_id(window));
    d.chip_size = drv.found_chip_size;
    d.sector_size = drv.found_block_size;
    d.spare_1 = 0xFFFF;
    d.spare_2 = 0;
    d.bootblk_size = drv.found_block_size;
    d.bootblk_count = 0;
    d.bootblk_at_bottom = 0;
    d.attach_base = window;
    d.chip_base = window;
    // The second identification fills the boot fields from the table.
    (void)flash32::identify(window);
    return &d;
}

std::uint32_t get32_sectorsize(flash_ptr address) {
    const chip_desc& d = drv.desc;
    if (d.bootblk_count == 0) {
        return d.sector_size;
    }
    const std::uintptr_t a = flash32::address_of(address);
    const std::uintptr_t base = flash32::address_of(drv.cur_base);
    std::uint32_t offset = static_cast<std::uint32_t>(a - base);
    if (a < base) {
        offset = static_cast<std::uint32_t>(a);
        console_print("get32_sectorsize(0x%x) called without offset to baseadr 0x%x\n\r",
                      static_cast<unsigned>(offset), static_cast<unsigned>(base));
    }
    return boot_block_lookup(d, offset);
}

void flash32_power_on() {
    drv = flash32::power_on_state();
    spin_power_on();
}
