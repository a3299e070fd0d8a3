// The host bus accessors: device regions, plain reads in read-array mode,
// several aliasing regions per device, plain accesses outside every region.
#include "tests/sim/rig.h"
#include "tests/support/support.h"

#include "sim/bus_router.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using simtest::kb;

// A device that records what reaches it.
class probe_device final : public sim::bus_device {
  public:
    std::uint32_t bus_read(std::uint32_t offset, int width) override {
        accesses.push_back({offset, static_cast<std::uint8_t>(width), false, 0});
        return 0xC0DE0000u | offset;
    }
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override {
        accesses.push_back({offset, static_cast<std::uint8_t>(width), true, value});
    }
    bool plain_reads() const override { return plain; }

    bool plain = false;
    std::vector<sim::bus_access> accesses;
};

class Router : public ::testing::Test {
  protected:
    void TearDown() override { sim::bus_unbind_all(); }
    simtest::aligned_storage memory{1024 * kb};
    probe_device device;
};

TEST_F(Router, RegionAccessesReachTheDeviceAtItsOffsets) {
    std::uint8_t* base = memory.data();
    sim::bus_bind_region(base + 0x1000, 0x1000, &device, 0x40000);
    EXPECT_EQ(bus_read16(base + 0x1002), 0x0002); // 0xC0DE1002 cut to 16 bits
    EXPECT_EQ(bus_read32(base + 0x1FFC), 0xC0DE0000u | 0x40FFC);
    bus_write16(base + 0x1000, 0x00FF);
    bus_write32(base + 0x1800, 0xFF90FF90);
    ASSERT_EQ(device.accesses.size(), 4u);
    EXPECT_EQ(device.accesses[0].offset, 0x40002u);
    EXPECT_EQ(device.accesses[0].width, 16);
    EXPECT_EQ(device.accesses[2].offset, 0x40000u);
    EXPECT_EQ(device.accesses[2].value, 0x00FFu);
    EXPECT_EQ(device.accesses[3].offset, 0x40800u);
    EXPECT_EQ(device.accesses[3].width, 32);
    EXPECT_EQ(device.accesses[3].value, 0xFF90FF90u);
}

TEST_F(Router, PlainReadsBypassTheDeviceWritesNeverDo) {
    std::uint8_t* base = memory.data();
    sim::bus_bind_region(base, 0x10000, &device, 0);
    const std::uint32_t pattern = 0x89ABCDEF;
    std::memcpy(base + 0x100, &pattern, sizeof pattern);
    device.plain = true;
    EXPECT_EQ(bus_read32(base + 0x100), pattern);
    EXPECT_EQ(bus_read16(base + 0x102), 0x89AB);
    EXPECT_TRUE(device.accesses.empty());
    bus_write16(base + 0x100, 0x0040);
    ASSERT_EQ(device.accesses.size(), 1u);
    EXPECT_EQ(base[0x100], 0xEF) << "a write to a region never lands in memory";
}

TEST_F(Router, OutsideEveryRegionIsPlainMemory) {
    std::uint8_t* base = memory.data();
    sim::bus_bind_region(base + 0x10000, 0x10000, &device, 0);
    bus_write16(base + 0xFFFE, 0x1234);
    bus_write32(base + 0x20000, 0xA5A5A5A5);
    EXPECT_EQ(bus_read16(base + 0xFFFE), 0x1234);
    EXPECT_EQ(bus_read32(base + 0x20000), 0xA5A5A5A5u);
    EXPECT_TRUE(device.accesses.empty());
    sim::bus_unbind_region(base + 0x10000);
    bus_write16(base + 0x10000, 0x4321);
    EXPECT_EQ(bus_read16(base + 0x10000), 0x4321);
    EXPECT_TRUE(device.accesses.empty());
}

TEST_F(Router, ManyRegionsPerDeviceEachWithItsOwnOffset) {
    std::uint8_t* base = memory.data();
    constexpr std::uint32_t chunk = 0x8000;
    constexpr int count = 24;
    const auto chunk_at = [&](int i) { return base + static_cast<std::size_t>(i) * chunk; };
    for (int i = 0; i < count; ++i) {
        // Chunks aliasing a device of four chunks, as windows above the flash size do.
        sim::bus_bind_region(chunk_at(i), chunk, &device, (i % 4) * chunk);
    }
    for (int i = count - 1; i >= 0; --i) {
        bus_write16(chunk_at(i) + 0x10, 0);
    }
    ASSERT_EQ(device.accesses.size(), std::size_t{count});
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(device.accesses[count - 1 - i].offset, (i % 4) * chunk + 0x10u) << i;
    }
    EXPECT_THROW(sim::bus_bind_region(base + chunk / 2, chunk, &device, 0), std::invalid_argument);
    sim::bus_unbind_region(chunk_at(3));
    bus_write16(chunk_at(3), 0x7777);
    EXPECT_EQ(device.accesses.size(), std::size_t{count});
    sim::bus_bind_region(chunk_at(3), chunk, &device, 0);
    bus_write16(chunk_at(3), 0x7777);
    EXPECT_EQ(device.accesses.size(), std::size_t{count + 1});
}

// The flash file mapped shared twice, the second mapping an alias above the
// flash size, both bound to one bank: commands through either window reach
// the model, plain reads of either see the file, and the file keeps it all.
TEST(RouterFlashFile, WindowsAliasTheFileAndContentsPersist) {
    test::temp_dir dir;
    const std::string path = (dir / "flash.bin").string();
    const std::uint32_t size = 512 * kb;
    test::write_file(path, std::string(0x20000, '\xFF') + std::string(size - 0x20000, '\0'));
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* reserved =
        mmap(nullptr, std::size_t{2} * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    auto* window = static_cast<std::uint8_t*>(reserved);
    for (std::uint32_t half = 0; half < 2; ++half) {
        ASSERT_NE(mmap(window + std::size_t{half} * size, size, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, fd, 0),
                  MAP_FAILED);
    }
    {
        sim::flash_bank bank(window, 1, simtest::uniform_chip(), simtest::uniform_chip());
        sim::bus_bind_region(window, size, &bank, 0);
        sim::bus_bind_region(window + size, size, &bank, 0);
        std::uint8_t* alias = window + size;
        bus_write16(alias + 0x100, 0x0040);
        bus_write16(alias + 0x100, 0x1234);
        EXPECT_EQ(bus_read16(window + 0x100), 0x0080) << "the chip is in status mode";
        bus_write16(window, 0x00FF);
        EXPECT_TRUE(bank.plain_reads());
        EXPECT_EQ(bus_read16(window + 0x100), 0x1234);
        EXPECT_EQ(bus_read16(alias + 0x100), 0x1234);
        bus_write16(alias + 0x20000, 0x0020);
        bus_write16(window + 0x20000, 0x00D0);
        bus_write16(window, 0x00FF);
        sim::bus_unbind_all();
    }
    munmap(window, std::size_t{2} * size);
    close(fd);
    const std::string contents = test::read_file(path);
    ASSERT_EQ(contents.size(), size);
    EXPECT_EQ(static_cast<std::uint8_t>(contents[0x100]), 0x34);
    EXPECT_EQ(static_cast<std::uint8_t>(contents[0x101]), 0x12);
    EXPECT_EQ(static_cast<std::uint8_t>(contents[0x20000]), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(contents[0x3FFFF]), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(contents[0x40000]), 0x00);
}

} // namespace
