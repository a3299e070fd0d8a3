#include "tests/platform/rig.h"

#include "access/layout.h"
#include "app/options.h"
#include "flashdrv/chip.h"
#include "platform/console.h"
#include "platform/host/host.h"
#include "platform/physmem.h"
#include "sim/board.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace plat {

std::string board_toml(const board_kind& kind, registry reg) {
    std::string toml = "bus_width = " + std::to_string(kind.bus_width) + "\n";
    char line[64];
    std::snprintf(line, sizeof line, "device_code = 0x%04X\n", kind.device_code);
    toml += line;
    if (reg == registry::sa1110) {
        toml += "serial_iobase = 0xA8050000\n";
    } else if (reg == registry::xscale) {
        toml += "serial_iobase = 0x40100000\n";
    }
    return toml;
}

std::uint32_t marker(std::uint32_t window) {
    return 0x5A5A0000u | window;
}

void fill_address_space(int left_free) {
    std::vector<void*> taken;
    while (void* base = sim::phys_reserve(window_size)) {
        taken.push_back(base);
    }
    ASSERT_GE(taken.size(), static_cast<std::size_t>(left_free));
    for (int i = 0; i < left_free; ++i) {
        ASSERT_TRUE(sim::phys_release(taken[static_cast<std::size_t>(i)]));
    }
}

void power_on_all() {
    sim::board_power_on();
    host_power_on();
    console_power_on();
    options_power_on();
    physmem_power_on();
    layout_power_on();
    flash16_power_on();
    flash32_power_on();
}

void board_test::SetUp() {
    power_on_all();
}

void board_test::TearDown() {
    if (capturing_) {
        console_text();
    }
    release_command_line();
    power_on_all();
}

void board_test::open_board(const std::string& toml, std::uint32_t flash_size, std::uint8_t fill) {
    const auto dir = dir_ / ("board" + std::to_string(++boards_));
    test::make_board(dir, toml, flash_size, fill);
    {
        std::fstream flash(dir / "flash.bin", std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint32_t i = 0; i * window_size < flash_size; ++i) {
            const std::uint32_t word = marker(i);
            const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8),
                                   static_cast<char>(word >> 16), static_cast<char>(word >> 24)};
            flash.seekp(static_cast<std::streamoff>(i) * window_size);
            flash.write(bytes, sizeof bytes);
        }
        ASSERT_TRUE(flash.good());
    }
    std::string error;
    ASSERT_TRUE(sim::board_open(dir, error)) << error;
}

void board_test::open_board(const board_kind& kind, registry reg) {
    open_board(board_toml(kind, reg), kind.flash_size);
}

void board_test::start_console() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    capturing_ = true;
}

std::string board_test::console_text() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
}

} // namespace plat
