// Image header, boot records and the checksum rule shared by the dump, the
// check, the update and the image tool.
#pragma once

#include <cstddef>
#include <cstdint>

// The mapped start of flash when the 32-bit word at offset 20 is the primary
// boot loader's signature, otherwise null.
const std::uint8_t* find_pbl_record(const std::uint8_t* flash);
