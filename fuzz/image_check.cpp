// Fuzz target: the image check over an arbitrary file.
//
// The input is the image file. Its answer, and the image name it leaves for
// the update's confirmation, are compared with the checksum rule computed here
// from the file's bytes. One input in eight is also checked once more padded
// with zero bytes to a length at or around a 256 KB chunk boundary: zero bytes
// add nothing to the sum, so the answer must not change. The check runs again
// and again in one process, so an answer that leans on what an earlier file
// left in the shared buffers shows up too.
#include "fuzz/support.h"
#include "image/actions.h"
#include "image/checked.h"
#include "platform/console.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr std::string_view magic = "ZORVANBOOTBLOCK";
constexpr std::size_t checksum_offset = 320;
constexpr std::size_t name_offset = 324;
constexpr std::size_t name_length = 32;
constexpr const char* unknown_name = "*** Unknown ***";

std::string image_path;

struct expectation {
    std::int32_t result = 0;
    bool header = false;
    std::array<char, name_length> name{};
};

std::uint8_t byte_at(const std::string& file, std::size_t i) {
    return i < file.size() ? static_cast<std::uint8_t>(file[i]) : 0;
}

expectation expect(const std::string& file) {
    expectation e;
    e.header = file.size() >= magic.size() && file.compare(0, magic.size(), magic) == 0;
    if (!e.header) {
        return e;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        stored |= static_cast<std::uint32_t>(byte_at(file, checksum_offset + i)) << (8 * i);
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (i < checksum_offset || i >= checksum_offset + 4) {
            sum += static_cast<std::uint8_t>(file[i]);
        }
    }
    for (std::size_t i = 0; i < name_length; ++i) {
        e.name[i] = static_cast<char>(byte_at(file, name_offset + i));
    }
    e.result = sum == stored ? 0 : -1;
    return e;
}

void fail(const char* what, const std::string& file, std::int32_t seen) {
    std::fprintf(stderr, "image check fuzz: %s (file of %zu bytes, answer %d)\n", what, file.size(),
                 seen);
    std::abort();
}

void check_file(const std::string& file) {
    fuzz::write_file(image_path, file);
    const expectation e = expect(file);
    std::strcpy(name_buffer, unknown_name);
    const std::int32_t seen = check_image(image_path.c_str());
    if (seen != e.result) {
        fail("answer differs from the checksum rule", file, seen);
    }
    // A valid image stays open for the update; one that failed is closed.
    if ((open_image_file != nullptr) != (seen == 0)) {
        fail("image file open after the check differs", file, seen);
    }
    close_image_file();
    if (open_image_file != nullptr) {
        fail("image file left open", file, seen);
    }
    if (name_buffer[name_length] != '\0') {
        fail("image name not terminated", file, seen);
    }
    if (e.header ? std::memcmp(name_buffer, e.name.data(), name_length) != 0
                 : std::strcmp(name_buffer, unknown_name) != 0) {
        fail("image name differs", file, seen);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_path = (fuzz::make_work_dir() / "image.dat").string();
    // Every message class is printed (the formatting is exercised too), out
    // of the way of the fuzzer's report.
    fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_power_on();
    console_power_on();
    verbosity = 0xFFFF;
    const std::string file(reinterpret_cast<const char*>(data), size);
    check_file(file);

    std::uint32_t spread = 0;
    for (std::size_t i = 0; i < size; ++i) {
        spread = spread * 31 + data[i];
    }
    if ((spread & 7) == 0) {
        static constexpr std::array<std::size_t, 4> lengths{io_buffer_size - 1, io_buffer_size,
                                                            io_buffer_size + 1,
                                                            2 * std::size_t{io_buffer_size}};
        const std::size_t length = lengths[(spread >> 3) & 3];
        if (size < length) {
            check_file(file + std::string(length - size, '\0'));
        }
    }
    return 0;
}
