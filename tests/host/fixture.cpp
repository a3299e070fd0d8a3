#include "tests/host/fixture.h"

#include "platform/host/host.h"
#include "sim/board.h"

#include <gtest/gtest.h>

namespace host_test {

std::string address_pattern(std::uint32_t size) {
    std::string bytes(size, '\0');
    for (std::uint32_t at = 0; at < size; at += 4) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            bytes[at + k] = static_cast<char>((at >> (8 * k)) & 0xFF);
        }
    }
    return bytes;
}

open_board::open_board(const std::string& board_toml, std::uint32_t flash_size, bool pattern) {
    test::make_board(dir_.path(), board_toml, flash_size);
    if (pattern) {
        test::write_file(dir_ / "flash.bin", address_pattern(flash_size));
    }
    host_power_on();
    std::string error;
    EXPECT_TRUE(sim::board_open(dir_.path(), error)) << error;
}

open_board::~open_board() {
    host_power_on();
    sim::board_power_on();
}

std::string open_board::events() const {
    return test::read_file(dir_ / "events.log");
}

} // namespace host_test
