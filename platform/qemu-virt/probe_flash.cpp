// The probe's modes on the virt machine: the behaviour of QEMU's CFI flash
// model (a pair of 16-bit devices on a 32-bit bus at the machine's second
// flash bank) that the chip drivers rely on or must survive.
//
//   romwarden-probe.elf flash          the flash model (changes the flash!)
//   romwarden-probe.elf buffer [clear] COUNT DATA...
//                                      buffered writes of four units in block 2
//                                      (COUNT and DATA: offsets in the block),
//                                      each after a clear status with "clear"
#include "flashdrv/bus.h"
#include "platform/bare/probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The machine's second flash bank, flat-mapped as device memory.
constexpr std::uintptr_t bank_address = 0x04000000;
constexpr std::uint32_t block_bytes = 0x40000; // 128 KB in each device

constexpr std::uint32_t both(std::uint32_t command) {
    return 0xFF00FF00u | (command << 16) | command;
}

flash_ptr at(std::uint32_t offset) {
    return reinterpret_cast<flash_ptr>(bank_address + offset);
}
std::uint32_t rd(std::uint32_t offset) {
    return bus_read32(at(offset));
}
void wr(std::uint32_t offset, std::uint32_t value) {
    bus_write32(at(offset), value);
}
// One check of the unit at offset, read once.
void expect_unit(std::uint32_t offset, std::uint32_t value, const char* what) {
    const std::uint32_t seen = rd(offset);
    probe_report(seen == value, what, seen);
}

void program(std::uint32_t offset, std::uint32_t value) {
    wr(offset, both(0x40));
    wr(offset, value);
    wr(offset, both(0xFF));
}

void erase(std::uint32_t block) {
    wr(block, both(0x20));
    wr(block, both(0xD0));
    wr(block, both(0xFF));
}

// One buffered write of four units at data, the count written at count_at.
void buffered_write(std::uint32_t count_at, std::uint32_t data) {
    wr(count_at, both(0xE8));
    wr(count_at, 0x00030003);
    for (std::uint32_t i = 0; i < 4; ++i) {
        wr(data + 4 * i, 0x11110000u + i);
    }
    wr(count_at, both(0xD0));
}

void check_identifier() {
    wr(0, both(0x90));
    expect_unit(0, 0x00890089, "identifier unit 0 is the manufacturer pair 0x00890089");
    expect_unit(4, 0x00180018, "identifier unit 1 is the device pair 0x00180018");
    expect_unit(block_bytes + 8, 0, "identifier unit 2 of a block (lock word) reads 0");
    expect_unit(0x2A * 4, 0, "identifier unit 0x2A (buffer-size code) reads 0");
    wr(0, both(0xFF));
    wr(0, 0x00000090); // the command in the low chip's half only
    expect_unit(4, 0x00180018, "a command in the low half alone reaches both devices");
    wr(0, both(0xFF));
}

void check_erase_and_program() {
    const std::uint32_t block = 1 * block_bytes;
    program(block + 16, 0x12345678);
    expect_unit(block + 16, 0x12345678, "a unit program stores the value");
    wr(block, both(0x20));
    wr(block, both(0xFF)); // no confirm
    expect_unit(block + 16, 0xFFFFFFFF, "block erase set-up (0x20) erases without 0xD0");
    program(block + 32, 0);
    program(block + 32, 0xFFFF00FF);
    expect_unit(block + 32, 0xFFFF00FF, "programming stores data without AND");
    wr(block, both(0x20));
    wr(block, both(0xD0));
    expect_unit(block, 0x00800080, "status right after an erase confirm is ready");
    wr(block, both(0xFF));
    wr(block, both(0x60));
    wr(block, 0x00010001); // lock
    wr(block, both(0x90));
    expect_unit(block + 8, 0, "a lock command leaves the lock word 0");
    wr(block, both(0xFF));
}

void check_write_buffer() {
    const std::uint32_t block = 2 * block_bytes;
    erase(block);
    buffered_write(block + 0x3000, block + 0x3000);
    wr(block, both(0xFF));
    expect_unit(block + 0x300C, 0x11110003,
                "a buffered write with the count at the chunk's own address is stored");
    // The count at the block start, the data 8 KB above it: outside the
    // buffer's 4 KB window, so the model drops the data, leaves status mode,
    // and a status poll at the block start reads the (erased) array.
    buffered_write(block, block + 0x2000);
    expect_unit(block, 0xFFFFFFFF,
                "after a write outside the buffer's 4 KB window the poll reads array data");
    wr(block, both(0xFF));
    expect_unit(block + 0x2000, 0xFFFFFFFF,
                "data outside the 4 KB window of the count address is dropped");
    wr(block, both(0x70));
    expect_unit(block, 0x00900090, "the failed buffered write leaves program error (0x10) set");
    wr(block, both(0xFF));
    buffered_write(block + 0x1000, block + 0x1010);
    wr(block, both(0xFF));
    expect_unit(block + 0x1010, 0xFFFFFFFF,
                "while program error is set, a correct buffered write is dropped too");
    wr(block, both(0x50));
    buffered_write(block + 0x1000, block + 0x1FF0);
    wr(block, both(0xFF));
    expect_unit(block + 0x1FFC, 0x11110003,
                "after clear status a write anywhere in the count's 4 KB window is stored");
}

} // namespace

const char probe_board_modes[] = "flash, buffer [clear] COUNT DATA...";

int probe_board_mode(const char* mode, int argc, char** argv) {
    if (std::strcmp(mode, "buffer") == 0 && argc > 3) {
        const std::uint32_t block = 2 * block_bytes;
        erase(block);
        std::uint32_t count_at = 0;
        std::uint32_t data = 0;
        const bool clear = std::strcmp(argv[2], "clear") == 0;
        for (int i = clear ? 3 : 2; i + 1 < argc; i += 2) {
            count_at = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0));
            data = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
            if (clear) {
                wr(block + count_at, both(0x50));
                wr(block + count_at, both(0xFF));
            }
            buffered_write(block + count_at, block + data);
        }
        const std::uint32_t status = rd(block + count_at);
        wr(block, both(0xFF));
        std::printf("count at 0x%lx, data at 0x%lx: status 0x%08lx, data 0x%08lx 0x%08lx\n",
                    static_cast<unsigned long>(count_at), static_cast<unsigned long>(data),
                    static_cast<unsigned long>(status),
                    static_cast<unsigned long>(rd(block + data)),
                    static_cast<unsigned long>(rd(block + data + 12)));
        return 0;
    }
    if (std::strcmp(mode, "flash") == 0) {
        check_identifier();
        check_erase_and_program();
        check_write_buffer();
        return probe_failures();
    }
    return -1;
}
