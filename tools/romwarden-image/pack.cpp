// pack and unpack: a payload behind a header the utility reads, and back.
#include "tools/romwarden-image/image_tool.h"

#include "sim/board_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace image_tool {

namespace {

// A borrowed range of bytes; the buffer behind it must stay alive and unchanged until write_file
// returns.
struct piece {
    const std::uint8_t* data;
    std::size_t size;
};

// The mode a new file gets: that of the file it replaces, else 0666 less
// the umask.
mode_t new_file_mode(const struct stat* replaced) {
    // The mask strips the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (replaced != nullptr) {
        return replaced->st_mode & 07777;
    }
    // The umask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process, so no other thread may create files in between. With a umask of 022 the result is
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writes the pieces to path whole: into a temporary file of its own beside it,
// then renamed into place. A failure (a full file system) leaves path as it
// was, also when path is the input itself; only the temporary goes. A path
// that names something other than a regular file (a device, a FIFO) is
// written directly; a symbolic link is written through.
bool write_file(const std::string& path, std::initializer_list<piece> pieces, std::string& error) {
    std::error_code ec;
    // Resolving links first makes the rename replace the file behind a link rather than the link.
    // It also puts the temporary in that file's own directory, so the rename stays within one file
    // system.
    const std::filesystem::path target = std::filesystem::exists(path, ec)
                                             ? std::filesystem::canonical(path, ec)
                                             : std::filesystem::path(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    const bool direct = exists && !S_ISREG(st.st_mode);
    std::string temp = target.string() + ".XXXXXX";
    // mkostemp writes the chosen name over the six X's in temp, which is why temp is not const and
    // why the rename and unlink below can use it.
    const int fd =
        direct ? ::open(target.c_str(), O_WRONLY | O_CLOEXEC) : ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    int failure = 0;
    // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly. fchmod
    // ignores the umask, which is why new_file_mode takes it off itself.
    if (!direct && ::fchmod(fd, new_file_mode(exists ? &st : nullptr)) != 0) {
        failure = errno;
    }
    for (const piece& p : pieces) {
        if (failure == 0 && !sim::write_all(fd, p.data, p.size)) {
            // An errno of 0 becomes EIO, because a failure of 0 would read as success further
            // down.
            failure = errno != 0 ? errno : EIO;
        }
    }
    // close may be the first call to report a write error, so it comes before the rename. It runs
    // after an earlier failure too, but does not overwrite that cause.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (!direct && failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        error = "cannot write " + path + ": " + std::strerror(failure);
        if (!direct) {
            ::unlink(temp.c_str());
        }
        return false;
    }
    return true;
}

// Only the bytes matter here; what read_facts finds out about a header is dropped.
bool read_payload(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    file_facts facts;
    return read_facts(path, facts, error, &bytes);
}

} // namespace

// All option checks come before any file is touched, so a refused call leaves the output as it
// was.
int run_pack(const pack_options& options) {
    // This limit also bounds the memcpy into image_name below.
    if (options.name.size() > image_name_length) {
        complain("--name: " + std::to_string(options.name.size()) +
                 " characters; the image name holds at most " + std::to_string(image_name_length));
        return exit_usage;
    }
    if (options.type != image_type_os && (options.below_ram_top || options.ram_reserve)) {
        complain("--below-ram-top and --ram-reserve apply to type 3 only");
        return exit_usage;
    }
    if (options.ram_reserve && !options.below_ram_top) {
        complain("--ram-reserve applies only with --below-ram-top");
        return exit_usage;
    }
    if (options.type == image_type_direct && !options.base_address) {
        complain("--base: a type-8 image is written at its base address; give it");
        return exit_usage;
    }
    std::vector<std::uint8_t> payload;
    std::string error;
    if (!read_payload(options.payload, payload, error)) {
        complain(error);
        return exit_usage;
    }
    // Header and payload together must fit 32 bits, which also makes the cast to image_size
    // lossless. Subtracting from the constant avoids a sum that could wrap.
    if (payload.size() > UINT32_MAX - image_header_size) {
        complain(options.payload + ": too long for image_size");
        return exit_usage;
    }

    // Starts from zeros, so the bytes behind a short name stay zero.
    image_header fields{};
    fields.entry_point = options.entry_point;
    fields.base_address = options.base_address.value_or(0);
    fields.image_size = static_cast<std::uint32_t>(payload.size());
    fields.ram_reserve = options.ram_reserve.value_or(0);
    fields.load_flags = options.below_ram_top ? load_flag_below_ram_top : 0;
    // Type and flags are joined as unsigned and only then turned into the signed field: 0x8003
    // would be stored as -32765.
    fields.type_word = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(options.type) | options.boot_flags));
    std::memcpy(fields.image_name, options.name.data(), options.name.size());

    std::vector<std::uint8_t> header(image_header_size);
    encode_header(fields, header.data());
    // The sum is taken before the checksum field is filled in, and the payload continues it at
    // offset image_header_size, as if both buffers were one file. Any change to the header has to
    // come before this.
    std::uint32_t sum = checksum_add(0, header.data(), header.size(), 0);
    sum = checksum_add(sum, payload.data(), payload.size(), image_header_size);
    write_le32(header.data() + header_offset::checksum, sum);

    if (!write_file(options.output,
                    {{header.data(), header.size()}, {payload.data(), payload.size()}}, error)) {
        complain(error);
        return exit_usage;
    }
    std::printf("%s: type %d, %s data bytes, checksum %s\n", options.output.c_str(), options.type,
                hex(fields.image_size).c_str(), hex(sum).c_str());
    return exit_ok;
}

// An image that is refused gives exit_failed, a file that cannot be read or written exit_usage.
// The output is not touched until both image checks have passed.
int run_unpack(const std::string& file, const std::string& payload) {
    file_facts facts;
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!read_facts(file, facts, error, &bytes)) {
        complain(error);
        return exit_usage;
    }
    // Files without a header leave here; with fewer bytes than a header the unsigned subtraction
    // below would wrap.
    if (!facts.has_header) {
        complain(file + ": no image header; nothing to unpack");
        return exit_failed;
    }
    if (!trustworthy(facts)) {
        std::string verdict = verify_line(facts);
        verdict.pop_back(); // its line end
        complain(verdict + "; nothing unpacked");
        return exit_failed;
    }
    // The payload is everything behind the header, measured by the bytes read and not by the
    // image_size field.
    const std::size_t size = bytes.size() - image_header_size;
    if (!write_file(payload, {{bytes.data() + image_header_size, size}}, error)) {
        complain(error);
        return exit_usage;
    }
    std::printf("%s: %s data bytes from %s\n", payload.c_str(), hex(size).c_str(), file.c_str());
    return exit_ok;
}

} // namespace image_tool
