// The floor of the update: the utility with the flash access layer replaced by
// plain memory operations. romwarden-floor links the same code as romwarden,
// with the linker sending the attach calls here (--wrap): after the real
// attach, which probes the chips through the model, the descriptor's erase
// and write operations become memset and memcpy over the windows. The file
// reads, the image check, the erased check and the read-back stay the same,
// so the time above this program's is what the NOR model and the drivers add.
// Only bench/run uses it.
#include "flashdrv/chip.h"

#include <cstdint>
#include <cstring>

// The linker wraps symbols by their mangled names: attach_flash16(unsigned
// char*) is _Z14attach_flash16Ph.
extern "C" {
chip_desc* __real__Z14attach_flash16Ph(flash_ptr window);
chip_desc* __real__Z14attach_flash32Ph(flash_ptr window);
chip_desc* __wrap__Z14attach_flash16Ph(flash_ptr window);
chip_desc* __wrap__Z14attach_flash32Ph(flash_ptr window);
}

namespace {

std::uint32_t floor_block = 0;

std::uintptr_t address_of(flash_ptr p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

flash_ptr round_down(flash_ptr p) {
    return p - (address_of(p) & (floor_block - 1));
}

// The blocks the pair driver's erase_range takes: from the block of start up
// to end rounded up to a block.
std::int32_t floor_erase_range(flash_ptr start, flash_ptr end) {
    flash_ptr first = round_down(start);
    flash_ptr last = round_down(end + (floor_block - 1));
    if (last == first) {
        last += floor_block;
    }
    std::memset(first, 0xFF, static_cast<std::size_t>(last - first));
    return 0;
}

std::int32_t floor_erase_block(flash_ptr block) {
    std::memset(round_down(block), 0xFF, floor_block);
    return 0;
}

std::int32_t floor_write_buffer(const void* source, flash_ptr destination, std::uint32_t length) {
    std::memcpy(destination, source, length);
    return 0;
}

chip_desc* floor(chip_desc* chip) {
    // Blocks of the parts on the bench board are uniform powers of two.
    if (chip != nullptr && chip->sector_size != 0 &&
        (chip->sector_size & (chip->sector_size - 1)) == 0) {
        floor_block = chip->sector_size;
        chip->ops.erase_range = floor_erase_range;
        chip->ops.erase_block = floor_erase_block;
        chip->ops.write_buffer = floor_write_buffer;
    }
    return chip;
}

} // namespace

chip_desc* __wrap__Z14attach_flash16Ph(flash_ptr window) {
    return floor(__real__Z14attach_flash16Ph(window));
}
chip_desc* __wrap__Z14attach_flash32Ph(flash_ptr window) {
    return floor(__real__Z14attach_flash32Ph(window));
}
