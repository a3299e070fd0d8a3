// Fuzz target: the update's header handling and placement, against a
// simulated 16-bit board (one 16 MB chip, 128 KB blocks) opened in this
// process in a temporary folder; with ROMWARDEN_FUZZ_BUS_WIDTH=32 a pair of
// them on a 32-bit bus (32 MB, 256 KB blocks).
//
// Input (missing bytes count as 0):
//   byte 0      bits 0-2 the address given to the update (see given_address),
//               bit 3 a bitmap record stands in flash at that address,
//               bits 4-5 the bytes that widen the file (see widen),
//               bit 6 the update keeps the blocks that need no change (/K)
//   bytes 1-4   a literal address (little-endian)
//   bytes 5-8   the bitmap record's length word
//   bytes 9-10  how many 256-byte units widen the file (taken modulo 2048)
//   the rest    the image file, header or not
//
// After each update the flash is compared with what the placement rules and
// the update's refusals say it must hold: the blocks from the destination on
// erased and programmed with the boot record and data, every other byte as
// before; a refused update changes nothing at all. The update changes flash
// only through the chip driver's erase and program operations, which the
// target records (their operations are wrapped after the attach): every
// range they reached must lie inside the image's blocks, and beyond those
// blocks only the block on either side of what they reached is compared, as
// a driver that overran its range would have changed it. Comparing the whole
// flash for every input took a fifth of the target's time.
#include "image/update.h"
#include "access/access.h"
#include "access/layout.h"
#include "fuzz/support.h"
#include "image/actions.h"
#include "image/header.h"
#include "platform/console.h"
#include "platform/host/host.h"
#include "platform/physmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string image_file;
std::uint8_t* flash = nullptr; // flash.bin, mapped shared beside the board's own windows
std::vector<std::uint8_t> pristine;
std::vector<std::uint8_t> erased_block; // one block of 0xFF
std::uint32_t flash_size = 0;
std::uint32_t block = 0;
std::uint32_t os_base = 0;
std::uint32_t reg_base = 0;

// The flash addresses the driver's erase and program operations reached
// during one update: [touched_from, touched_to), empty when from >= to.
std::uint64_t touched_from = UINT64_MAX;
std::uint64_t touched_to = 0;
chip_ops real_ops{};
const flash_layout* board_layout = nullptr;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "update fuzz: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

std::uint32_t le32(const std::uint8_t* p) {
    return read_le32(p);
}

// Old contents that no erase or program can leave by accident.
std::uint8_t old_contents(std::uint64_t at) {
    return static_cast<std::uint8_t>((at >> 9) ^ (at * 13));
}

std::uint32_t input_word(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint8_t bytes[4]{};
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = at + i < size ? data[at + i] : 0;
    }
    return le32(bytes);
}

std::uint32_t given_address(std::uint8_t choice, std::uint32_t literal) {
    switch (choice & 7) {
    case 0:
        return literal;
    case 1:
        return 0;
    case 2:
        return os_base;
    case 3:
        return reg_base;
    case 4:
        return flash_size - block;
    case 5:
        return flash_size;
    case 6:
        return os_base + 0x200; // not on a block boundary
    default:
        return literal & ~(block - 1);
    }
}

// Widens file in place (one buffer for every input: a new file of half a
// megabyte for each input took fresh pages from the system each time).
void widen(std::string& file, std::uint8_t kind, std::size_t extra) {
    const std::size_t start = file.size();
    switch (kind & 3) {
    case 0:
        file.append(extra, '\xFF');
        break;
    case 1:
        file.append(extra, '\0');
        break;
    case 2:
        file.resize(start + extra);
        for (std::size_t i = 0; i < extra; ++i) {
            file[start + i] = static_cast<char>(i * 7 + (i >> 8));
        }
        break;
    default:
        // The file repeated: the bytes so far are a whole number of copies,
        // so appending a prefix of them doubles the copies (a short file
        // appended a copy at a time took a seventh of the target's time).
        if (start == 0) {
            file.assign(extra, 'r');
            break;
        }
        file.reserve(start + extra);
        while (file.size() < start + extra) {
            file.append(file, 0, std::min(file.size(), start + extra - file.size()));
        }
        break;
    }
}

// Writes the image file over the last input's, then cuts it to its size: a
// file emptied on opening (O_TRUNC) made the file system write the last one
// out to disk when it was closed, for every input.
void rewrite_image_file(const std::string& contents) {
    const int fd = open(image_file.c_str(), O_WRONLY | O_CREAT, 0600);
    std::size_t done = 0;
    while (fd >= 0 && done < contents.size()) {
        const ssize_t n =
            pwrite(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd < 0 || done != contents.size() ||
        ftruncate(fd, static_cast<off_t>(contents.size())) != 0) {
        die("the image file could not be written");
    }
    close(fd);
}

// What the update must do with the file, by the placement rules and the
// update's refusals.
struct expected_update {
    bool refused = false;
    bool either = false; // nothing to write: done or refused, flash unchanged both ways
    std::uint64_t destination = 0;
    std::uint64_t blocks = 0;
    // What is programmed from the destination on: the boot record (record_size
    // bytes, none for a plain or raw image), then the file from data_from on.
    std::uint8_t record[boot_record_size]{};
    std::size_t record_size = 0;
    std::size_t data_from = 0;
    std::size_t size = 0; // the whole payload
};

expected_update expect(const std::string& file, std::uint32_t address, std::uint32_t ram_size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    expected_update e;
    std::uint64_t destination = address;
    bool bitmap_too_long = false;
    int placement = placement_raw;
    if (file.size() >= image_magic_length &&
        std::memcmp(bytes, image_magic, image_magic_length) == 0) {
        std::uint8_t header[image_header_size]{};
        std::memcpy(header, bytes, std::min(file.size(), image_header_size));
        const std::uint32_t entry = le32(header + header_offset::entry_point);
        const std::uint32_t base = le32(header + header_offset::base_address);
        const std::uint32_t size = le32(header + header_offset::image_size);
        const std::uint32_t reserve = le32(header + header_offset::ram_reserve);
        const std::uint32_t flags = le32(header + header_offset::load_flags);
        const unsigned type = read_le16(header + header_offset::type_word) & 0x1Fu;
        std::uint32_t words[5] = {0, boot_record_signature, base, size, entry};
        switch (type) {
        case 3:
            if ((flags & 1) != 0) {
                const std::uint32_t load =
                    (ram_size - (reserve != 0 ? reserve : size)) & 0xFFF00000u;
                words[2] = load;
                words[4] = entry + load + 0xA0000000u;
                if (destination + bitmap_head_size <= flash_size &&
                    le32(flash + destination + bitmap_signature_offset) ==
                        bitmap_record_signature) {
                    const std::uint32_t length = le32(flash + destination + bitmap_length_offset);
                    const std::uint32_t span = length + bitmap_head_size;
                    // A bitmap record longer than the flash behind it is
                    // refused before its step is taken.
                    bitmap_too_long =
                        std::uint64_t{destination} + length + bitmap_head_size > flash_size;
                    // The step is a 32-bit quantity; the destination it gives is
                    // not allowed to wrap round to the start of flash.
                    destination += static_cast<std::uint32_t>((span & ~(block - 1)) + block);
                }
            }
            placement = placement_boot_record;
            break;
        case 7:
            placement = placement_boot_record;
            break;
        case 8:
            destination = base;
            placement = placement_plain;
            break;
        case 4:
            destination = 0;
            placement = placement_plain;
            break;
        default:
            break;
        }
        for (std::size_t i = 0; i < 5; ++i) {
            write_le32(e.record + 4 * i, words[i]);
        }
    }
    e.data_from = std::min(file.size(), placement == placement_raw ? 0 : image_header_size);
    e.record_size = placement == placement_boot_record ? boot_record_size : 0;
    e.size = e.record_size + (file.size() - e.data_from);
    // As many blocks as there are bytes to program; a header without data
    // erases nothing.
    const std::uint64_t payload = e.size;
    e.blocks = (payload + block - 1) / block;
    e.destination = destination;
    e.refused = bitmap_too_long || destination % block != 0 || destination + payload > flash_size;
    // An empty file writes nothing, wherever it is aimed.
    e.either = e.blocks == 0;
    return e;
}

void fail(const char* what, const std::string& file, std::uint32_t address, std::int32_t seen,
          std::uint64_t at) {
    std::fprintf(stderr,
                 "update fuzz: %s: file of %zu bytes given 0x%08x, answer %d, first difference "
                 "at flash 0x%08llx\n",
                 what, file.size(), static_cast<unsigned>(address), seen,
                 static_cast<unsigned long long>(at));
    std::fflush(stdout);
    std::abort();
}

void restore(std::uint64_t from, std::uint64_t to) {
    from = std::min<std::uint64_t>(from, flash_size);
    to = std::min<std::uint64_t>(to, flash_size);
    if (to > from) {
        std::memcpy(flash + from, pristine.data() + from, to - from);
    }
}

// The flash address of a pointer into one of the windows.
std::uint64_t flash_address(flash_ptr at) {
    const auto p = reinterpret_cast<std::uintptr_t>(at);
    for (int i = 0; i < max_windows; ++i) {
        const auto w = reinterpret_cast<std::uintptr_t>(board_layout->windows[i]);
        if (w != 0 && p >= w && p - w < window_size) {
            return std::uint64_t{window_size} * static_cast<unsigned>(i) + (p - w);
        }
    }
    die("a driver operation outside every window");
}

void touch(flash_ptr first, std::uint64_t bytes) {
    const std::uint64_t at = flash_address(first);
    touched_from = std::min(touched_from, at);
    touched_to = std::max(touched_to, at + bytes);
}

// The erases reach whole blocks: from the block of start to end rounded up.
void touch_blocks(flash_ptr start, flash_ptr end) {
    const std::uint64_t from = flash_address(start) & ~std::uint64_t{block - 1};
    const std::uint64_t to = end > start ? flash_address(end - 1) + 1 : from + block;
    touched_from = std::min(touched_from, from);
    touched_to = std::max(touched_to, (to + block - 1) & ~std::uint64_t{block - 1});
}

std::int32_t recorded_erase_block(flash_ptr at) {
    touch_blocks(at, at + 1);
    return real_ops.erase_block(at);
}
std::int32_t recorded_erase_range(flash_ptr start, flash_ptr end) {
    touch_blocks(start, end);
    return real_ops.erase_range(start, end);
}
std::int32_t recorded_write_buffer(const void* source, flash_ptr at, std::uint32_t length) {
    touch(at, length);
    return real_ops.write_buffer(source, at, length);
}
std::int32_t recorded_program_unit(flash_ptr at, std::uint16_t value) {
    touch(at, 2);
    return real_ops.program_unit(at, value);
}
std::int32_t recorded_program_word(flash_ptr at, std::uint32_t value) {
    touch(at, 4);
    return real_ops.program_word(at, value);
}

void record_driver_operations(flash_layout* layout) {
    board_layout = layout;
    chip_desc* chip = layout->chips[0];
    for (int i = 1; i < max_windows; ++i) {
        if (layout->chips[i] != nullptr && layout->chips[i] != chip) {
            die("the windows have different chips");
        }
    }
    real_ops = chip->ops;
    chip->ops.erase_block = recorded_erase_block;
    chip->ops.erase_range = recorded_erase_range;
    chip->ops.write_buffer = recorded_write_buffer;
    chip->ops.program_unit = recorded_program_unit;
    chip->ops.program_word = recorded_program_word;
}

// First byte in [from, to) (clipped to the flash) that differs from before,
// or flash_size.
std::uint64_t first_change_in(std::uint64_t from, std::uint64_t to) {
    to = std::min<std::uint64_t>(to, flash_size);
    if (from >= to || std::memcmp(flash + from, pristine.data() + from, to - from) == 0) {
        return flash_size;
    }
    for (; flash[from] == pristine[from]; ++from) {
    }
    return from;
}

// The bytes from the destination on as the payload would leave them: the
// boot record, the file's data, then erased to the end of the last block.
std::uint8_t expected_byte(const expected_update& e, const std::string& file, std::uint64_t at) {
    if (at < e.record_size) {
        return e.record[at];
    }
    if (at < e.size) {
        return static_cast<std::uint8_t>(file[e.data_from + (at - e.record_size)]);
    }
    return 0xFF;
}

// Whole runs through memcmp: the image's blocks are most of the bytes each
// input compares.
bool holds_payload(const expected_update& e, const std::string& file, std::uint64_t from,
                   std::uint64_t to) {
    const std::uint8_t* at = flash + from;
    const std::size_t data = e.size - e.record_size;
    if (std::memcmp(at, e.record, e.record_size) != 0 ||
        std::memcmp(at + e.record_size, file.data() + e.data_from, data) != 0) {
        return false;
    }
    for (std::uint64_t erased = from + e.size; erased < to;) {
        const std::size_t run = std::min<std::uint64_t>(to - erased, erased_block.size());
        if (std::memcmp(flash + erased, erased_block.data(), run) != 0) {
            return false;
        }
        erased += run;
    }
    return true;
}

// The first byte of the image's blocks [from, to) that differs from what the
// update had to leave there, or to.
std::uint64_t first_wrong_in_blocks(const expected_update& e, const std::string& file,
                                    std::uint64_t from, std::uint64_t to) {
    if (holds_payload(e, file, from, to)) {
        return to;
    }
    std::uint64_t at = from;
    for (; at < to && flash[at] == expected_byte(e, file, at - from); ++at) {
    }
    return at;
}

// Compares what the update did with what it had to do, and restores the
// image's blocks for the next input.
void check_outcome(const expected_update& e, const std::string& file, std::uint32_t address,
                   std::int32_t seen) {
    const std::uint64_t from = e.destination;
    const std::uint64_t to = e.destination + e.blocks * block;
    const bool touched = touched_from < touched_to;
    // Beyond the image's blocks only the block on either side of what the
    // driver reached can have changed.
    const std::uint64_t near_from =
        touched ? touched_from - std::min<std::uint64_t>(touched_from, block) : 0;
    const std::uint64_t near_to = touched ? touched_to + block : 0;
    const auto changed_near = [&](std::uint64_t keep_from, std::uint64_t keep_to) {
        const std::uint64_t below = first_change_in(near_from, std::min(near_to, keep_from));
        return below != flash_size ? below : first_change_in(std::max(near_from, keep_to), near_to);
    };
    if (e.refused || e.either) {
        // Refused (or an empty file): not a byte of flash may change.
        if (!e.either && seen != -1) {
            fail("an update that must be refused was not", file, address, seen, 0);
        }
        if (touched) {
            fail("flash erased or programmed although nothing was to be written", file, address,
                 seen, touched_from);
        }
    } else {
        if (touched && (touched_from < from || touched_to > to)) {
            fail("flash erased or programmed outside the image's blocks", file, address, seen,
                 touched_from < from ? touched_from : to);
        }
        const std::uint64_t changed = changed_near(from, to);
        if (changed != flash_size) {
            fail("flash changed outside the image's blocks", file, address, seen, changed);
        }
        if (seen != 0) {
            fail("a sound update was not done", file, address, seen, 0);
        }
        const std::uint64_t wrong = first_wrong_in_blocks(e, file, from, to);
        if (wrong != to) {
            fail("the image's blocks do not hold the image", file, address, seen, wrong);
        }
        restore(from, to);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path work_dir = fuzz::make_work_dir();
    image_file = (work_dir / "image.dat").string();
    const std::filesystem::path board = work_dir / "board";
    std::filesystem::create_directories(board);
    const char* width = std::getenv("ROMWARDEN_FUZZ_BUS_WIDTH");
    const bool pair = width != nullptr && std::string(width) == "32";
    const std::uint32_t size = pair ? 0x2000000 : 0x1000000;
    std::ofstream(board / "board.toml")
        << (pair ? "bus_width = 32\n" : "bus_width = 16\n")
        << "device_code = 0x0018\n"
        // Chips that complete at once: the inputs, not the parts' times.
        << "[timing]\nfactor = 0\n";
    // The old contents are made once, as what every input compares with,
    // and written as flash.bin.
    pristine.resize(size);
    for (std::size_t i = 0; i < pristine.size(); ++i) {
        pristine[i] = old_contents(i);
    }
    std::ofstream(board / "flash.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pristine.data()),
               static_cast<std::streamsize>(pristine.size()));
    setenv("ROMWARDEN_BOARD", board.c_str(), 1);
    std::string error;
    if (!host_open_board(error)) {
        std::fprintf(stderr, "update fuzz: %s\n", error.c_str());
        std::fflush(stdout);
        std::abort();
    }
    console_power_on();
    if (flash_setup(1) == nullptr) {
        die("the flash could not be set up");
    }
    flash_layout* layout = get_layout();
    flash_size = layout->flash_size;
    os_base = layout->os_base;
    reg_base = layout->reg_base;
    block = static_cast<std::uint32_t>(flash_sectorsize());
    if (flash_size != size || block != (pair ? 0x40000u : 0x20000u)) {
        die("unexpected board geometry");
    }
    const int fd = open((board / "flash.bin").c_str(), O_RDWR);
    void* mapped =
        fd < 0 ? MAP_FAILED : mmap(nullptr, flash_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        die("flash.bin could not be mapped");
    }
    close(fd);
    flash = static_cast<std::uint8_t*>(mapped);
    if (std::memcmp(flash, pristine.data(), flash_size) != 0) {
        die("the board changed flash.bin when it opened");
    }
    erased_block.assign(block, 0xFF);
    record_driver_operations(layout);

    fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t control = 11;
    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const std::uint32_t address = given_address(mode, input_word(data, size, 1));
    const std::uint32_t bitmap_length = input_word(data, size, 5);
    const std::size_t extra =
        static_cast<std::size_t>((input_word(data, size, 9) & 0xFFFF) % 2048) * 256;
    // One buffer for the file of every input.
    static std::string file;
    file.assign(reinterpret_cast<const char*>(data) + std::min(size, control),
                size - std::min(size, control));
    widen(file, static_cast<std::uint8_t>(mode >> 4), extra);
    rewrite_image_file(file);

    // The bitmap record the operating-system partition may start with.
    const bool bitmap = (mode & 8) != 0 && static_cast<std::uint64_t>(address) + 24 <= flash_size;
    if (bitmap) {
        write_le32(flash + address + bitmap_signature_offset, bitmap_record_signature);
        write_le32(flash + address + bitmap_length_offset, bitmap_length);
        std::copy(flash + address, flash + address + 24, pristine.begin() + address);
    }

    const bool keep_unchanged = (mode & 0x40) != 0;
    console_power_on();
    image_power_on();
    const expected_update e = expect(file, address, static_cast<std::uint32_t>(get_ramsize()));
    verbosity = 0xFFFF;
    touched_from = UINT64_MAX;
    touched_to = 0;
    const std::int32_t seen = update_partition(image_file.c_str(), address, keep_unchanged);

    check_outcome(e, file, address, seen);
    if (bitmap) {
        for (std::uint32_t at = address; at < address + 24; ++at) {
            pristine[at] = old_contents(at);
            flash[at] = pristine[at];
        }
    }
    return 0;
}
