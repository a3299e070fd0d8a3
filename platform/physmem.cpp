#include "platform/physmem.h"

#include "flashdrv/bus.h"
#include "platform/console.h"
#include "platform/services.h"

namespace {

// Where the serial driver's registry entry tells the two processor families
// apart: its I/O base is 0xA8050000 only on an SA-1110.
constexpr const char* serial_key = "Drivers\\BuiltIn\\Serial";
constexpr const char* serial_value = "IoBase";
constexpr std::uint32_t sa1110_serial_iobase = 0xA8050000;

// The memory controller of each family: where its register page lies, which
// register holds the ROM bus width of chip select 0 (the boot flash) and the
// bit that means 16 bits there.
struct memory_controller {
    const char* banner;
    std::uint32_t phys_base;
    std::uint32_t boot_width_offset;
    std::uint32_t boot_width_16;
};

constexpr memory_controller sa1110_memctrl = {"Sa1110 Memctrlr...", 0xA0000000, 16, 0x4};
constexpr memory_controller xscale_memctrl = {"Xscale Memctrlr...", 0x48000000, 8, 0x8};

constexpr std::uint32_t memctrl_page_size = 4096;
constexpr std::uint32_t sdram_config_offset = 0;

// Fields of the SDRAM configuration word.
constexpr std::uint32_t sdram_wide_columns = 0x4000; // 12 column address bits
constexpr std::uint32_t sdram_columns = 0x18;        // column bits - 8
constexpr std::uint32_t sdram_rows = 0x60;           // row bits - 11
constexpr std::uint32_t sdram_16bit = 0x4;           // 2 bytes per access, else 4
constexpr std::uint32_t sdram_four_banks = 0x80;     // four internal banks, else two
constexpr std::uint32_t sdram_second_partition = 0x2;

// One 32-bit load from the register page.
std::uint32_t read_register(std::uint32_t offset) {
    return bus_read32(const_cast<const std::uint8_t*>(memctrl) + offset);
}

// The boot bus width that the boot-width register word of the family gives.
std::int32_t bus_width_by(const memory_controller& family, std::uint32_t word) {
    return (word & family.boot_width_16) != 0 ? 16 : 32;
}

std::int32_t report_ramsize(std::int32_t size) {
    print_msg(msg_progress, "RamSize %d MByte\n\r", static_cast<int>(size >> 20));
    return size;
}

} // namespace

volatile std::uint8_t* memctrl = nullptr;

void* map_physical(std::uint32_t low, std::uint32_t high, std::uint32_t size, std::uint8_t cached) {
    const std::uint32_t page = system_page_size();
    const std::uint32_t offset = low & (page - 1);
    const std::uint32_t total = size + offset;
    void* base = reserve_virtual(total);
    if (base == nullptr) {
        return nullptr;
    }
    const std::uint32_t phys_word = (high << 24) | ((low & ~(page - 1)) >> 8);
    const std::uint32_t protection =
        cached != 0 ? page_readwrite_physical : page_readwrite_physical_nocache;
    if (!bind_physical(base, phys_word, total, protection)) {
        // The mapping has failed already; giving the reservation back is all
        // that is left to try.
        (void)release_virtual(base);
        return nullptr;
    }
    return static_cast<std::uint8_t*>(base) + offset;
}

std::int32_t unmap_physical(void* pointer, std::uint32_t /*size*/) {
    const std::uintptr_t in_page =
        reinterpret_cast<std::uintptr_t>(pointer) & (system_page_size() - 1);
    return release_virtual(static_cast<std::uint8_t*>(pointer) - in_page) ? 1 : 0;
}

std::int32_t is_xscale() {
    registry_key key = nullptr;
    std::uint32_t word = 0;
    if (registry_open(serial_key, &key) == 0 &&
        registry_query_dword(key, serial_value, &word) == 0) {
        print_msg(msg_debug, "dw = 0x%x\n\r", static_cast<unsigned>(word));
        return word == sa1110_serial_iobase ? 0 : 1;
    }
    print_msg(msg_debug, "Registry Entry for serial not found\n\r");
    return 1;
}

std::int32_t get_bootwidth() {
    const memory_controller& family = is_xscale() != 0 ? xscale_memctrl : sa1110_memctrl;
    print_msg(msg_progress, "%s", family.banner);
    memctrl = static_cast<volatile std::uint8_t*>(
        map_physical(family.phys_base, 0, memctrl_page_size, false));
    // Without the register page there is nothing to read; the board then
    // counts as one with a 32-bit boot bus.
    if (memctrl == nullptr) {
        return 32;
    }
    return bus_width_by(family, read_register(family.boot_width_offset));
}

std::int32_t get_ramsize() {
    if (memctrl == nullptr) {
        get_bootwidth();
    }
    // Without the register page the size is not known.
    if (memctrl == nullptr) {
        return report_ramsize(0);
    }
    const std::uint32_t size = sdram_size(read_register(sdram_config_offset));
    return report_ramsize(static_cast<std::int32_t>(size));
}

std::int32_t boot_width_of(bool xscale, std::uint32_t boot_width_register) {
    return bus_width_by(xscale ? xscale_memctrl : sa1110_memctrl, boot_width_register);
}

std::uint32_t sdram_size(std::uint32_t sdram_config) {
    const std::uint32_t w = sdram_config;
    const std::uint32_t columns =
        (w & sdram_wide_columns) != 0 ? 12 : 8 + ((w & sdram_columns) >> 3);
    const std::uint32_t rows = 11 + ((w & sdram_rows) >> 5);
    const std::uint32_t width = (w & sdram_16bit) != 0 ? 1 : 2;
    const std::uint32_t banks = (w & sdram_four_banks) != 0 ? 2 : 1;
    std::uint32_t size = 1u << (columns + rows + width + banks);
    if ((w & sdram_second_partition) != 0) {
        size *= 2;
    }
    return size;
}

void physmem_power_on() {
    memctrl = nullptr;
}
