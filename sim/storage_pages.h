// The page-table entries of the model's mapping of flash.bin, given back
// behind the erases.
//
// The model programs and erases through its own shared mapping of flash.bin,
// and the utility reads the flash through the windows, other mappings of the
// same file: each page the two touch would count twice in the resident set
// (the same page-cache page, two page-table entries). An update erases one
// block, programs it, reads it back through the window and goes on to the
// next, so when a chip starts to erase another block the model lets go of its
// entries for the block it erased before: the pages stay in the page cache
// (and in flash.bin) and count once, in the windows, and the model's own
// entries cover one block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class storage_pages {
  public:
    // rows: start of the block's rows in the mapping, bytes: their span.
    void erasing(std::uint8_t* rows, std::size_t bytes);
    // Forgets the block held (nothing is given back).
    void reset() { held_ = nullptr; }

  private:
    std::uint8_t* held_ = nullptr;
    std::size_t held_bytes_ = 0;
};

} // namespace sim
