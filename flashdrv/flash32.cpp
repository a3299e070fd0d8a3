// 32-bit paired-chip driver: identification, geometry, device lists and read
// configuration of two 16-bit chips on a 32-bit bus; unlock, erase and
// programming are the shared steps, decided by the device word remembered
// from the last identification or lock read.
#include "flashdrv/flash32.h"

#include "platform/console.h"
#include "platform/services.h"

#include <cstdint>

namespace flash32 {
namespace {

// The configuration value each chip sees is its word address: byte 0x20000
// on the pair is word 0x8000 in each chip.
constexpr std::uint32_t read_config_offset = 0x20000;

driver_state drv = steps::power_on_state(operations);

// Whether an identification shows the pair's line: a probe does not, and yet
// uses up the line's one chance a run.
enum class id_line { shown, silent };

void show_id_line_once(id_line line) {
    const bool first = steps::first_identification();
    if (first && line == id_line::shown) {
        print_msg(msg_progress, "Flash32 Id:0x%x Wb%d b%d,0x%x,0x%x\n\r",
                  static_cast<unsigned>(drv.device & 0xFFFF), static_cast<int>(drv.wb_units),
                  static_cast<int>(drv.desc.bootblk_count),
                  static_cast<unsigned>(drv.desc.bootblk_size),
                  static_cast<unsigned>(drv.found_block_size));
    }
}

std::uint32_t identify_pair(flash_ptr base, id_line line) {
    steps::command(base, flash_cmd::read_array);
    steps::command(base, flash_cmd::read_array);
    (void)steps::read_identifiers(base);
    (void)lookup_geometry();
    show_id_line_once(line);
    return drv.device;
}

} // namespace

driver_state& layout::state() {
    return drv;
}

std::int32_t probe(flash_ptr base) {
    (void)identify_pair(base, id_line::silent);
    return 0;
}

std::uint32_t identify(flash_ptr base) {
    return identify_pair(base, id_line::shown);
}

std::uint32_t set_read_config(std::uint32_t flag) {
    steps::command(drv.cur_base, flash_cmd::read_array);
    steps::command(drv.cur_base, flash_cmd::lock_setup);
    steps::command(flag != 0 ? drv.cur_base + read_config_offset : drv.cur_base,
                   flash_cmd::read_config);
    return 0;
}

std::uint32_t lookup_geometry() {
    return steps::apply_geometry(drv.device);
}

bool is_erasable(std::uint32_t device_word) {
    return pair_writes(device_word) != part_writes::refused;
}

bool is_buffered(std::uint32_t device_word) {
    return pair_writes(device_word) == part_writes::buffered;
}

std::int32_t erase_block(flash_ptr block) {
    return steps::erase(block, is_erasable(drv.device));
}

std::int32_t erase_range(flash_ptr start, flash_ptr end) {
    return steps::erase_range(start, end, erase_block);
}

std::int32_t program_unit(flash_ptr address, std::uint16_t value) {
    const flash_ptr aligned = steps::round_down(address, layout::unit_bytes);
    const std::uint32_t old = layout::read(aligned);
    // Bit 1 of the address selects the high chip; the other chip is
    // programmed with the value it already holds.
    const std::uint32_t updated = (steps::address_of(address) & 2) != 0
                                      ? std::uint32_t{value} << 16 | (old & 0xFFFF)
                                      : (old & 0xFFFF0000) | value;
    return steps::program(aligned, updated);
}

std::int32_t write_buffer(const void* source, flash_ptr destination, std::uint32_t length) {
    return steps::write(source, destination, length, pair_writes(drv.device), buffered_write);
}

std::int32_t buffered_write(const void* source, flash_ptr destination, std::uint32_t length) {
    return steps::buffered_write(source, destination, length, is_buffered(drv.device));
}

} // namespace flash32

chip_desc* attach_flash32(flash_ptr window) {
    // The pair's size is the one its first identification found.
    return flash32::steps::attach(window, true, flash32::identify);
}

std::uint32_t get32_sectorsize(flash_ptr address) {
    return flash32::steps::block_size_at(address, [](std::uint32_t below, std::uint32_t base) {
        console_print("get32_sectorsize(0x%x) called without offset to baseadr 0x%x\n\r",
                      static_cast<unsigned>(below), static_cast<unsigned>(base));
    });
}

void flash32_power_on() {
    flash32::drv = flash32::steps::power_on_state(flash32::operations);
    spin_power_on();
}
