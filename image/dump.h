// The dump: a flash range into a file, with the image header or raw.
#pragma once

#include <cstdint>
#include <cstdio>

// Dumps [address, address + size) into the file at path, with the image
// header (type 8 OR boot_flags) unless raw. A range past the end of flash is
// refused before the file is opened; a short or failed write leaves the
// checksum field 0. 0 when written, -1 when refused or failed (reported),
// image_not_opened when the file did not open (image/actions.h).
// Writes the checksum into the header field of a dump file whose 512 header
// bytes and data are written, and returns to its end; false when it failed.
bool write_checksum(std::FILE* file, std::uint32_t sum);

std::int32_t dump_partition(const char* path, std::uint32_t address, std::uint32_t size, bool raw,
                            std::uint32_t boot_flags);
