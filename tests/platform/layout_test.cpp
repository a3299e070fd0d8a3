// Flash set-up on the four board kinds: the layout chosen and adjusted, the
// windows mapped, the partition letters, and the refusals.
#include "tests/platform/rig.h"

#include "access/access.h"
#include "access/layout.h"
#include "app/options.h"
#include "platform/console.h"
#include "platform/physmem.h"
#include "sim/board.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

namespace {

using plat::board_kind;
using plat::registry;

// The partition fields of a layout, in record order.
struct partitions {
    std::int32_t max_chips, bus_width, window_count;
    std::uint32_t flash_size, boot_base, boot_size, os_base, os_size, psm_base, psm_size, reg_base,
        reg_size, rsv_base, rsv_size;
    bool operator==(const partitions&) const = default;
};

partitions partitions_of(const flash_layout& l) {
    return {l.max_chips, l.bus_width, l.window_count, l.flash_size, l.boot_base,
            l.boot_size, l.os_base,   l.os_size,      l.psm_base,   l.psm_size,
            l.reg_base,  l.reg_size,  l.rsv_base,     l.rsv_size};
}

void PrintTo(const partitions& p, std::ostream* os) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{chips %d, bus %d, windows %d, flash 0x%X, boot 0x%X+0x%X, os 0x%X+0x%X, "
                  "psm 0x%X+0x%X, reg 0x%X+0x%X, rsv 0x%X+0x%X}",
                  p.max_chips, p.bus_width, p.window_count, p.flash_size, p.boot_base, p.boot_size,
                  p.os_base, p.os_size, p.psm_base, p.psm_size, p.reg_base, p.reg_size, p.rsv_base,
                  p.rsv_size);
    *os << text;
}

constexpr partitions default16{2,        16,       1,        0x1000000, 0,       0x60000, 0x60000,
                               0x9A0000, 0xA00000, 0x580000, 0xF80000,  0x80000, 0,       0};
constexpr partitions default32{2,         32,        4,        0x2000000, 0,       0x80000, 0x80000,
                               0x1080000, 0x1100000, 0xE80000, 0x1F80000, 0x80000, 0,       0};

struct kind_case {
    board_kind kind;
    partitions layout;
    const char* adjustment; // line printed for the chip size, or ""
};

const kind_case kind_cases[] = {
    {plat::chip_16mb, default16, ""},
    {plat::chip_32mb,
     {2, 16, 4, 0x2000000, 0, 0x60000, 0x60000, 0x10A0000, 0x1100000, 0xE80000, 0x1F80000, 0x80000,
      0, 0},
     " Found 32MByte Flash (16Bit)....\n\r"},
    {plat::pair_32mb, default32, ""},
    {plat::pair_64mb,
     {2, 32, 4, 0x4000000, 0, 0x80000, 0x80000, 0x1080000, 0x2000000, 0x1F80000, 0x3F80000, 0x80000,
      0, 0},
     " Found 64MByte Flash....\n\r"},
};

void PrintTo(const kind_case& c, std::ostream* os) {
    *os << c.kind.name;
}

std::string banner(registry reg) {
    return reg == registry::sa1110 ? "Sa1110 Memctrlr..." : "Xscale Memctrlr...";
}

std::string width_line(int bus_width) {
    return bus_width == 16 ? "16Bit Bootwidth\n\r" : "32Bit Bootwidth\n\r";
}

bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

std::uint32_t first_word(const std::uint8_t* p) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The address and size that a partition letter of /D resolves to.
std::pair<std::uint32_t, std::uint32_t> letter(char name) {
    const char word[] = {'/', 'D', name, '\0'};
    options_power_on();
    split_command_line(word);
    interpret_options();
    release_command_line();
    return {options.action_address, options.action_size};
}

class LayoutSetup : public plat::board_test,
                    public ::testing::WithParamInterface<std::tuple<kind_case, registry>> {};

TEST_P(LayoutSetup, LayoutWindowsAndLettersFollowTheBoard) {
    const auto& [c, reg] = GetParam();
    open_board(c.kind, reg);
    start_console();
    flash_ptr window0 = flash_setup(1);
    const std::string text = console_text();

    // The memory controller's banner and the width come first (the driver's
    // identification line follows); the size adjustment, if any, is last.
    EXPECT_TRUE(starts_with(text, banner(reg) + width_line(c.kind.bus_width))) << text;
    if (*c.adjustment != '\0') {
        EXPECT_TRUE(text.ends_with(c.adjustment)) << text;
    }
    EXPECT_EQ(text.find("Found"), text.rfind("Found")) << text;
    if (*c.adjustment == '\0') {
        EXPECT_EQ(text.find("Found"), std::string::npos) << text;
    }

    flash_layout* layout = get_layout();
    ASSERT_EQ(layout, c.kind.bus_width == 16 ? &layout16 : &layout32);
    EXPECT_EQ(partitions_of(*layout), c.layout);
    // The layout not in use keeps its defaults.
    EXPECT_EQ(partitions_of(c.kind.bus_width == 16 ? layout32 : layout16),
              c.kind.bus_width == 16 ? default32 : default16);

    ASSERT_NE(window0, nullptr);
    EXPECT_EQ(window0, layout->windows[0]);
    for (int i = 0; i < max_windows; ++i) {
        SCOPED_TRACE(i);
        if (i >= layout->window_count) {
            EXPECT_EQ(layout->windows[i], nullptr);
            continue;
        }
        ASSERT_NE(layout->windows[i], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(layout->windows[i]) % 0x40000, 0u);
        // Window i shows the flash at physical 0x10000000 + i * 16 MB; above
        // the chip the addresses alias its low part.
        const auto window = static_cast<std::uint32_t>(i);
        EXPECT_EQ(first_word(layout->windows[i]),
                  plat::marker(window % (c.kind.flash_size / window_size)));
    }

    chip_desc* chip = get_chip();
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip, layout->chips[0]);
    EXPECT_EQ(chip, attached_chip());
    EXPECT_EQ(chip->chip_size, c.kind.flash_size);

    const std::pair<std::uint32_t, std::uint32_t> letters[] = {
        {0, c.layout.flash_size},
        {c.layout.boot_base, c.layout.boot_size},
        {c.layout.os_base, c.layout.os_size},
        {c.layout.psm_base, c.layout.psm_size},
        {c.layout.reg_base, c.layout.reg_size},
        {c.layout.rsv_base, c.layout.rsv_size},
    };
    const char names[] = "ABOPRX";
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(letter(names[i]), letters[i]);
    }
}

std::string setup_name(const ::testing::TestParamInfo<std::tuple<kind_case, registry>>& info) {
    const registry reg = std::get<1>(info.param);
    const char* family = reg == registry::sa1110   ? "sa1110"
                         : reg == registry::xscale ? "xscale"
                                                   : "no_registry_entry";
    return std::string(std::get<0>(info.param).kind.name) + "_" + family;
}

INSTANTIATE_TEST_SUITE_P(BoardKinds, LayoutSetup,
                         ::testing::Combine(::testing::ValuesIn(kind_cases),
                                            ::testing::Values(registry::xscale, registry::sa1110,
                                                              registry::missing)),
                         setup_name);

class Layout : public plat::board_test {};

TEST_F(Layout, NothingIsAttachedBeforeSetup) {
    EXPECT_EQ(get_layout(), &layout32);
    EXPECT_EQ(get_chip(), nullptr);
    EXPECT_EQ(attached_chip(), nullptr);
    EXPECT_EQ(partitions_of(layout16), default16);
    EXPECT_EQ(partitions_of(layout32), default32);
}

TEST_F(Layout, ChipNumberOutsideTheLayoutIsRefusedAfterTheWidthLine) {
    for (const board_kind& kind : {plat::chip_16mb, plat::pair_32mb}) {
        for (const std::int32_t number : {0, 3, -1}) {
            SCOPED_TRACE(std::string(kind.name) + " chip " + std::to_string(number));
            plat::power_on_all();
            open_board(kind, registry::missing);
            start_console();
            EXPECT_EQ(flash_setup(number), nullptr);
            EXPECT_EQ(console_text(), "Xscale Memctrlr..." + width_line(kind.bus_width));
            flash_layout* layout = get_layout();
            EXPECT_EQ(layout, kind.bus_width == 16 ? &layout16 : &layout32);
            for (const flash_ptr window : layout->windows) {
                EXPECT_EQ(window, nullptr);
            }
            EXPECT_EQ(get_chip(), nullptr);
            EXPECT_EQ(attached_chip(), nullptr);
        }
    }
}

TEST_F(Layout, SecondChipNumberAttachesInTheSecondEntry) {
    open_board(plat::pair_32mb, registry::missing);
    ASSERT_NE(flash_setup(2), nullptr);
    ASSERT_NE(layout32.chips[1], nullptr);
    EXPECT_EQ(get_chip(), layout32.chips[1]);
    EXPECT_EQ(attached_chip(), layout32.chips[1]);
}

TEST_F(Layout, SecondSetupChangesNothing) {
    open_board(plat::chip_32mb, registry::missing);
    flash_ptr window0 = flash_setup(1);
    ASSERT_NE(window0, nullptr);
    const flash_layout before = layout16;
    const volatile std::uint8_t* page = memctrl;

    start_console();
    EXPECT_EQ(flash_setup(1), nullptr);
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(std::memcmp(&before, &layout16, sizeof before), 0);
    EXPECT_EQ(memctrl, page);
    EXPECT_EQ(get_chip(), layout16.chips[0]);
}

TEST_F(Layout, TeardownReleasesEveryWindowAndDetachesTheChip) {
    open_board(plat::pair_32mb, registry::missing);
    ASSERT_NE(flash_setup(1), nullptr);
    flash_ptr windows[max_windows];
    std::memcpy(windows, layout32.windows, sizeof windows);
    chip_desc* chip = get_chip();

    EXPECT_EQ(flash_teardown(), 0);
    for (flash_ptr window : windows) {
        // Already released: there is no reservation at the window any more.
        EXPECT_FALSE(sim::phys_release(window));
    }
    for (flash_ptr window : layout32.windows) {
        EXPECT_EQ(window, nullptr);
    }
    EXPECT_EQ(attached_chip(), nullptr);
    EXPECT_EQ(get_chip(), chip);
    // The partition table stays as the set-up left it.
    EXPECT_EQ(partitions_of(layout32), default32);

    // The flash is not set up a second time.
    start_console();
    EXPECT_EQ(flash_setup(1), nullptr);
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(attached_chip(), nullptr);
}

// The address space runs out at the register page, at window 0 or at window 1.
class LayoutMappingFailure : public plat::board_test {};

TEST_F(LayoutMappingFailure, WithoutTheRegisterPageNothingIsRead) {
    open_board(plat::chip_16mb, registry::missing);
    plat::fill_address_space(0);
    start_console();
    EXPECT_EQ(get_bootwidth(), 32);
    EXPECT_EQ(memctrl, nullptr);
    EXPECT_EQ(get_ramsize(), 0);
    EXPECT_EQ(console_text(), "Xscale Memctrlr...Xscale Memctrlr...RamSize 0 MByte\n\r");
}

TEST_F(LayoutMappingFailure, WithoutWindow0NoChipIsAttached) {
    open_board(plat::chip_16mb, registry::missing);
    plat::fill_address_space(1);
    start_console();
    EXPECT_EQ(flash_setup(1), nullptr);
    EXPECT_EQ(console_text(), "Xscale Memctrlr...16Bit Bootwidth\n\r");
    EXPECT_EQ(get_layout(), &layout16);
    EXPECT_EQ(layout16.windows[0], nullptr);
    EXPECT_EQ(get_chip(), nullptr);
    EXPECT_EQ(attached_chip(), nullptr);
    EXPECT_EQ(flash_erase(0, 0x20000), flash_no_chip);
    EXPECT_EQ(flash_teardown(), 0);
}

TEST_F(LayoutMappingFailure, LaterWindowMissingKeepsWhatWasMapped) {
    open_board(plat::pair_64mb, registry::missing);
    plat::fill_address_space(2);
    verbosity = 0;
    EXPECT_EQ(flash_setup(1), nullptr);
    ASSERT_EQ(get_layout(), &layout32);
    flash_ptr window0 = layout32.windows[0];
    ASSERT_NE(window0, nullptr);
    EXPECT_EQ(first_word(window0), plat::marker(0));
    for (int i = 1; i < max_windows; ++i) {
        EXPECT_EQ(layout32.windows[i], nullptr);
    }
    // The driver stays attached; the 64 MB adjustment is not made.
    ASSERT_NE(get_chip(), nullptr);
    EXPECT_EQ(attached_chip(), get_chip());
    EXPECT_EQ(get_chip()->chip_size, 0x4000000u);
    EXPECT_EQ(partitions_of(layout32), default32);
    // Window 0 is there to work in; the flash beyond it has no window.
    EXPECT_EQ(flash_erase(0x1000000, 0x1040000), -1);
    const std::uint8_t data[4] = {};
    EXPECT_EQ(flash_write(data, 0x1000000, sizeof data), -1);

    EXPECT_EQ(flash_teardown(), 0);
    EXPECT_FALSE(sim::phys_release(window0));
}

} // namespace
