// The command steps both chip drivers share, written once over the layout of
// the bus: one 16-bit chip, or two 16-bit chips side by side on a 32-bit bus.
// A layout (flashdrv/bus_layout.h) says how wide a bus unit is and how a value
// reaches every chip at once; the steps never see the width otherwise. Each driver adds to its
// layout the state the steps work on, its block-size lookup and its erase
// budget, and keeps for itself what differs: identification, geometry, device
// lists, names and messages.
#pragma once

#include "flashdrv/bus_layout.h"
#include "flashdrv/chip.h"
#include "flashdrv/parts.h"
#include "flashdrv/poll_time.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace flashdrv {

// Everything a driver keeps between calls; its power-on resets it.
struct driver_state {
    chip_desc desc;
    flash_ptr cur_base;
    std::uint32_t manufacturer; // last codes read in identifier mode (both chips of a pair)
    std::uint32_t device;
    std::uint32_t wb_units;         // write-buffer size in bus units
    std::uint32_t found_block_size; // sector_size of the last geometry lookup
    std::uint32_t found_chip_size;  // chip_size of the last geometry lookup
    bool id_line_done;              // the identification line had its one chance
};

// Status polls: how many reads, the spin_delay before each further read, and
// whether the first read waits too.
struct poll_budget {
    std::uint32_t reads;
    std::uint32_t delay;
    bool wait_first;
};
inline constexpr poll_budget unlock_poll{1201, 1000, false};
inline constexpr poll_budget program_poll{50000, 1, true};
inline constexpr poll_budget buffer_done_poll{26001, 1, false};
inline constexpr poll_budget buffer_request_poll{20001, 1, false};
inline constexpr std::uint32_t buffer_failure_wait = 3000000;

enum class poll_result { ready, refused, timed_out };

using buffered_write_fn = std::int32_t (*)(const void* source, flash_ptr destination,
                                           std::uint32_t length);

// Layout: a bus (single_chip_bus or chip_pair_bus) with, from the driver,
//   static driver_state& state();
//   static std::uint32_t block_size(flash_ptr address);  // its block-size lookup
//   static constexpr poll_budget erase_poll;
template <class Layout> struct command_steps {
    static_assert(Layout::chips <= max_bus_chips);
    using unit = typename Layout::unit;
    static constexpr std::uint32_t unit_bytes = Layout::unit_bytes;
    // Runs up to eight units go unit by unit (unless buffer_short_runs);
    // longer ones through the buffer from the first boundary of eight units on.
    static constexpr std::uint32_t word_mode_limit = 8 * unit_bytes;
    static constexpr std::uint32_t buffered_alignment = 8 * unit_bytes;
    // Buffer size until identification reads a buffer-size code, and that of
    // every part with boot blocks.
    static constexpr std::uint32_t power_on_wb_units = 16;
    static constexpr std::uint32_t boot_part_wb_units = 32;

    static constexpr unit ready_bits = Layout::every_chip(flash_status::ready);
    static constexpr unit error_bits = Layout::every_chip(flash_status::errors);
    // A block counts as locked when either chip's lock bit is set: erasing
    // it with one chip still locked would fail half the block.
    static constexpr unit lock_bits = Layout::every_chip(0x0001);

    // Identifier-mode units.
    static constexpr std::uint32_t id_manufacturer = 0;
    static constexpr std::uint32_t id_device = 1;
    static constexpr std::uint32_t id_lock = 2;
    static constexpr std::uint32_t id_buffer_code = 0x2A;

    static std::uintptr_t address_of(flash_ptr p) { return reinterpret_cast<std::uintptr_t>(p); }

    // Where p lies in the aligned region of `size` bytes that holds it. Block
    // and buffer sizes are powers of two, which take a mask: the same value
    // as %.
    static std::uint32_t offset_in(flash_ptr p, std::uint32_t size) {
        const std::uintptr_t at = address_of(p);
        const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
        return static_cast<std::uint32_t>(power_of_two ? at & (size - 1) : at % size);
    }
    static flash_ptr round_down(flash_ptr p, std::uint32_t size) { return p - offset_in(p, size); }
    static flash_ptr unit_at(flash_ptr base, std::uint32_t index) {
        return base + std::size_t{index} * unit_bytes;
    }
    static std::uint32_t units_for(std::uint32_t length) {
        return (length + unit_bytes - 1) / unit_bytes;
    }
    // A command byte, sent to every chip of the bus at once, and noted.
    static void command(flash_ptr at, std::uint8_t cmd) {
        note_command(cmd);
        Layout::write(at, Layout::every_chip(0xFF00U | cmd));
    }
    static bool all_ready(unit status) { return (status & ready_bits) == ready_bits; }
    static bool any_error(unit status) { return (status & error_bits) != 0; }

    // The bytes of a run, taken one bus unit at a time (the memory need not
    // be aligned), byte 0 of a unit in bits 0-7 as the little-endian bus
    // carries it.
    struct source_run {
        const std::uint8_t* next;
        std::uint32_t left; // bytes

        unit take() {
            if (left >= unit_bytes) {
                // A whole unit, most of all units: a loop of fixed length.
                unit value = 0;
                for (std::uint32_t i = 0; i < unit_bytes; ++i) {
                    value = static_cast<unit>(value | unit{next[i]} << 8 * i);
                }
                next += unit_bytes;
                left -= unit_bytes;
                return value;
            }
            // The tail unit is padded with 0xFF, which leaves the flash past
            // the run as it is; those bytes are never read.
            unit value = std::numeric_limits<unit>::max();
            const std::uint32_t bytes = std::min(left, unit_bytes);
            for (std::uint32_t i = 0; i < bytes; ++i) {
                const std::uint32_t shift = 8 * i;
                value =
                    static_cast<unit>((value & ~(unit{0xFF} << shift)) | unit{next[i]} << shift);
            }
            next += unit_bytes;
            left -= bytes;
            return value;
        }

        // Whether the next units are all 0xFF (bytes past the run count as
        // 0xFF, as take gives them).
        [[nodiscard]] bool erased_ahead(std::uint32_t units) const {
            const std::uint32_t bytes = std::min(left, units * unit_bytes);
            return std::all_of(next, next + bytes, [](std::uint8_t b) { return b == 0xFF; });
        }

        void skip(std::uint32_t units) {
            left -= std::min(left, units * unit_bytes);
            next += std::size_t{units} * unit_bytes;
        }
    };

    // One unit of a write; into erased flash a unit of 0xFF changes nothing.
    [[nodiscard]] static std::int32_t program_taken(flash_ptr at, unit value) {
        if (skip_erased_data() && value == std::numeric_limits<unit>::max()) {
            return 0;
        }
        return program(at, value);
    }

    // The cause of a failure, from the status register itself at `at` (both
    // chips of a pair in one read). The value the failing poll read is no
    // cause: chips that had left status mode answered it with array data,
    // whose bits then looked like an error or like none.
    static void note_status(flash_ptr at) {
        command(at, flash_cmd::read_status);
        const unit status = Layout::read(at);
        note_flash_fault(status, at, causes_of(status));
    }

    // What a status unit means, chip by chip.
    static chip_causes causes_of(unit status) {
        chip_causes causes{Layout::chips, {}};
        for (std::uint32_t chip = 0; chip < Layout::chips; ++chip) {
            causes.of_chip[chip] = chip_status_cause(Layout::of_chip(status, chip));
        }
        return causes;
    }

    // The times of the part the driver last identified.
    static const part_times& times() {
        return times_of_device(Layout::state().device, Layout::chips);
    }

    // Reads the status at `at` until every chip is ready, or the budget is
    // spent and the time limit of the operation `op` has passed. A chip that
    // finished but reports an error is a refusal: the drivers examine the
    // error bits so that a locked block or low VPP never passes for success.
    // A poll that does not end ready and clean notes the status as it reads.
    [[nodiscard]] static poll_result poll(flash_ptr at, const poll_budget& budget,
                                          const op_time& op) {
        const time_limit limit = time_limit::from_now(op);
        for (std::uint32_t read = 0; !limit.lets_go(read, budget.reads); ++read) {
            if (read > 0 || budget.wait_first) {
                spin_delay(budget.delay);
            }
            const unit status = Layout::read(at);
            if (all_ready(status)) {
                if (!any_error(status)) {
                    return poll_result::ready;
                }
                note_status(at);
                return poll_result::refused;
            }
        }
        note_status(at);
        return poll_result::timed_out;
    }

    // After a poll that ran out: one more wait and a read whose value is not used.
    static void final_untested_read(flash_ptr at, const poll_budget& budget) {
        spin_delay(budget.delay);
        (void)Layout::read(at);
    }

    // The chips finished but report an error: clear it, back to read-array.
    [[nodiscard]] static std::int32_t refuse(flash_ptr at) {
        command(at, flash_cmd::clear_status);
        command(at, flash_cmd::read_array);
        return -1;
    }

    // The buffer is free once the chips end their last buffer program, so
    // the request waits at least as long as one. The caller notes the cause
    // of a refusal once the chips have left the request: a status command
    // right after a request could be taken for its count.
    [[nodiscard]] static bool request_buffer(flash_ptr at) {
        const time_limit limit = time_limit::from_now(times().buffer_program);
        for (std::uint32_t attempt = 0; !limit.lets_go(attempt, buffer_request_poll.reads);
             ++attempt) {
            if (attempt > 0) {
                spin_delay(buffer_request_poll.delay);
            }
            command(at, flash_cmd::write_to_buffer);
            if (all_ready(Layout::read(at))) {
                return true;
            }
        }
        return false;
    }

    // Units from `from` up to the next aligned boundary of the write buffer.
    static std::uint32_t units_to_buffer_end(flash_ptr from) {
        const std::uint32_t buffer_bytes = Layout::state().wb_units * unit_bytes;
        return (buffer_bytes - offset_in(from, buffer_bytes)) / unit_bytes;
    }

    // Identifier mode, entered by the caller: reads the manufacturer and
    // device units and the buffer-size code, remembers the codes, then back to
    // read-array. Returns the device unit.
    static unit read_identifiers(flash_ptr base) {
        driver_state& drv = Layout::state();
        command(base, flash_cmd::read_identifier);
        const unit manufacturer = Layout::read(unit_at(base, id_manufacturer));
        const unit device = Layout::read(unit_at(base, id_device));
        apply_buffer_code(Layout::read(unit_at(base, id_buffer_code)));
        command(base, flash_cmd::read_array);
        drv.manufacturer = manufacturer;
        drv.device = device;
        drv.desc.manufacturer_id = manufacturer;
        drv.desc.device_id = device;
        return device;
    }

    // Bits 0-3 of identifier unit 0x2A (the low chip's on a pair): 5 means a
    // 16-unit buffer, 6 a 32-unit one; any other code leaves the size alone.
    static void apply_buffer_code(unit value) {
        constexpr std::uint32_t code_mask = 0x000F;
        struct buffer_code {
            std::uint32_t code;
            std::uint32_t wb_units;
        };
        constexpr buffer_code codes[] = {{5, 16}, {6, 32}};
        for (const buffer_code& entry : codes) {
            if ((value & code_mask) == entry.code) {
                Layout::state().wb_units = entry.wb_units;
            }
        }
    }

    // The descriptor takes the sizes of the part; a row without boot blocks
    // clears only the bottom flag and leaves count and size as they were.
    static std::uint32_t apply_geometry(std::uint32_t key) {
        driver_state& drv = Layout::state();
        const part_geometry g = part_geometry_of(key, Layout::chips);
        chip_desc& d = drv.desc;
        d.bootblk_at_bottom = 0;
        d.sector_size = g.sector_size;
        d.chip_size = g.chip_size;
        if (g.bootblk_count != 0) {
            drv.wb_units = boot_part_wb_units;
            d.bootblk_at_bottom = 1;
            d.bootblk_count = g.bootblk_count;
            d.bootblk_size = g.bootblk_size;
        }
        drv.found_block_size = g.sector_size;
        drv.found_chip_size = g.chip_size;
        return g.chip_size;
    }

    // True only the first time: the identification line has one chance a run.
    static bool first_identification() {
        driver_state& drv = Layout::state();
        const bool first = !drv.id_line_done;
        drv.id_line_done = true;
        return first;
    }

    // Slot operations both drivers share.
    static std::uint32_t read_manufacturer(flash_ptr address) {
        driver_state& drv = Layout::state();
        command(address, flash_cmd::read_array);
        command(address, flash_cmd::read_identifier);
        drv.manufacturer = Layout::read(address);
        return drv.manufacturer;
    }

    static std::int32_t read_aux_id(flash_ptr /*base*/) { return 0; }

    static void set_base(flash_ptr base) {
        driver_state& drv = Layout::state();
        drv.desc.chip_base = base;
        drv.cur_base = base;
    }

    static flash_ptr restore_base() {
        driver_state& drv = Layout::state();
        drv.cur_base = drv.desc.chip_base;
        return drv.cur_base;
    }

    static std::uint32_t read_status() {
        const flash_ptr base = Layout::state().cur_base;
        command(base, flash_cmd::read_array);
        command(base, flash_cmd::read_status);
        const unit status = Layout::read(base);
        command(base, flash_cmd::read_array);
        return status;
    }

    // Identifier mode at the block: the codes there are remembered, the lock
    // unit returned.
    static std::uint32_t read_lock_status(flash_ptr block) {
        driver_state& drv = Layout::state();
        command(block, flash_cmd::read_array);
        command(block, flash_cmd::read_identifier);
        drv.manufacturer = Layout::read(unit_at(block, id_manufacturer));
        drv.device = Layout::read(unit_at(block, id_device));
        const unit lock = Layout::read(unit_at(block, id_lock));
        command(block, flash_cmd::read_array);
        return lock;
    }

    [[nodiscard]] static std::int32_t unlock_block(flash_ptr block) {
        if ((read_lock_status(block) & lock_bits) == 0) {
            return 0;
        }
        command(block, flash_cmd::lock_setup);
        command(block, flash_cmd::confirm);
        const poll_result result = poll(block, unlock_poll, times().lock_clear);
        if (result == poll_result::refused) {
            return refuse(block);
        }
        (void)read_status();
        command(block, flash_cmd::clear_status);
        command(block, flash_cmd::read_array);
        return result == poll_result::ready ? 0 : -1;
    }

    static const op_time& erase_time(flash_ptr block) { // a boot block: parameter time
        const driver_state& drv = Layout::state();
        return erase_time_of(times(), drv.desc, address_of(block) < address_of(drv.cur_base),
                             static_cast<std::uint32_t>(block - drv.cur_base));
    }

    // The erase of one block, if the driver accepts the part.
    [[nodiscard]] static std::int32_t erase(flash_ptr block, bool accepted) {
        if (!accepted) {
            note_unsupported_chip(block);
            return -1;
        }
        constexpr std::uint8_t sequence[] = {
            flash_cmd::read_array, flash_cmd::clear_status, flash_cmd::erase_setup,
            flash_cmd::confirm,    flash_cmd::read_status,
        };
        for (const std::uint8_t cmd : sequence) {
            command(block, cmd);
        }
        switch (poll(block, Layout::erase_poll, erase_time(block))) {
        case poll_result::ready:
            command(Layout::state().cur_base, flash_cmd::read_array);
            return 0;
        case poll_result::refused:
            return refuse(block);
        case poll_result::timed_out:
            break;
        }
        // The chips stay in status mode.
        final_untested_read(block, Layout::erase_poll);
        return -1;
    }

    // Every block from the one holding start up to the one holding end - 1,
    // at least one; each is unlocked, then erased by the driver's erase_block.
    [[nodiscard]] static std::int32_t erase_range(flash_ptr start, flash_ptr end,
                                                  std::int32_t (*erase_block)(flash_ptr)) {
        std::uint32_t size = Layout::block_size(start);
        start = round_down(start, size);
        end = round_down(end + (size - 1), size);
        do {
            // unlock_block reads the codes at this block, which erase_block
            // then tests.
            if (!is_block_reserved(start, start + size)) {
                (void)unlock_block(start);
                (void)erase_block(start);
            }
            size = Layout::block_size(start);
            start += size;
        } while (address_of(start) < address_of(end));
        return 0;
    }

    // Programs one bus unit.
    [[nodiscard]] static std::int32_t program(flash_ptr address, unit value) {
        const flash_ptr base = Layout::state().cur_base;
        command(address, flash_cmd::program);
        Layout::write(address, value);
        switch (poll(address, program_poll, times().word_program)) {
        case poll_result::ready:
            command(base, flash_cmd::read_array);
            return 0;
        case poll_result::refused:
            return refuse(address);
        case poll_result::timed_out:
            break;
        }
        final_untested_read(address, program_poll);
        command(base, flash_cmd::read_array);
        return -1;
    }

    // A write as the driver programs the part: refused, unit by unit, or the
    // units up to the buffer alignment and then the driver's buffered_write.
    [[nodiscard]] static std::int32_t write(const void* source, flash_ptr destination,
                                            std::uint32_t length, part_writes how,
                                            buffered_write_fn buffered_write) {
        if (how == part_writes::refused) {
            note_unsupported_chip(destination);
            return -1;
        }
        // A destination between two bus units can never reach the buffer
        // alignment; the chips cannot be programmed there at all.
        if (offset_in(destination, unit_bytes) != 0) {
            return -1;
        }
        source_run from{static_cast<const std::uint8_t*>(source), length};
        if (how == part_writes::buffered && (length > word_mode_limit || buffer_short_runs())) {
            while (offset_in(destination, buffered_alignment) != 0) {
                // A unit that fails here ends the write: what follows would
                // leave a gap in the image.
                if (program_taken(destination, from.take()) < 0) {
                    return -1;
                }
                destination += unit_bytes;
            }
            return buffered_write(from.next, destination, from.left);
        }
        (void)read_status();
        for (std::uint32_t i = 0; i < units_for(length); ++i) {
            if (program_taken(destination, from.take()) < 0) {
                return -1;
            }
            destination += unit_bytes;
        }
        return 0;
    }

    // The buffered write once the driver has looked at the part; the lookup
    // of the destination's block comes first, accepted or not.
    [[nodiscard]] static std::int32_t buffered_write(const void* source, flash_ptr destination,
                                                     std::uint32_t length, bool accepted) {
        driver_state& drv = Layout::state();
        std::uint32_t size = Layout::block_size(destination);
        if (!accepted) {
            note_unsupported_chip(destination);
            return -1;
        }
        source_run from{static_cast<const std::uint8_t*>(source), length};
        std::uint32_t remaining = units_for(length);
        flash_ptr block = round_down(destination, size);
        command(drv.cur_base, flash_cmd::read_array);
        command(drv.cur_base, flash_cmd::clear_status);

        while (remaining > 0) {
            size = Layout::block_size(block);
            // Every command of one chunk goes to the address where it begins:
            // the buffer's region is taken from where the count is written,
            // and data outside it is dropped (QEMU's flash model keeps only
            // the 4 KB window of the count's address), so the block start
            // would lose every chunk beyond its first window.
            const flash_ptr chunk = destination;
            const flash_ptr chunk_block = round_down(chunk, size);
            // A chunk never crosses a block end, nor a boundary of the buffer
            // size: the chips take one aligned buffer region per write.
            const auto to_block_end =
                static_cast<std::uint32_t>(chunk_block + size - chunk) / unit_bytes;
            const std::uint32_t count =
                std::min({remaining, drv.wb_units, to_block_end, units_to_buffer_end(chunk)});
            if (skip_erased_data() && from.erased_ahead(count)) {
                // Into erased flash a buffer of 0xFF changes nothing.
                from.skip(count);
                destination += std::size_t{count} * unit_bytes;
                remaining -= count;
                block = chunk_block;
                continue;
            }
            command(block, flash_cmd::clear_status);
            command(block, flash_cmd::read_array);
            block = chunk_block;

            if (!request_buffer(chunk)) {
                command(drv.cur_base, flash_cmd::read_array);
                note_status(chunk);
                (void)read_status();
                return -1;
            }
            // Each chip receives its own count.
            Layout::write(chunk, Layout::every_chip(count - 1));
            for (std::uint32_t i = 0; i < count; ++i) {
                Layout::write(destination, from.take());
                destination += unit_bytes;
            }
            command(chunk, flash_cmd::confirm);

            switch (poll(chunk, buffer_done_poll, times().buffer_program)) {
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

    // The block-size lookup: `below_base` reports an address below cur_base,
    // which then counts as its own offset.
    static std::uint32_t block_size_at(flash_ptr address, void (*below_base)(std::uint32_t address,
                                                                             std::uint32_t base)) {
        const driver_state& drv = Layout::state();
        const chip_desc& d = drv.desc;
        if (d.bootblk_count == 0) {
            return d.sector_size;
        }
        const std::uintptr_t a = address_of(address);
        const std::uintptr_t base = address_of(drv.cur_base);
        auto offset = static_cast<std::uint32_t>(a - base);
        if (a < base) {
            offset = static_cast<std::uint32_t>(a);
            below_base(offset, static_cast<std::uint32_t>(base));
        }
        return boot_block_lookup(d, offset);
    }

    // Attach: identify through the table, fill the descriptor, then identify
    // again directly, which fills the sizes and boot fields from the table.
    static chip_desc* attach(flash_ptr window, bool size_from_first,
                             std::uint32_t (*identify)(flash_ptr)) {
        driver_state& drv = Layout::state();
        chip_desc& d = drv.desc;
        drv.cur_base = window;
        d.device_id = d.ops.identify(window);
        d.manufacturer_id = drv.manufacturer;
        d.aux_id = static_cast<std::uint32_t>(d.ops.read_aux_id(window));
        d.chip_size = size_from_first ? drv.found_chip_size : 0;
        d.sector_size = drv.found_block_size;
        d.spare_1 = 0xFFFF;
        d.spare_2 = 0;
        d.bootblk_size = drv.found_block_size;
        d.bootblk_count = 0;
        d.bootblk_at_bottom = 0;
        d.attach_base = window;
        d.chip_base = window;
        (void)identify(window);
        return &d;
    }

    static constexpr driver_state power_on_state(const chip_ops& ops) {
        driver_state s{};
        s.desc.ops = ops;
        s.wb_units = power_on_wb_units;
        return s;
    }
};

} // namespace flashdrv
