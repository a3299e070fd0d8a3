// The model's mapping of flash.bin gives its page-table entries back behind
// the erases, so that an update's pages count once in the resident set (in
// the windows the utility reads), while the contents stay in the file.
#include "sim/flash_bank.h"
#include "tests/sim/rig.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace {

using simtest::kb;

// flash.bin of `size` bytes of 0x00, mapped shared as the board maps it.
class flash_file {
  public:
    flash_file(const std::filesystem::path& path, std::uint32_t size) : size_(size) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd_ < 0 || ::ftruncate(fd_, size) != 0) {
            return;
        }
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        data_ = at == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(at);
    }
    ~flash_file() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    flash_file(const flash_file&) = delete;
    flash_file& operator=(const flash_file&) = delete;
    std::uint8_t* data() const { return data_; }
    // The byte as the file holds it (not through the mapping).
    int file_byte(std::uint32_t at) const {
        std::uint8_t b = 0;
        return ::pread(fd_, &b, 1, at) == 1 ? b : -1;
    }

  private:
    int fd_ = -1;
    std::uint32_t size_;
    std::uint8_t* data_ = nullptr;
};

// True while the page holding `at` has an entry in this process's page table.
bool page_present(const std::uint8_t* at) {
    const int fd = ::open("/proc/self/pagemap", O_RDONLY);
    std::uint64_t entry = 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto index = reinterpret_cast<std::uintptr_t>(at) / page;
    const bool read =
        fd >= 0 && ::pread(fd, &entry, sizeof entry, static_cast<off_t>(index * sizeof entry)) ==
                       static_cast<ssize_t>(sizeof entry);
    if (fd >= 0) {
        ::close(fd);
    }
    return read && (entry >> 63) != 0;
}

// Erases the block at a flash address through the bus's fast window, where a
// pair erases both chips' rows at once.
void erase(sim::flash_bank& bank, std::uint32_t at) {
    const int width = bank.bus_width();
    const std::uint32_t both = width == 32 ? 0x00010001u : 1u;
    bank.window_write(at, width, 0x20 * both);
    bank.window_write(at, width, 0xD0 * both);
    bank.window_write(at, width, 0xFF * both);
}

struct bank_kind {
    const char* name;
    int chips;
};

class StoragePages : public ::testing::TestWithParam<bank_kind> {};

TEST_P(StoragePages, TheBlockErasedBeforeLeavesThePageTableAndStaysInTheFile) {
    const int chips = GetParam().chips;
    const std::uint32_t block = 128 * kb * static_cast<std::uint32_t>(chips);
    const test::temp_dir dir;
    const flash_file flash(dir.path() / "flash.bin", 512 * kb * static_cast<std::uint32_t>(chips));
    ASSERT_NE(flash.data(), nullptr);
    sim::flash_bank bank(flash.data(), chips, simtest::uniform_chip(), simtest::uniform_chip());
    bank.give_back_pages();

    erase(bank, 0);
    EXPECT_TRUE(page_present(flash.data()));
    EXPECT_TRUE(page_present(flash.data() + block - 1));
    erase(bank, 2 * block);
    // Block 0 is given back, whole; the block being erased is the model's.
    EXPECT_FALSE(page_present(flash.data()));
    EXPECT_FALSE(page_present(flash.data() + block - 1));
    EXPECT_TRUE(page_present(flash.data() + std::size_t{2} * block));
    // Given back, not lost: the file holds both erases.
    for (const std::uint32_t at : {0u, block - 1, 2 * block, 3 * block - 1}) {
        EXPECT_EQ(flash.file_byte(at), 0xFF) << at;
        EXPECT_EQ(flash.data()[at], 0xFF) << at;
    }
    EXPECT_EQ(flash.file_byte(block), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Banks, StoragePages,
                         ::testing::Values(bank_kind{"OneChip", 1}, bank_kind{"Pair", 2}),
                         [](const auto& kind) { return std::string(kind.param.name); });

} // namespace
