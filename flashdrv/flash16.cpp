// 16-bit chip driver: identification, geometry and device list of one flash
// chip on a 16-bit bus; unlock, erase and programming are the shared steps,
// each erase and write preceded by a new identification of the chip.
#include "flashdrv/flash16.h"

#include "platform/console.h"
#include "platform/services.h"

#include <cstdint>

namespace flash16 {
namespace {

driver_state drv = steps::power_on_state(operations);

void show_id_line_once() {
    if (!steps::first_identification()) {
        return;
    }
    const chip_desc& d = drv.desc;
    print_msg(msg_progress, "Flash16 Id:0x%x Size:0x%x Wb%d b%d,0x%x,0x%x\n\r",
              static_cast<unsigned>(d.device_id), static_cast<unsigned>(d.chip_size),
              static_cast<int>(drv.wb_units), static_cast<int>(d.bootblk_count),
              static_cast<unsigned>(d.bootblk_size), static_cast<unsigned>(d.sector_size));
}

// The chip is identified again at cur_base before every erase and write, and
// its code decides.
bool identified_as_supported() {
    return is_supported(identify(drv.cur_base));
}

} // namespace

driver_state& layout::state() {
    return drv;
}

std::int32_t probe(flash_ptr base) {
    (void)identify(base);
    return 0;
}

std::uint32_t identify(flash_ptr base) {
    steps::command(base, flash_cmd::read_array);
    const std::uint32_t device = steps::read_identifiers(base);
    (void)lookup_geometry();
    show_id_line_once();
    return device;
}

std::uint32_t set_read_config(std::uint32_t flag) {
    return flag;
}

std::uint32_t lookup_geometry() {
    return steps::apply_geometry(part_key(static_cast<std::uint16_t>(drv.device)));
}

bool is_supported(std::uint32_t device_code) {
    // Only the low 16 bits are the chip's code.
    return single_chip_accepts(static_cast<std::uint16_t>(device_code & 0xFFFF));
}

std::int32_t erase_block(flash_ptr block) {
    return steps::erase(block, identified_as_supported());
}

std::int32_t erase_range(flash_ptr start, flash_ptr end) {
    (void)identify(drv.cur_base);
    return steps::erase_range(start, end, erase_block);
}

std::int32_t program_word(flash_ptr address, std::uint32_t value) {
    if (steps::program(address, static_cast<std::uint16_t>(value)) < 0) {
        return -1;
    }
    return steps::program(address + layout::unit_bytes, static_cast<std::uint16_t>(value >> 16));
}

std::int32_t write_buffer(const void* source, flash_ptr destination, std::uint32_t length) {
    const part_writes how =
        identified_as_supported() ? part_writes::buffered : part_writes::refused;
    return steps::write(source, destination, length, how, buffered_write);
}

std::int32_t buffered_write(const void* source, flash_ptr destination, std::uint32_t length) {
    const bool supported = identified_as_supported();
    return steps::buffered_write(source, destination, length, supported);
}

} // namespace flash16

chip_desc* attach_flash16(flash_ptr window) {
    // The single chip's size comes from the second identification only.
    return flash16::steps::attach(window, false, flash16::identify);
}

std::uint32_t get_sectorsize(flash_ptr address) {
    return flash16::steps::block_size_at(address, [](std::uint32_t below, std::uint32_t) {
        console_print("get_sectorsize(0x%x) called without offset to baseadr",
                      static_cast<unsigned>(below));
    });
}

void flash16_power_on() {
    flash16::drv = flash16::steps::power_on_state(flash16::operations);
    spin_power_on();
}
