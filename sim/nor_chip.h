// One 16-bit NOR flash chip with the Intel/Sharp extended command set, over
// its units in shared storage (unit i at rows + i * stride + 2 * lane).
//
// The chip decodes commands from bits 0-7 of a write:
//   0xFF read array, 0x90 read identifier, 0x70 read status, 0x98 CFI query,
//   0x50 clear status (the read mode stays);
//   0x40 or 0x10, data: program one unit;
//   0x20, 0xD0: erase the block that the confirm addresses;
//   0xE8 (status shows the buffer available), count - 1, the data at their
//   addresses, 0xD0: program through the write buffer;
//   0x60, then 0xD0 clear lock, 0x01 set lock, 0x03 set the read
//   configuration (its value is the unit address; back to read array).
// Any other command is ignored. A set-up followed by the wrong second write
// is a command sequence error (bits 4 and 5).
//
// Status: bit 7 ready, 5 erase error, 4 program error, 3 program/erase
// voltage low, 1 block locked. Error bits stand until clear status, and while
// they stand a write to buffer programs nothing.
//
// Programming clears bits only (the new unit is old AND data); an erase sets
// its whole block to 0xFFFF. Faults (chip_config): blocks with the voltage
// low or locked down, blocks whose confirms are sequence errors, and worn
// cells whose bit 0 a program leaves at 1. A locked block refuses program and erase with
// bit 1 and bit 4 or 5. The write buffer is one aligned region of its size:
// a count above that size, or data outside the requested block or outside
// the region of the first data unit, is a sequence error at the confirm and
// nothing is programmed.
//
// An operation (program, buffer program, erase, lock change) takes its time
// (chip_config::times) on the board's clock (sim/clock.h) and shows busy
// until that time has passed and for at least busy_polls status reads; it
// does its work when it completes. While busy every read gives the status
// and writes are ignored; once the time has passed, the next access finds
// the operation done. A buffer request with a time shows the buffer
// unavailable until then; a repeated request waits on. A never-ready chip
// stays busy after an operation or a buffer request until power-on.
#pragma once

#include "sim/chip_config.h"
#include "sim/power_cut.h"
#include "sim/storage_pages.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

class nor_chip {
  public:
    // config must hold a complete geometry (see flash_bank). rows: the
    // storage of unit 0 of every chip of the bus; this chip's unit i is the
    // two bytes at rows + i * stride + 2 * lane. buffer_rows: the write
    // buffer, laid out as rows of storage (max_buffer_units rows); the chips
    // of a pair share it, each using its own two bytes of a row.
    nor_chip(std::uint8_t* rows, std::uint32_t stride, int lane, std::uint8_t* buffer_rows,
             const chip_config& config);

    void power_on();
    // The pages given back behind the erases (sim/storage_pages.h): null,
    // as for storage that is not a mapping of flash.bin, keeps every page.
    void give_back_pages(storage_pages* pages) { pages_ = pages; }

    std::uint16_t read(std::uint32_t unit) {
        if (shows_status()) {
            return status_answer();
        }
        return read_unit(unit);
    }
    // The reads of a status poll: in status mode with no operation running
    // every address gives the status register with bit 7 set, as read_unit
    // does, and such a read changes nothing.
    bool shows_status() const { return mode_ == read_mode::status && step_ < step::buffer_wait; }
    std::uint16_t status_answer() const { return static_cast<std::uint16_t>(status_ | ready_bit); }
    void write(std::uint32_t unit, std::uint16_t value) {
        if (takes_buffer_data(unit)) {
            put_buffer_data(unit, value);
            return;
        }
        write_step(unit, value);
    }
    // The data of a buffered program, most of all writes, is taken here: a
    // unit of the region and block the first data unit chose, the same as
    // buffer_word for it. The figures it needs lie together in the intake,
    // so that a data write reads them once.
    struct buffer_intake {
        std::uint32_t lo = 0;     // units data may go to: region and block,
        std::uint32_t span = 0;   // 0 outside buffer_data and until the first unit
        std::uint32_t left = 0;   // data writes still expected
        std::uint32_t region = 0; // first unit of the region the data goes to
        bool operator==(const buffer_intake&) const = default;
    };
    const buffer_intake& intake() const { return intake_; }
    bool takes_buffer_data(std::uint32_t unit) const { return unit - intake_.lo < intake_.span; }
    void put_buffer_data(std::uint32_t unit, std::uint16_t value) {
        std::memcpy(buffer_lane_ + (std::size_t{unit - intake_.region} << stride_shift_), &value,
                    sizeof value);
        take_buffer_count(intake_.left - 1);
    }
    // `left` data writes are still expected; at none the confirm is next.
    // Each data write the chip takes counts down here, and so does the bank,
    // which takes the data of chips that share one intake with one store into
    // the buffer rows and counts it for them.
    void take_buffer_count(std::uint32_t left) {
        intake_.left = left;
        if (left == 0) {
            intake_.span = 0;
            step_ = step::buffer_confirm;
        }
    }
    // The commands that only choose the read mode or clear the status leave
    // a chip with no sequence open as it was otherwise: a pair whose chips
    // both have none decodes such a command once for both.
    enum class mode_change : std::uint8_t { other, array, identifier, status, cfi, clear_status };
    static mode_change mode_change_of(std::uint8_t code) { return mode_changes[code]; }
    bool idle() const { return step_ == step::none; }
    // The same as write_step of the command while idle().
    void take_mode_change(mode_change change);

    // A 32-bit write that reaches both chips of a pair in the same step, the
    // same as write() of each chip: the step is dispatched once for both (a
    // command with no sequence open, a buffer's data), and the count and the
    // confirm of a buffered program and the confirm of an erase, where the
    // chips agree, are decoded once: the buffer rows cleared or programmed,
    // or the block's rows erased, in one pass for both. False: not taken,
    // each chip takes the write.
    static bool write_both(nor_chip& lo, nor_chip& hi, std::uint32_t unit, std::uint16_t low,
                           std::uint16_t high);

    // The writes of a buffered program outside its data, taken by the bank
    // for chips that go in step: the request, the count, the data while the
    // bank does not take it, and the confirm (sim/buffer_steps.cpp). The
    // same as write() of each chip (low to the low chip, high to the high
    // chip of a pair), with no busy chip and no buffer data counted by the
    // bank; `none`: not taken (a chip in another step, a request that
    // waits, commands that differ between the chips, a pair that would not
    // confirm alike), the write takes the general path. What else the write
    // may change, the step says: a request leaves the chips out of
    // read-array mode, a data unit may give the chips their intake; the
    // count and the confirm change nothing the bank keeps.
    enum class buffer_step : std::uint8_t { none, request, count, data, confirm };
    static buffer_step buffer_write_one(nor_chip& chip, std::uint32_t unit, std::uint16_t value);
    static buffer_step buffer_write_both(nor_chip& lo, nor_chip& hi, std::uint32_t unit,
                                         std::uint16_t low, std::uint16_t high);

    // In read-array mode with no command sequence open and no operation
    // running: a read gives the stored unit.
    bool array_mode() const { return mode_ == read_mode::array && step_ == step::none; }

    std::uint32_t units() const { return units_; }
    std::uint32_t block_count() const { return static_cast<std::uint32_t>(locked_.size()); }
    std::uint32_t block_of(std::uint32_t byte_offset) const;
    bool locked(std::uint32_t block) const { return locked_[block] != 0; }
    void set_locked(std::uint32_t block, bool locked);

    // The power fails now: an operation still running is torn as
    // sim/power_cut.h says (seeded by `seed`) and added to `torn`, one that
    // has done its time completes. power_on() follows.
    void cut_power(std::uint32_t seed, std::vector<torn_operation>& torn);

    const chip_config& config() const { return config_; }
    const op_counters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }

    // Largest write buffer the model keeps, in 16-bit units (buffer code 10).
    static constexpr std::uint32_t max_buffer_units = 512;

  private:
    enum class read_mode { array, identifier, status, cfi };
    // Command sequence in progress; busy: an operation runs.
    enum class step {
        none,
        program_data,
        erase_confirm,
        buffer_count,
        buffer_data,
        buffer_confirm,
        lock_command,
        // The two steps in which a status read may show the chip not ready
        // come last (shows_status).
        buffer_wait, // a buffer request waits for the buffer
        busy
    };
    enum class operation { word_program, buffer_program, block_erase, lock_set, lock_clear };

    static constexpr std::uint8_t ready_bit = 0x80; // status bit 7
    static const std::array<mode_change, 256> mode_changes;
    std::uint16_t read_unit(std::uint32_t unit);
    void write_step(std::uint32_t unit, std::uint16_t value);
    std::uint16_t read_identifier(std::uint32_t unit) const;
    std::uint16_t read_cfi(std::uint32_t unit) const;
    std::uint16_t read_status_register();
    void command(std::uint32_t unit, std::uint8_t code);
    void choose_buffer_block(std::uint32_t unit);
    void buffer_word(std::uint32_t unit, std::uint16_t value);
    void lock_command(std::uint32_t unit, std::uint8_t code);
    void sequence_error();
    void take_count(std::uint16_t value);
    void request_at_once(std::uint32_t unit);
    static bool rows_alike(const nor_chip& lo, const nor_chip& hi);
    static bool confirm_both(nor_chip& lo, nor_chip& hi);
    void start(operation op, std::uint32_t unit);
    bool completes_at_once() const;
    void start_at_once(operation op, std::uint32_t unit);
    static bool start_both(nor_chip& lo, nor_chip& hi, operation op, std::uint32_t lo_unit,
                           std::uint32_t hi_unit);
    void complete();
    bool time_passed() const;
    std::uint64_t time_of(operation op, std::uint32_t unit) const;
    std::uint16_t wait_for_buffer();
    void write_while_busy(std::uint32_t unit, std::uint16_t value);
    void finish(std::uint8_t errors);
    void count_buffer_program();
    std::uint8_t refusal() const;
    bool in_list(const std::vector<std::uint32_t>& offsets, std::uint32_t block) const;
    [[gnu::noinline]] bool in_nonempty_list(const std::vector<std::uint32_t>& offsets,
                                            std::uint32_t block) const;
    void program_unit(std::uint32_t unit, std::uint16_t value);
    void keep_stuck_bits(std::uint32_t first_unit, std::uint32_t units);
    bool sequence_fault(std::uint32_t block) const;
    template <class Unit, class Word> void each_buffer_row(Unit&& unit, Word&& word);
    void clear_buffer(std::uint64_t mask);
    void program_buffer(std::uint64_t mine);
    void erase(std::uint32_t block);
    void erasing_rows(std::uint32_t block);
    double share_done() const;
    std::uint32_t flash_address(std::uint32_t unit) const;
    void tear_erase(std::uint32_t seed, double share);
    void tear_program(std::uint32_t seed, double share);
    void tear_lock(std::uint32_t seed, std::vector<torn_operation>& torn);

    std::uint32_t block_start(std::uint32_t block) const; // byte offset
    std::uint32_t block_bytes(std::uint32_t block) const;
    bool parameter_block(std::uint32_t block) const;
    void count_erase(std::uint32_t block);

    std::uint8_t* rows_;
    std::uint8_t* storage_; // unit 0 of this chip
    std::uint32_t stride_;
    std::uint32_t stride_shift_; // stride_ is 1 << stride_shift_
    std::uint32_t lane_bytes_;   // this chip's place in a row
    // The bits of a 64-bit word of rows that are this chip's.
    std::uint64_t lane_mask_;
    chip_config config_;
    std::uint32_t units_;        // 16-bit units of the chip
    std::uint32_t buffer_units_; // write buffer size in units, a power of two

    // mode_ and step_ are written one at a time and read together (as in
    // array_mode): side by side the compiler reads both with one 64-bit
    // load, which cannot take its value from the two narrower stores before
    // it and waits for them to reach the cache. Other fields lie between.
    read_mode mode_ = read_mode::array;
    std::uint8_t status_ = 0x80; // error bits; bit 7 is computed
    std::uint16_t read_config_ = 0;
    step step_ = step::none;
    std::vector<std::uint8_t> locked_;

    // The running or pending operation.
    operation op_ = operation::word_program;
    std::uint32_t op_unit_ = 0;
    std::uint16_t op_value_ = 0;
    std::uint32_t busy_left_ = 0;
    std::uint64_t ready_at_ = 0; // on the board's clock
    bool stuck_ = false;         // never ready
    bool timed_ = false;         // some operation takes time
    // A buffer request gives the buffer at once (a part with a buffer that
    // becomes ready and takes no time for the request).
    bool request_at_once_ = false;
    // Every operation completes at the write that starts it (completes_at_once).
    bool at_once_ = false;
    // No configured fault refuses a program (voltage low, locked down, failing).
    bool programs_unfaulted_ = false;

    // Write buffer: one aligned region of buffer_units_ units; units the data
    // did not reach hold 0xFFFF, which programs nothing.
    std::uint32_t buffer_block_ = 0;
    std::uint32_t buffer_block_first_ = 0; // units of that block
    std::uint32_t buffer_block_units_ = 0;
    std::uint32_t buffer_count_ = 0; // data writes the count announced
    buffer_intake intake_;
    bool buffer_started_ = false;
    bool buffer_bad_ = false;
    // The buffer rows: this chip's units of the region, the slots the data
    // did not reach 0xFFFF, so that the confirm programs the region with a
    // word-wise AND of the rows.
    std::uint8_t* buffer_rows_;
    std::uint8_t* buffer_lane_; // this chip's unit 0 there

    op_counters counters_;
    storage_pages* pages_ = nullptr;
};

} // namespace sim
