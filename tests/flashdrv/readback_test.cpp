// Whatever either driver programs reads back from the flash exactly: every
// length from 0 to 300 bytes at every unit alignment within a 32-byte window,
// in the middle of a block and across a block end, for chips with each size
// of write buffer and for a pair that is programmed unit by unit.
#include "tests/flashdrv/flash_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace flashdrv_test {
namespace {

struct driver_row {
    const char* name;
    int chips;
    std::uint16_t device;
    chip_desc* (*attach)(flash_ptr window);
    std::uint32_t unit_bytes;
    std::uint32_t block_bytes;
    std::uint32_t word_mode_limit; // longest run programmed unit by unit (no write buffer: all)
    std::uint32_t buffer_bytes;    // one write buffer of the bus (both chips of a pair)
};

const driver_row rows[] = {
    {"chip16_buffer32", 1, 0x0018, attach_flash16, 2, 128 * kib, 16, 32},
    {"chip16_buffer64", 1, 0x8802, attach_flash16, 2, 128 * kib, 16, 64},
    {"pair_buffer64", 2, 0x0018, attach_flash32, 4, 256 * kib, 32, 64},
    {"pair_buffer128", 2, 0x8802, attach_flash32, 4, 256 * kib, 32, 128},
    {"pair_unit_by_unit", 2, 0x0015, attach_flash32, 4, 256 * kib, 0xFFFFFFFF, 64},
};

void PrintTo(const driver_row& row, std::ostream* out) {
    *out << row.name;
}

constexpr std::uint32_t max_length = 300;
constexpr std::uint32_t window = 32;
constexpr std::uint32_t margin = 64; // checked untouched on either side

class ReadBack : public driver_test, public ::testing::WithParamInterface<driver_row> {
  protected:
    // The row's chip (or pair) without lock bits, so that every block takes
    // a program at once.
    static flash_board unlocked_board(const driver_row& r) {
        sim::chip_config config = chip(r.device);
        config.locks = sim::lock_model::none;
        return r.chips == 2 ? flash_board(config, config) : flash_board(config);
    }
};

TEST_P(ReadBack, EveryLengthAtEveryAlignment) {
    const driver_row& r = GetParam();
    flash_board board = unlocked_board(r);
    board.stop_trace();
    const chip_desc* desc = r.attach(board.base());

    // Window starts: inside the second block, and 160 bytes before its end.
    const std::uint32_t starts[] = {r.block_bytes + 0x100, 2 * r.block_bytes - 160};
    std::vector<std::string> failures;
    for (const std::uint32_t start : starts) {
        for (std::uint32_t align = 0; align < window; align += r.unit_bytes) {
            for (std::uint32_t length = 0; length <= max_length; ++length) {
                const std::uint32_t destination = start + align;
                const std::uint32_t programmed =
                    (length + r.unit_bytes - 1) / r.unit_bytes * r.unit_bytes;
                const std::uint32_t area = start - margin;
                const std::uint32_t area_end = start + window + max_length + margin;
                std::memset(board.at(area), 0xFF, area_end - area);
                // The source goes on past the run; those bytes must not reach
                // the flash, whose bytes past the run stay erased.
                const std::vector<std::uint8_t> source =
                    pattern(programmed, static_cast<std::uint8_t>(length + align));

                const std::int32_t result =
                    desc->ops.write_buffer(source.data(), board.at(destination), length);

                std::vector<std::uint8_t> expected(area_end - area, 0xFF);
                std::copy(source.begin(), source.begin() + length,
                          expected.begin() + (destination - area));
                const bool buffered = length > r.word_mode_limit;
                if (result != (buffered ? 1 : 0) ||
                    std::memcmp(board.at(area), expected.data(), expected.size()) != 0) {
                    std::ostringstream what;
                    what << std::hex << "destination 0x" << destination << std::dec << " length "
                         << length << " result " << result;
                    failures.push_back(what.str());
                }
            }
        }
    }
    std::ostringstream shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 10); ++i) {
        shown << failures[i] << "\n";
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " writes differ, first:\n" << shown.str();
}

// Whether bytes [at, at + n) of data are all 0xFF.
bool all_erased(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t n) {
    return std::all_of(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](std::uint8_t b) { return b == 0xFF; });
}

// How many of the pieces of `size` bytes that data divides into hold a byte
// other than 0xFF.
std::uint64_t pieces_with_data(const std::vector<std::uint8_t>& data, std::size_t size) {
    std::uint64_t n = 0;
    for (std::size_t at = 0; at < data.size(); at += size) {
        n += all_erased(data, at, std::min(size, data.size() - at)) ? 0 : 1;
    }
    return n;
}

// Into an erased block, with the erased data left out, no buffer program
// and no unit program whose data are all 0xFF reaches the chips, and the
// flash still reads as the whole run; without it every one is sent.
TEST_P(ReadBack, ErasedDataLeftOutSendsNoProgramOfOnly0xFF) {
    const driver_row& r = GetParam();
    flash_board board = unlocked_board(r);
    board.stop_trace();
    const chip_desc* desc = r.attach(board.base());
    const bool by_unit = r.word_mode_limit == 0xFFFFFFFF;
    const std::size_t buffer = r.buffer_bytes;

    struct run_case {
        const char* what;
        std::uint32_t length;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> erased; // offset, length
    };
    const run_case cases[] = {
        // Whole buffers: two of only 0xFF, one with a single byte of data.
        {"buffers",
         static_cast<std::uint32_t>(8 * buffer),
         {{buffer, buffer}, {4 * buffer, buffer}, {6 * buffer, buffer - 1}}},
        // Unit by unit: two units of only 0xFF, one with a byte of data.
        {"units",
         std::min(r.word_mode_limit, 32U),
         {{r.unit_bytes, 2 * r.unit_bytes}, {4 * r.unit_bytes, r.unit_bytes - 1}}},
        // All 0xFF: nothing at all is programmed.
        {"nothing", static_cast<std::uint32_t>(2 * buffer), {{0, 2 * buffer}}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> data = pattern(c.length, 3);
        for (const auto& [at, n] : c.erased) {
            std::fill_n(data.begin() + at, n, 0xFF);
        }
        const bool units = by_unit || c.length <= r.word_mode_limit;
        const std::uint64_t sent = pieces_with_data(data, units ? r.unit_bytes : buffer);
        const std::uint64_t all =
            (c.length + (units ? r.unit_bytes : buffer) - 1) / (units ? r.unit_bytes : buffer);
        for (const bool skip : {true, false}) {
            SCOPED_TRACE(skip ? "erased data left out" : "every unit programmed");
            std::memset(board.at(r.block_bytes), 0xFF, r.block_bytes);
            board.bank().reset_counters();
            set_skip_erased_data(skip);
            const std::int32_t result =
                desc->ops.write_buffer(data.data(), board.at(r.block_bytes), c.length);
            set_skip_erased_data(false);
            EXPECT_EQ(result, units ? 0 : 1);
            EXPECT_EQ(std::memcmp(board.at(r.block_bytes), data.data(), c.length), 0);
            const sim::op_counters n = board.bank().chip_counters(0);
            EXPECT_EQ(units ? n.word_programs : n.buffer_programs, skip ? sent : all);
            EXPECT_EQ(units ? n.buffer_programs : n.word_programs, 0u);
        }
    }
}

// Asked to, the drivers send a short run at a boundary of eight units
// through the write buffer as one program, where the part has a buffer; a
// part programmed unit by unit still takes a unit program for each unit.
TEST_P(ReadBack, ShortRunGoesThroughTheBufferWhenAsked) {
    const driver_row& r = GetParam();
    flash_board board = unlocked_board(r);
    board.stop_trace();
    const chip_desc* desc = r.attach(board.base());
    const bool by_unit = r.word_mode_limit == 0xFFFFFFFF;
    const std::uint32_t longest = 8 * r.unit_bytes;
    for (std::uint32_t length = 1; length <= longest; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<std::uint8_t> data = pattern(longest, static_cast<std::uint8_t>(length));
        std::memset(board.at(r.block_bytes), 0xFF, r.block_bytes);
        board.bank().reset_counters();
        set_buffer_short_runs(true);
        const std::int32_t result =
            desc->ops.write_buffer(data.data(), board.at(r.block_bytes), length);
        set_buffer_short_runs(false);
        EXPECT_EQ(result, by_unit ? 0 : 1);
        std::vector<std::uint8_t> expected(data.begin(), data.begin() + length);
        expected.resize(longest, 0xFF);
        EXPECT_EQ(std::memcmp(board.at(r.block_bytes), expected.data(), longest), 0);
        const sim::op_counters n = board.bank().chip_counters(0);
        const std::uint64_t units = (length + r.unit_bytes - 1) / r.unit_bytes;
        EXPECT_EQ(n.buffer_programs, by_unit ? 0U : 1U);
        EXPECT_EQ(n.word_programs, by_unit ? units : 0U);
    }
}

std::string row_name(const ::testing::TestParamInfo<driver_row>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReadBack, ::testing::ValuesIn(rows), row_name);

} // namespace
} // namespace flashdrv_test
