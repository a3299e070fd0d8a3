// Physical mappings, the processor family, the boot bus width and the RAM size,
// against the services of a simulated board.
#include "tests/platform/rig.h"

#include "flashdrv/bus.h"
#include "platform/console.h"
#include "platform/physmem.h"
#include "sim/board.h"

#include <cstdint>
#include <cstring>
#include <ostream>

namespace {

using plat::registry;

bool aligned(const void* p, std::uintptr_t alignment) {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

class PhysMem : public plat::board_test {};

TEST_F(PhysMem, RegisterMappingKeepsTheOffsetWithinItsPage) {
    open_board(plat::pair_32mb, registry::missing);
    auto* reg = static_cast<std::uint8_t*>(map_physical(0x40F00008, 0, 0x8000, false));
    ASSERT_NE(reg, nullptr);
    // The reservation starts on a page; the pointer is 8 bytes into it.
    EXPECT_TRUE(aligned(reg - 8, 0x1000));
    // A store through the pointer reaches the reset register at 0x40F00008.
    bus_write32(reg, 0);
    EXPECT_EQ(sim::reset_register_written(), std::uint32_t{0});
    // The whole reservation goes, whichever byte of its first page is named.
    EXPECT_EQ(unmap_physical(reg, 0x8000), 1);
    EXPECT_FALSE(sim::phys_release(reg - 8));
}

TEST_F(PhysMem, PageAlignedMappingStartsAtItsReservation) {
    open_board(plat::pair_32mb, registry::missing);
    auto* flash = static_cast<std::uint8_t*>(map_physical(0x10000000, 0, 0x1000000, false));
    ASSERT_NE(flash, nullptr);
    EXPECT_TRUE(aligned(flash, sim::reservation_alignment));
    std::uint32_t first = 0;
    std::memcpy(&first, flash, sizeof first);
    EXPECT_EQ(first, plat::marker(0));
    // Window 1's physical placement shows the second 16 MB.
    auto* second = static_cast<std::uint8_t*>(map_physical(0x11000000, 0, 0x1000000, false));
    ASSERT_NE(second, nullptr);
    std::memcpy(&first, second, sizeof first);
    EXPECT_EQ(first, plat::marker(1));
    EXPECT_EQ(unmap_physical(flash + 0x123, 0x1000000), 1);
    EXPECT_EQ(unmap_physical(second, 0), 1);
}

TEST_F(PhysMem, FailedBindingGivesNull) {
    open_board(plat::pair_32mb, registry::missing);
    // Nothing of the board lies at 0x20000000, nor above 4 GB, where the
    // high word puts the flash address 0x10000000.
    EXPECT_EQ(map_physical(0x20000000, 0, 0x1000, false), nullptr);
    EXPECT_EQ(map_physical(0x10000000, 1, 0x1000, false), nullptr);
    EXPECT_NE(map_physical(0x10000000, 0, 0x1000, false), nullptr);
}

struct family_case {
    registry reg;
    std::uint32_t mask;
    std::int32_t xscale;
    const char* text;
};

void PrintTo(const family_case& c, std::ostream* os) {
    *os << "registry " << static_cast<int>(c.reg) << ", mask 0x" << std::hex << c.mask;
}

class ProcessorFamily : public plat::board_test,
                        public ::testing::WithParamInterface<family_case> {};

TEST_P(ProcessorFamily, RegistryValueTellsTheFamily) {
    const family_case& c = GetParam();
    open_board(plat::pair_32mb, c.reg);
    verbosity = c.mask;
    start_console();
    EXPECT_EQ(is_xscale(), c.xscale);
    EXPECT_EQ(console_text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    IsXscale, ProcessorFamily,
    ::testing::Values(family_case{registry::sa1110, 0x100, 0, "dw = 0xa8050000\n\r"},
                      family_case{registry::xscale, 0x100, 1, "dw = 0x40100000\n\r"},
                      family_case{registry::missing, 0x100, 1,
                                  "Registry Entry for serial not found\n\r"},
                      // Debug detail is not in the initial mask.
                      family_case{registry::sa1110, 0x7F, 0, ""},
                      family_case{registry::missing, 0x7F, 1, ""}));

struct width_case {
    registry reg;
    std::uint32_t boot_width_register;
    std::int32_t width;
};

void PrintTo(const width_case& c, std::ostream* os) {
    *os << "registry " << static_cast<int>(c.reg) << ", register 0x" << std::hex
        << c.boot_width_register;
}

class BootWidth : public plat::board_test, public ::testing::WithParamInterface<width_case> {};

TEST_P(BootWidth, BootWidthBitOfTheFamily) {
    const width_case& c = GetParam();
    char line[48];
    std::snprintf(line, sizeof line, "boot_width_register = 0x%X\n", c.boot_width_register);
    open_board(plat::board_toml(plat::pair_32mb, c.reg) + line, plat::pair_32mb.flash_size);
    start_console();
    EXPECT_EQ(get_bootwidth(), c.width);
    EXPECT_EQ(console_text(),
              c.reg == registry::sa1110 ? "Sa1110 Memctrlr..." : "Xscale Memctrlr...");
    ASSERT_NE(memctrl, nullptr);
    EXPECT_TRUE(aligned(const_cast<const std::uint8_t*>(memctrl), 0x1000));
}

INSTANTIATE_TEST_SUITE_P(GetBootwidth, BootWidth,
                         ::testing::Values(width_case{registry::xscale, 0x8, 16},
                                           width_case{registry::xscale, 0x0, 32},
                                           width_case{registry::xscale, 0xFFFFFFF7, 32},
                                           // Bit 2 means nothing on the XScale.
                                           width_case{registry::xscale, 0x4, 32},
                                           width_case{registry::missing, 0x7FF8, 16},
                                           width_case{registry::sa1110, 0x4, 16},
                                           width_case{registry::sa1110, 0x0, 32},
                                           // Only bit 2 counts on the SA-1110.
                                           width_case{registry::sa1110, 0x8, 32},
                                           width_case{registry::sa1110, 0xFFFFFFFB, 32}));

struct ram_case {
    std::uint32_t sdram_config;
    std::int32_t size;
    const char* line;
};

void PrintTo(const ram_case& c, std::ostream* os) {
    *os << "sdram_config 0x" << std::hex << c.sdram_config;
}

class RamSize : public plat::board_test, public ::testing::WithParamInterface<ram_case> {};

TEST_P(RamSize, SizeFromTheSdramConfigurationWord) {
    const ram_case& c = GetParam();
    char line[48];
    std::snprintf(line, sizeof line, "sdram_config = 0x%X\n", c.sdram_config);
    open_board(plat::board_toml(plat::pair_32mb, registry::missing) + line,
               plat::pair_32mb.flash_size);
    // The first call maps the memory controller itself.
    start_console();
    EXPECT_EQ(get_ramsize(), c.size);
    EXPECT_EQ(console_text(), std::string("Xscale Memctrlr...") + c.line);
    // Later calls read the page already mapped.
    const volatile std::uint8_t* page = memctrl;
    start_console();
    EXPECT_EQ(get_ramsize(), c.size);
    EXPECT_EQ(console_text(), c.line);
    EXPECT_EQ(memctrl, page);
}

INSTANTIATE_TEST_SUITE_P(GetRamsize, RamSize,
                         ::testing::Values(ram_case{0xC9, 64 << 20, "RamSize 64 MByte\n\r"},
                                           ram_case{0xCB, 128 << 20, "RamSize 128 MByte\n\r"},
                                           ram_case{0x4C, 16 << 20, "RamSize 16 MByte\n\r"},
                                           ram_case{0, 4 << 20, "RamSize 4 MByte\n\r"},
                                           // Bit 14 gives 12 columns whatever bits 3-4 hold.
                                           ram_case{0x4049, 256 << 20, "RamSize 256 MByte\n\r"},
                                           ram_case{0x4059, 256 << 20, "RamSize 256 MByte\n\r"}));

} // namespace
