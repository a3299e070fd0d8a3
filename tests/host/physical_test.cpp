// The physical address space of the simulated board: flash windows that
// alias the flash as the chip's address lines do, the memory controller of
// the board's family, the reset controller, and nothing else.
#include "tests/host/fixture.h"

#include "flashdrv/bus.h"
#include "platform/services.h"
#include "sim/board.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using host_test::address_pattern;
using host_test::open_board;

constexpr std::uint32_t mb = 0x100000;
constexpr std::uint32_t window = 16 * mb;

std::uint8_t* map(std::uint32_t phys, std::uint32_t size) {
    void* base = reserve_virtual(size);
    if (base == nullptr) {
        return nullptr;
    }
    if (!bind_physical(base, phys >> 8, size, page_readwrite_physical_nocache)) {
        EXPECT_TRUE(release_virtual(base));
        return nullptr;
    }
    return static_cast<std::uint8_t*>(base);
}

std::uint32_t word_at(const std::uint8_t* p) {
    std::uint32_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

constexpr std::array<std::uint32_t, 4> sample_offsets{0, 0x4, 0x123454, 4 * mb - 4};

TEST(FlashWindows, SmallChipRepeatsThroughTheWindow) {
    // A 4 MB chip answers on every 4 MB of its 16 MB window, and in the next window again.
    const open_board board("bus_width = 16\ndevice_code = 0x0016\n", 4 * mb, true);
    std::uint8_t* w0 = map(0x10000000, window);
    std::uint8_t* w1 = map(0x11000000, window);
    ASSERT_NE(w0, nullptr);
    ASSERT_NE(w1, nullptr);
    for (std::uint32_t copy = 0; copy < 4; ++copy) {
        for (const std::uint32_t offset : sample_offsets) {
            SCOPED_TRACE(copy * 4 * mb + offset);
            const std::size_t at = std::size_t{copy} * 4 * mb + offset;
            EXPECT_EQ(word_at(w0 + at), offset);
            EXPECT_EQ(word_at(w1 + at), offset);
        }
    }
}

TEST(FlashWindows, ProgramThroughAnAliasReachesTheChipAddress) {
    // Chips that complete at once: the test writes its commands itself.
    const open_board board("bus_width = 16\ndevice_code = 0x0016\n[timing]\nfactor = 0\n", 4 * mb);
    std::uint8_t* w0 = map(0x10000000, window);
    ASSERT_NE(w0, nullptr);
    std::uint8_t* alias = w0 + std::size_t{12} * mb + 0x100;
    bus_write16(alias, 0x0040);
    bus_write16(alias, 0x1234);
    bus_write16(alias, 0x0070);
    EXPECT_EQ(bus_read16(alias) & 0x80, 0x80);
    bus_write16(alias, 0x00FF);
    // The program landed at chip address 0x100, in flash.bin and in every alias.
    EXPECT_EQ(bus_read16(w0 + 0x100), 0x1234);
    EXPECT_EQ(bus_read16(w0 + std::size_t{4} * mb + 0x100), 0x1234);
    const std::string flash = test::read_file(board.dir() / "flash.bin");
    EXPECT_EQ(flash.substr(0x100, 2), "\x34\x12");
    EXPECT_EQ(flash.find_first_not_of('\xFF', 0x102), std::string::npos);
}

TEST(FlashWindows, PairOf32MegabytesFillsFourWindowsTwice) {
    const open_board board("", 32 * mb, true);
    std::array<std::uint8_t*, 4> windows{};
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        windows[i] = map(0x10000000 + i * window, window);
        ASSERT_NE(windows[i], nullptr);
        if (i > 0) {
            EXPECT_GT(windows[i], windows[i - 1])
                << "window " << i << " lies above window " << i - 1;
        }
    }
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        for (const std::uint32_t offset : sample_offsets) {
            SCOPED_TRACE(i * window + offset);
            EXPECT_EQ(word_at(windows[i] + offset), (i * window + offset) % (32 * mb));
        }
        EXPECT_EQ(word_at(windows[i] + window - 4), ((i + 1) * window - 4) % (32 * mb));
    }
    // One binding over all four windows aliases the same way.
    std::uint8_t* all = map(0x10000000, 4 * window);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(word_at(all + std::size_t{3} * window + 0x40), window + 0x40);
}

TEST(FlashWindows, PairProgramThroughTheFourthWindowLandsInTheSecondHalf) {
    const open_board board("[timing]\nfactor = 0\n", 32 * mb);
    std::array<std::uint8_t*, 4> windows{};
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        windows[i] = map(0x10000000 + i * window, window);
        ASSERT_NE(windows[i], nullptr);
    }
    // Window 3 shows flash addresses 0x1000000 and up again, as window 1 does.
    std::uint8_t* unit = windows[3] + 0x200;
    bus_write32(unit, 0x00400040);
    bus_write32(unit, 0x5678ABCD);
    bus_write32(unit, 0x00700070);
    EXPECT_EQ(bus_read32(unit) & 0x00800080, 0x00800080u);
    bus_write32(unit, 0x00FF00FF);
    EXPECT_EQ(bus_read32(windows[1] + 0x200), 0x5678ABCDu);
    const std::string flash = test::read_file(board.dir() / "flash.bin");
    EXPECT_EQ(flash.substr(window + 0x200, 4), "\xCD\xAB\x78\x56");
    EXPECT_EQ(flash.find_first_not_of('\xFF'), window + 0x200);
    EXPECT_EQ(flash.find_first_not_of('\xFF', window + 0x204), std::string::npos);
}

struct controller_case {
    const char* board_toml;
    std::uint32_t flash_size;
    std::uint32_t phys;  // the family's memory controller
    std::uint32_t other; // the other family's, which this board lacks
    std::uint32_t width_offset;
    std::uint32_t width_word;
    std::uint32_t sdram_word;
};

TEST(MemoryController, RegistersOfTheBoardsFamily) {
    const controller_case cases[] = {
        {"bus_width = 16\n", 16 * mb, 0x48000000, 0xA0000000, 8, 0x8, 0xC9},
        {"bus_width = 32\nsdram_config = 0x4C\n", 32 * mb, 0x48000000, 0xA0000000, 8, 0x0, 0x4C},
        {"bus_width = 16\nserial_iobase = 0xA8050000\n", 16 * mb, 0xA0000000, 0x48000000, 16, 0x4,
         0xC9},
        {"bus_width = 32\nserial_iobase = 0xA8050000\nboot_width_register = 0x7FF8\n", 32 * mb,
         0xA0000000, 0x48000000, 16, 0x7FF8, 0xC9},
    };
    for (const controller_case& c : cases) {
        SCOPED_TRACE(c.board_toml);
        const open_board board(c.board_toml, c.flash_size);
        std::uint8_t* page = map(c.phys, 0x1000);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(bus_read32(page + c.width_offset), c.width_word);
        EXPECT_EQ(bus_read32(page), c.sdram_word);
        EXPECT_EQ(map(c.other, 0x1000), nullptr);
    }
}

TEST(PhysicalSpace, RefusesWhatTheBoardDoesNotHave) {
    const open_board board("", 32 * mb);
    struct refused {
        std::uint32_t phys;
        std::uint32_t size;
    };
    const refused cases[] = {
        {0x00000000, 0x1000}, // boot ROM space of another board
        {0x14000000, window}, // past the four flash windows
        {0x13FFF000, 0x2000}, // the last flash page and beyond
        {0x0FFFF000, 0x2000}, // just below the flash
        {0x40E00000, 0x1000}, // another peripheral
        {0x40F10000, 0x1000}, // past the reset controller
        {0x48001000, 0x1000}, // past the memory controller's page
        {0xA0000000, 0x1000}, // the SA-1110's controller on an XScale board
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.phys);
        EXPECT_EQ(map(c.phys, c.size), nullptr);
    }
    void* base = reserve_virtual(0x1000);
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(bind_physical(base, 0x48000000 >> 8, 0x1000, 0x4)) << "protection";
    EXPECT_FALSE(bind_physical(base, (0x48000000 >> 8) + 1, 0x1000, 0x604)) << "not page aligned";
    EXPECT_FALSE(bind_physical(base, 0x48000000 >> 8, 0x2000, 0x604)) << "beyond the reservation";
    EXPECT_TRUE(bind_physical(base, 0x48000000 >> 8, 0x1000, 0x604));
    EXPECT_FALSE(bind_physical(base, 0x48000000 >> 8, 0x1000, 0x604)) << "bound twice";
    int not_reserved = 0;
    EXPECT_FALSE(bind_physical(&not_reserved, 0x48000000 >> 8, 4, 0x604));
    EXPECT_TRUE(release_virtual(base));
    EXPECT_FALSE(release_virtual(base));
}

// Neither before a board was opened nor after it was closed: the flash
// window and the memory controller's page alike.
TEST(PhysicalSpace, NothingBindsWithoutABoard) {
    for (const bool had_board : {false, true}) {
        SCOPED_TRACE(had_board ? "after a board was closed" : "before any board");
        if (had_board) {
            const open_board board("", 32 * mb);
        }
        sim::board_power_on();
        struct place {
            std::uint32_t phys;
            std::uint32_t size;
        };
        for (const place p : {place{0x10000000, window}, place{0x48000000, 0x1000}}) {
            SCOPED_TRACE(p.phys);
            void* base = reserve_virtual(p.size);
            ASSERT_NE(base, nullptr);
            EXPECT_FALSE(bind_physical(base, p.phys >> 8, p.size, 0x604));
            EXPECT_TRUE(release_virtual(base));
        }
    }
}

TEST(PhysicalSpace, ReservationsAscendAlignedTo256K) {
    const open_board board("", 32 * mb);
    const std::array<std::uint32_t, 6> sizes{0x1000, window, window, 0x8008, window, 1};
    std::array<std::uint8_t*, sizes.size()> bases{};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bases[i] = static_cast<std::uint8_t*>(reserve_virtual(sizes[i]));
        ASSERT_NE(bases[i], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bases[i]) % 0x40000, 0u) << i;
        if (i > 0) {
            EXPECT_GE(bases[i], bases[i - 1] + sizes[i - 1]) << i;
        }
    }
    EXPECT_EQ(reserve_virtual(0), nullptr);
    // Released space is given out again, lowest first.
    ASSERT_TRUE(release_virtual(bases[1]));
    EXPECT_EQ(reserve_virtual(window), bases[1]);
    EXPECT_EQ(system_page_size() & (system_page_size() - 1), 0u);
}

TEST(ResetController, TheBoardSeesTheResetRegisterWritten) {
    const open_board board("", 32 * mb);
    // As the cold reset maps it: physical 0x40F00008, 0x8000 bytes, so 0x8008 from the page.
    std::uint8_t* page = map(0x40F00000, 0x8008);
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(sim::reset_register_written());
    bus_write32(page + 4, 0xFFFFFFFF);
    EXPECT_FALSE(sim::reset_register_written()) << "another register";
    bus_write32(page + 8, 0);
    ASSERT_TRUE(sim::reset_register_written());
    EXPECT_EQ(*sim::reset_register_written(), 0u);
    bus_write32(page + 8, 0xCAFE0001);
    EXPECT_EQ(bus_read32(page + 8), 0xCAFE0001u);
    EXPECT_EQ(*sim::reset_register_written(), 0xCAFE0001u);
}

} // namespace
