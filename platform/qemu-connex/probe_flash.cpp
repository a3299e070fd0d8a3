// The probe's modes on the connex machine: the behaviour of QEMU's CFI flash
// model (one 16-bit device at address 0, with the ids that the project's
// patch gives it) and of the PXA255's memory controller that the utility
// meets.
//
//   romwarden-probe.elf flash          the flash model (changes the flash!)
#include "flashdrv/bus.h"
#include "platform/bare/probe.h"

#include <cstring>
#include <iterator>

namespace {

// The flash bank, flat-mapped as device memory, and the memory controller.
constexpr std::uintptr_t bank_address = 0x00000000;
constexpr std::uintptr_t memctrl_address = 0x48000000;
constexpr std::uint32_t block_bytes = 0x20000;

flash_ptr at(std::uintptr_t address) {
    return reinterpret_cast<flash_ptr>(address);
}
std::uint16_t rd(std::uint32_t offset) {
    return bus_read16(at(bank_address + offset));
}
void wr(std::uint32_t offset, std::uint16_t value) {
    bus_write16(at(bank_address + offset), value);
}
// One check of the unit at offset, read once.
void expect_unit(std::uint32_t offset, std::uint16_t value, const char* what) {
    const std::uint16_t seen = rd(offset);
    probe_report(seen == value, what, seen);
}
std::uint16_t command(std::uint8_t code) {
    return static_cast<std::uint16_t>(0xFF00 | code);
}

struct unit_check {
    std::uint32_t unit;
    std::uint16_t value;
    const char* what;
};

void check_units(std::uint8_t mode, const unit_check* checks, std::size_t count) {
    wr(0, command(mode));
    for (std::size_t i = 0; i < count; ++i) {
        expect_unit(checks[i].unit * 2, checks[i].value, checks[i].what);
    }
    wr(0, command(0xFF));
}

void check_identifier_and_query() {
    const unit_check identifier[] = {
        {0, 0x0089, "identifier unit 0 is the manufacturer 0x0089"},
        {1, 0x0018, "identifier unit 1 is the device 0x0018"},
        {block_bytes / 2 + 2, 0, "identifier unit 2 of a block (lock word) reads 0"},
    };
    check_units(0x90, identifier, std::size(identifier));
    const unit_check query[] = {
        {0x10, 'Q', "query unit 0x10 is Q"},
        {0x11, 'R', "query unit 0x11 is R"},
        {0x12, 'Y', "query unit 0x12 is Y"},
        {0x27, 0x18, "query unit 0x27: 2^0x18 bytes (16 MB)"},
        {0x2D, 0x7F, "query unit 0x2D: 128 blocks (low byte of 127)"},
        {0x2E, 0x00, "query unit 0x2E: 128 blocks (high byte)"},
        {0x2F, 0x00, "query unit 0x2F: blocks of 0x200 x 256 bytes (low byte)"},
        {0x30, 0x02, "query unit 0x30: blocks of 128 KB (high byte)"},
    };
    check_units(0x98, query, std::size(query));
}

void check_memory_controller() {
    const std::uint32_t msc0 = bus_read32(at(memctrl_address + 8));
    probe_report(msc0 == 0x8, "MSC0 keeps what the start-up wrote: RBW0 set (16-bit boot)", msc0);
    const std::uint32_t mdcnfg = bus_read32(at(memctrl_address));
    probe_report(mdcnfg == 0xC9, "MDCNFG keeps what the start-up wrote (64 MB)", mdcnfg);
}

void program(std::uint32_t offset, std::uint16_t value) {
    wr(offset, command(0x40));
    wr(offset, value);
    wr(offset, command(0xFF));
}

void check_erase_and_program() {
    const std::uint32_t block = 1 * block_bytes;
    program(block + 16, 0x1234);
    expect_unit(block + 16, 0x1234, "a unit program stores the value");
    wr(block, command(0x20));
    wr(block, command(0xFF)); // no confirm
    expect_unit(block + 16, 0xFFFF, "block erase set-up (0x20) erases without 0xD0");
    program(block + 32, 0);
    program(block + 32, 0xFF0F);
    expect_unit(block + 32, 0xFF0F, "programming stores data without AND");
    wr(block, command(0x20));
    wr(block, command(0xD0));
    expect_unit(block, 0x0080, "status right after an erase confirm is ready");
    wr(block, command(0xFF));
    wr(block, command(0x60));
    wr(block, command(0x01)); // lock
    wr(block, command(0x90));
    expect_unit(block + 4, 0, "a lock command leaves the lock word 0");
    wr(block, command(0xFF));
}

// One buffered write of four units at data, the count written at count_at.
void buffered_write(std::uint32_t count_at, std::uint32_t data) {
    wr(count_at, command(0xE8));
    wr(count_at, 3);
    for (std::uint16_t i = 0; i < 4; ++i) {
        wr(data + 2 * i, static_cast<std::uint16_t>(0x1110 + i));
    }
    wr(count_at, command(0xD0));
}

void check_write_buffer() {
    const std::uint32_t block = 2 * block_bytes;
    wr(block, command(0x20));
    wr(block, command(0xD0));
    wr(block, command(0xFF));
    buffered_write(block + 0x3000, block + 0x3000);
    wr(block, command(0xFF));
    expect_unit(block + 0x3006, 0x1113,
                "a buffered write with the count at the chunk's own address is stored");
    // The count at the block start, the data 4 KB above it: outside the
    // buffer's 2 KB window, so the model drops the data.
    buffered_write(block, block + 0x1000);
    wr(block, command(0xFF));
    expect_unit(block + 0x1000, 0xFFFF,
                "data outside the 2 KB window of the count address is dropped");
    wr(block, command(0x70));
    const std::uint16_t status = rd(block);
    probe_report((status & 0x10) != 0, "the failed buffered write leaves program error (0x10) set",
                 status);
    wr(block, command(0x50));
    buffered_write(block + 0x800, block + 0xFF8);
    wr(block, command(0xFF));
    expect_unit(block + 0xFFE, 0x1113,
                "after clear status a write anywhere in the count's 2 KB window is stored");
}

} // namespace

const char probe_board_modes[] = "flash";

int probe_board_mode(const char* mode, int /*argc*/, char** /*argv*/) {
    if (std::strcmp(mode, "flash") != 0) {
        return -1;
    }
    check_memory_controller();
    check_identifier_and_query();
    check_erase_and_program();
    check_write_buffer();
    return probe_failures();
}
