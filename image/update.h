// The update: writes an image file into flash, one block at a time.
#pragma once

#include <cstdint>

// Writes the image file into flash: the file the check left open, or, without
// a check before, the file read once here. Only what was read is written: the
// header is compared before the first erase, each block's data before its
// erase, and the length read is the length written. 0 when written, -1 when
// refused (block-unaligned destination, data past the end of flash, a header
// that changed: nothing erased) or failed (a block that changed in the file,
// or did not erase, program or read back: the update stops there and prints
// no "Wrote" line), image_not_opened when the file did not open
// (image/actions.h). The file is closed afterwards. With keep_unchanged (/K)
// a block that already holds its bytes is neither erased nor programmed.
std::int32_t update_partition(const char* path, std::uint32_t address, bool keep_unchanged);

// The plan of that update (image/plan.h, begun by the caller), made without
// a flash change: the same header, placement, refusals and pieces, each
// block handed to the plan; the pieces are taken from what the check counted
// of them where that tells the plan enough, without reading them again. The
// file stays open for the update. 0 when planned, -1 when refused,
// image_not_opened when the file did not open.
std::int32_t plan_update_partition(const char* path, std::uint32_t address, bool keep_unchanged);

// Power-on state of the update's own header copy.
void update_power_on();
