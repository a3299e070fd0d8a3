// Image files as the tests hand them to the utility: a header, the data
// behind it, and the checksum over both in the header.
#pragma once

#include "image/header.h"

#include <cstdint>
#include <string>

namespace test {

// The file of this header and these data bytes, its checksum filled in.
std::string image_file(const image_header& header, const std::string& data);
// What a dump with header of [address, address + data.size()) writes
// (boot flags 0).
std::string type8_dump(std::uint32_t address, const std::string& data);

} // namespace test
