#include "tests/support/image_files.h"

namespace test {

std::string image_file(const image_header& header, const std::string& data) {
    std::string file(image_header_size, '\0');
    encode_header(header, reinterpret_cast<std::uint8_t*>(file.data()));
    file += data;
    const std::uint32_t sum =
        checksum_add(0, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), 0);
    write_le32(reinterpret_cast<std::uint8_t*>(file.data()) + header_offset::checksum, sum);
    return file;
}

std::string type8_dump(std::uint32_t address, const std::string& data) {
    return image_file(dump_header(address, static_cast<std::uint32_t>(data.size()), 0), data);
}

} // namespace test
