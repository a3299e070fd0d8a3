#include "image/actions.h"

#include "app/main_sequence.h"
#include "app/options.h"
#include "image/header.h"
#include "platform/access.h"
#include "platform/console.h"
#include "platform/layout.h"
#include "platform/services.h"

#include <array>
#include <cstring>

// The drivers read their source in whole bus units (up to 32 bits).
alignas(4) std::uint8_t io_buffer[io_buffer_size];
char name_buffer[name_buffer_size];
static_assert(name_buffer_size == image_name_length + 1);
std::FILE* open_image_file = nullptr;

namespace {

constexpr const char* flash_mutex_name = "Flash Control";
// The one-window dump writes at most this much per call.
constexpr std::uint32_t dump_chunk = 0x100000;
constexpr std::uint8_t erased_byte = 0xFF;
// The widest bus unit the drivers program.
constexpr std::uint32_t bus_unit = 4;

// The update's own copy of the first 512 bytes of the image file.
std::uint8_t update_header[image_header_size];

[[noreturn]] void cannot_open(const char* path, const char* how) {
    std::snprintf(reinterpret_cast<char*>(io_buffer), io_buffer_size, "Cannot Open %s for %s", path,
                  how);
    fatal_error(1, reinterpret_cast<const char*>(io_buffer));
}

// The named mutex, waited for without time-out; null means no lock.
mutex_handle take_flash_lock() {
    mutex_handle handle = mutex_create(flash_mutex_name);
    if (handle != nullptr) {
        mutex_wait(handle);
    }
    return handle;
}
void wait_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_wait(handle);
    }
}
void release_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_release(handle);
    }
}

// ---------------------------------------------------------------------------
// The flash as the windows show it.

std::uint32_t flash_size() {
    return get_layout()->flash_size;
}

bool range_in_flash(std::uint32_t address, std::uint64_t size) {
    return address + size <= flash_size();
}

// Whether every window that [address, address + size) touches is mapped.
bool range_mapped(std::uint32_t address, std::uint32_t size) {
    if (size == 0) {
        return true;
    }
    const flash_layout& layout = *get_layout();
    const std::uint32_t last = address + (size - 1);
    for (std::uint32_t w = address / window_size; w <= last / window_size; ++w) {
        if (w >= max_windows || layout.windows[w] == nullptr) {
            return false;
        }
    }
    return true;
}

const std::uint8_t* flash_at(std::uint32_t address) {
    return get_layout()->windows[address / window_size] + address % window_size;
}

// Bytes of [address, address + length) that lie in the window of address.
std::uint32_t piece_length(std::uint32_t address, std::uint32_t length) {
    const std::uint32_t room = window_size - address % window_size;
    return length < room ? length : room;
}

// Erased flash to compare with, a run at a time (memcmp runs at memory speed).
constexpr std::uint32_t erased_run = 4096;
constexpr std::array<std::uint8_t, erased_run> erased_bytes = [] {
    std::array<std::uint8_t, erased_run> bytes{};
    bytes.fill(erased_byte);
    return bytes;
}();

bool all_erased(const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; i += erased_run) {
        const std::uint32_t n = length - i < erased_run ? length - i : erased_run;
        if (std::memcmp(bytes + i, erased_bytes.data(), n) != 0) {
            return false;
        }
    }
    return true;
}

// Whether the flash range reads as erased (expected null) or as expected.
bool flash_reads(std::uint32_t address, const std::uint8_t* expected, std::uint32_t length) {
    while (length > 0) {
        const std::uint32_t n = piece_length(address, length);
        const bool same = expected == nullptr ? all_erased(flash_at(address), n)
                                              : std::memcmp(flash_at(address), expected, n) == 0;
        if (!same) {
            return false;
        }
        if (expected != nullptr) {
            expected += n;
        }
        address += n;
        length -= n;
    }
    return true;
}

// Whether every block that holds a byte of [address, address + size) reads
// erased over its whole length; if not, failed_at is the start of the first
// block that does not.
bool blocks_erased(std::uint32_t address, std::uint32_t size, std::uint32_t& failed_at) {
    const std::uint32_t first = flash_block_size_at(address);
    if (first == 0) {
        failed_at = address;
        return false;
    }
    const std::uint64_t end = std::uint64_t{address} + size;
    std::uint64_t at = address - address % first;
    while (at < end) {
        const auto block_start = static_cast<std::uint32_t>(at);
        const std::uint32_t block = flash_block_size_at(block_start);
        if (block == 0 || !flash_reads(block_start, nullptr, block)) {
            failed_at = block_start;
            return false;
        }
        at += block;
    }
    return true;
}

// Reports a range that the flash does not hold; true when it is usable.
bool check_flash_range(const char* what, std::uint32_t address, std::uint64_t size) {
    if (!range_in_flash(address, size)) {
        report_failure("%s 0x%08x Size 0x%llx exceeds Flash Size 0x%08x\n\r", what,
                       static_cast<unsigned>(address), static_cast<unsigned long long>(size),
                       static_cast<unsigned>(flash_size()));
        return false;
    }
    if (!range_mapped(address, static_cast<std::uint32_t>(size))) {
        report_failure("%s 0x%08x: Flash not mapped\n\r", what, static_cast<unsigned>(address));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dump.

// Writes one piece of the range straight from the mapped flash; false after
// a short write.
bool write_from_flash(std::FILE* file, const std::uint8_t* data, std::uint32_t length,
                      std::size_t& written) {
    written = std::fwrite(data, 1, length, file);
    return written == length;
}

void report_short_write(std::uint32_t wanted, std::size_t written) {
    report_failure("Write Failed should write %d written %d\n\r", static_cast<int>(wanted),
                   static_cast<int>(written));
}

// The range inside one window, in chunks of at most 1 MB.
bool dump_one_window(std::FILE* file, std::uint32_t address, std::uint32_t size,
                     std::uint32_t& sum) {
    const std::uint8_t* data = flash_at(address);
    sum = checksum_add(sum, data, size, image_header_size);
    std::uint32_t chunk = size < dump_chunk ? size : dump_chunk;
    std::uint32_t written = 0;
    while (written < size) {
        print_msg(msg_transfer, "Write 0x%08x 0x%08x Bytes\n\r",
                  static_cast<unsigned>(address + written), static_cast<unsigned>(chunk));
        std::size_t n = 0;
        const bool complete = write_from_flash(file, data + written, chunk, n);
        written += static_cast<std::uint32_t>(n);
        if (!complete) {
            report_short_write(chunk, n);
            return false;
        }
        if (written + chunk > size) {
            chunk = size - written;
        }
    }
    print_msg(msg_transfer, "Readptr:%08lX Size:%08lX Written:%08X\r\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data + written)),
              static_cast<unsigned long>(size), static_cast<unsigned>(written));
    idle_timer_reset();
    return true;
}

// The range over two or more windows, one write per window piece.
bool dump_windows(std::FILE* file, std::uint32_t address, std::uint32_t size, std::uint32_t& sum) {
    std::uint32_t left = size;
    while (left > 0) {
        const std::uint32_t length = piece_length(address, left);
        const std::uint8_t* data = flash_at(address);
        sum = checksum_add(sum, data, length, image_header_size);
        std::size_t n = 0;
        const bool complete = write_from_flash(file, data, length, n);
        print_msg(msg_transfer, "Read:%08lX Size:%08lX Written:%08X\r\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)),
                  static_cast<unsigned long>(length), static_cast<unsigned>(n));
        if (!complete) {
            report_short_write(length, n);
            return false;
        }
        address += length;
        left -= length;
    }
    idle_timer_reset();
    return true;
}

bool write_checksum(std::FILE* file, std::uint32_t sum) {
    std::uint8_t bytes[checksum_length];
    write_le32(bytes, sum);
    return std::fseek(file, static_cast<long>(header_offset::checksum), SEEK_SET) == 0 &&
           std::fwrite(bytes, 1, checksum_length, file) == checksum_length &&
           std::fseek(file, 0, SEEK_END) == 0;
}

// ---------------------------------------------------------------------------
// Update.

// The block of flash the update works in; refuses a chip it cannot serve.
std::uint32_t update_block_size() {
    const std::int32_t block = flash_sectorsize();
    if (block <= 0 || static_cast<std::uint32_t>(block) > io_buffer_size) {
        report_failure("Update: no usable Flash (Blocksize %d)\n\r", static_cast<int>(block));
        return 0;
    }
    return static_cast<std::uint32_t>(block);
}

// The file's length, leaving the position at its start; -1 when unknown.
long file_length(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const long length = std::ftell(file);
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        return -1;
    }
    return length;
}

// Whether the image, placed at destination, may be written: the destination
// on a block boundary and every byte inside the flash. address is where the
// update was aimed before the placement.
bool update_fits(const image_placement& placed, std::uint32_t address, std::uint64_t length,
                 std::uint32_t block) {
    // A bitmap record only moves a boot-record image onwards. A destination
    // below the address given has wrapped round the 32-bit address range to
    // the start of flash: the image really lies past its end.
    if (placed.placement == placement_boot_record && placed.destination < address) {
        const std::uint64_t step = static_cast<std::uint32_t>(placed.destination - address);
        return check_flash_range("Update", address,
                                 step + (placement_end(placed, length) - placed.destination));
    }
    if (placed.destination % block != 0) {
        report_failure("Update Adr 0x%08x not aligned to Blocksize 0x%x\n\r",
                       static_cast<unsigned>(placed.destination), static_cast<unsigned>(block));
        return false;
    }
    return check_flash_range("Update", placed.destination,
                             placement_end(placed, length) - placed.destination);
}

// Reads the header and places the image (under the lock); the placement and
// destination come back in placed. Returns the bytes read, up to 512.
std::uint32_t place_from_header(std::FILE* file, image_placement& placed) {
    const std::size_t count = std::fread(update_header, 1, image_header_size, file);
    std::memset(update_header + count, 0, image_header_size - count);
    placed.placement = placement_raw;
    if (!has_image_magic(update_header, count)) {
        return static_cast<std::uint32_t>(count);
    }
    const std::int16_t type_word =
        static_cast<std::int16_t>(read_le16(update_header + header_offset::type_word));
    print_msg(msg_progress, "Bootheader Type %d\n\r", static_cast<int>(type_word));
    write_le16(update_header + header_offset::type_word, image_type(type_word));
    placed.placement = place_image(update_header, io_buffer, placed.destination);
    return static_cast<std::uint32_t>(count);
}

// Blocks an update or erase under /K left alone, of those it went through.
struct keep_tally {
    std::uint32_t kept = 0;
    std::uint32_t blocks = 0;
};

void report_kept(const keep_tally& tally) {
    print_msg(msg_progress, "Kept %u of %u Blocks\n\r", static_cast<unsigned>(tally.kept),
              static_cast<unsigned>(tally.blocks));
}

// Whether the block already holds what the update leaves there: the bytes
// of the image, and erased flash behind them.
bool block_holds(std::uint32_t destination, std::uint32_t block, std::uint32_t length) {
    return flash_reads(destination, io_buffer, length) &&
           flash_reads(destination + length, nullptr, block - length);
}

// Erases and programs one block from the io_buffer, then reads it back: the
// bytes written, and the rest of the block erased. Reports the first fault.
// Under /K the bytes of 0xFF are left out of the programming: the block has
// just been erased, and the read-back covers them as every other byte.
bool program_block(std::uint32_t destination, std::uint32_t block, std::uint32_t length) {
    print_msg(msg_transfer, "\rE:0x%08x,0x%04x:", static_cast<unsigned>(destination),
              static_cast<unsigned>(block));
    if (flash_erase(destination, destination + block) < 0 ||
        !flash_reads(destination, nullptr, block)) {
        report_failure("Erase failed at 0x%08x\n\r", static_cast<unsigned>(destination));
        return false;
    }
    print_msg(msg_transfer, "W:0x%08x,0x%04x ", static_cast<unsigned>(destination),
              static_cast<unsigned>(block));
    // The driver programs whole bus units: the bytes after a short end are
    // programmed as erased, not from what the buffer held before.
    const std::uint32_t padded = (length + bus_unit - 1) / bus_unit * bus_unit;
    std::memset(io_buffer + length, erased_byte, padded - length);
    const std::int32_t written = keep_unchanged != 0
                                     ? flash_write_over_erased(io_buffer, destination, length)
                                     : flash_write(io_buffer, destination, length);
    if (written < 0) {
        report_failure("Write failed at 0x%08x\n\r", static_cast<unsigned>(destination));
        return false;
    }
    if (!flash_reads(destination, io_buffer, length) ||
        !flash_reads(destination + length, nullptr, block - length)) {
        report_failure("Verify failed at 0x%08x\n\r", static_cast<unsigned>(destination));
        return false;
    }
    return true;
}

// The first block as the header phase left it in the io_buffer.
struct first_block {
    bool ready;           // read already (placement 1 and 2)
    std::uint32_t count;  // bytes taken from the file, the header included
    std::uint32_t length; // bytes to program
};

// Reads the data of the first block behind the header: behind the boot
// record for placement 2, from the start of the io_buffer for placement 1.
first_block read_first_block(std::FILE* file, std::int32_t placement, std::uint32_t header_count,
                             std::uint32_t block) {
    first_block first{placement != placement_raw, header_count, 0};
    if (placement == placement_boot_record) {
        const std::size_t n =
            std::fread(io_buffer + boot_record_size, 1, block - boot_record_size, file);
        first.count += static_cast<std::uint32_t>(n);
        first.length = static_cast<std::uint32_t>(boot_record_size + n);
    } else if (placement == placement_plain) {
        const std::size_t n = std::fread(io_buffer, 1, block, file);
        first.count += static_cast<std::uint32_t>(n);
        first.length = static_cast<std::uint32_t>(n);
        // Shown whatever the verbosity.
        console_print("Read %d Bytes..\n\r", static_cast<int>(first.count));
    }
    return first;
}

// One block of the update, under the lock: under /K a block that already
// holds its bytes is neither unlocked, erased nor programmed.
bool update_block(std::uint32_t destination, std::uint32_t block, std::uint32_t length,
                  keep_tally& tally) {
    ++tally.blocks;
    if (keep_unchanged != 0 && block_holds(destination, block, length)) {
        print_msg(msg_transfer, "\rK:0x%08x,0x%04x ", static_cast<unsigned>(destination),
                  static_cast<unsigned>(block));
        ++tally.kept;
        return true;
    }
    return program_block(destination, block, length);
}

// The block loop: reads, erases, programs and checks one block at a time,
// holding the lock for each block alone.
bool write_blocks(std::FILE* file, std::uint32_t destination, std::uint32_t block,
                  const first_block& first, mutex_handle lock, std::uint32_t& total,
                  keep_tally& tally) {
    print_msg(msg_debug, "Start writing to adr 0x%x\n\r", static_cast<unsigned>(destination));
    bool ready = first.ready;
    for (;;) {
        std::uint32_t count = first.count;
        std::uint32_t length = first.length;
        if (!ready) {
            count = static_cast<std::uint32_t>(std::fread(io_buffer, 1, block, file));
            length = count;
        }
        ready = false;
        if (count == 0) {
            break;
        }
        if (length != 0) {
            // A block with nothing to program (a header without data) is not
            // erased either.
            idle_timer_reset();
            wait_flash_lock(lock);
            const bool done = update_block(destination, block, length, tally);
            release_flash_lock(lock);
            if (!done) {
                return false;
            }
        }
        total += count;
        destination += block;
        if (std::feof(file) != 0) {
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Erase.

// Under /K: erases the blocks of [address, address + size) that hold data,
// one at a time, and leaves those that read erased already.
std::int32_t erase_blocks_with_data(std::uint32_t address, std::uint32_t size, keep_tally& tally) {
    const std::uint32_t first = flash_block_size_at(address);
    if (first == 0) {
        return flash_no_chip;
    }
    const std::uint64_t end = std::uint64_t{address} + size;
    std::int32_t result = 0;
    std::uint32_t block = first;
    for (std::uint64_t at = address - address % first; at < end; at += block) {
        const auto start = static_cast<std::uint32_t>(at);
        block = flash_block_size_at(start);
        if (block == 0) {
            return flash_no_chip;
        }
        ++tally.blocks;
        if (flash_reads(start, nullptr, block)) {
            ++tally.kept;
            continue;
        }
        const std::int32_t erased = flash_erase(start, start + block);
        if (erased < 0 && result == 0) {
            result = erased;
        }
    }
    return result;
}

} // namespace

void dump_partition(const char* path, std::uint32_t address, std::uint32_t size) {
    idle_timer_reset();
    if (!check_flash_range("Dump", address, size)) {
        return;
    }
    std::FILE* file = file_open(path, "wb");
    if (file == nullptr) {
        cannot_open(path, "write");
    }
    // Every write goes straight from the mapped flash to the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    print_msg(msg_progress, "Dump %s from Adr:%lX Size:%lX\r\n", raw_dump ? "Raw" : "With Header",
              static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    const std::uint32_t last = address + size - 1;
    std::uint32_t sum = 0;
    if (!raw_dump) {
        bool written = false;
        sum = write_image_header(file, address, size, &written);
        if (!written) {
            report_failure("Write Header Failed %s\n\r", path);
            std::fclose(file);
            return;
        }
    }
    const mutex_handle lock = take_flash_lock();
    bool complete = true;
    if (size != 0) {
        complete = address / window_size == last / window_size
                       ? dump_one_window(file, address, size, sum)
                       : dump_windows(file, address, size, sum);
    }
    if (!complete) {
        release_flash_lock(lock);
        std::fclose(file);
        return;
    }
    if (!raw_dump && !write_checksum(file, sum)) {
        report_failure("Write CheckSum Failed %s\n\r", path);
        std::fclose(file);
        release_flash_lock(lock);
        return;
    }
    if (std::fclose(file) != 0) {
        report_failure("Close Failed %s\n\r", path);
        release_flash_lock(lock);
        return;
    }
    if (!raw_dump) {
        print_msg(msg_progress, "CheckSum: 0x%08lx\n\r", static_cast<unsigned long>(sum));
    }
    release_flash_lock(lock);
}

std::int32_t check_image(const char* path) {
    std::FILE* file = file_open(path, "rb");
    if (file == nullptr) {
        cannot_open(path, "read");
    }
    open_image_file = file;
    idle_timer_reset();
    image_check check{};
    std::size_t n = std::fread(io_buffer, 1, io_buffer_size, file);
    image_check_add(check, io_buffer, n);
    if (!image_check_has_header(check)) {
        print_msg(msg_progress, "Image (%s) has no Header !\n\r", name_buffer);
        std::fclose(file);
        open_image_file = nullptr;
        return 0;
    }
    // The first chunk holds the whole header, or the file ends inside it:
    // the name bytes the file lacks count as 0.
    std::memcpy(name_buffer, decode_header(io_buffer, n).image_name, name_buffer_size);
    print_msg(msg_debug, "\n\rImage Name (%s)\n\r", name_buffer);
    while (n == io_buffer_size) {
        n = std::fread(io_buffer, 1, io_buffer_size, file);
        image_check_add(check, io_buffer, n);
    }
    std::fclose(file);
    open_image_file = nullptr;
    const bool passes = image_check_passes(check);
    print_msg(msg_debug, "Imagename (%s)\n\rCheck (0x%08lx,0x%08lx)->%s\n\r", name_buffer,
              static_cast<unsigned long>(check.stored), static_cast<unsigned long>(check.computed),
              passes ? "OK" : "FAILED");
    return passes ? 0 : -1;
}

std::int32_t update_partition(const char* path, std::uint32_t address) {
    std::FILE* file = file_open(path, "rb");
    if (file == nullptr) {
        cannot_open(path, "read");
    }
    print_msg(msg_progress, "Update %s Adr: 0x%lx\n\r", path, static_cast<unsigned long>(address));
    const long length = file_length(file);
    const std::uint32_t block = update_block_size();
    if (length < 0 || block == 0) {
        if (length < 0) {
            report_failure("Cannot get length of %s\n\r", path);
        }
        std::fclose(file);
        return -1;
    }

    const mutex_handle lock = take_flash_lock();
    image_placement placed{placement_raw, address, {}, false, 0};
    const std::uint32_t header_count = place_from_header(file, placed);
    if (!update_fits(placed, address, static_cast<std::uint64_t>(length), block)) {
        release_flash_lock(lock);
        std::fclose(file);
        return -1;
    }
    const first_block first = read_first_block(file, placed.placement, header_count, block);
    release_flash_lock(lock);
    if (placed.placement == placement_raw) {
        // No header, or one of an unknown type: the whole file is data.
        std::fseek(file, 0, SEEK_SET);
    }

    std::uint32_t total = 0;
    keep_tally tally;
    const bool done = write_blocks(file, placed.destination, block, first, lock, total, tally);
    std::fclose(file);
    if (!done) {
        return -1;
    }
    if (keep_unchanged != 0) {
        report_kept(tally);
    }
    print_msg(msg_progress, "\n\r Wrote %d [0x%08lx] Bytes", static_cast<int>(total),
              static_cast<unsigned long>(total));
    return 0;
}

std::int32_t erase_partition(std::uint32_t address, std::uint32_t size) {
    if (!check_flash_range("Erase", address, size)) {
        return -1;
    }
    const mutex_handle lock = take_flash_lock();
    idle_timer_reset();
    std::int32_t result = 0;
    keep_tally tally;
    if (size != 0) {
        // Every block that holds a byte of the range is erased whole, and is
        // then read back whole: a block that kept its data fails the erase
        // even where the range's own bytes happened to read erased before.
        const std::int32_t erased = keep_unchanged != 0
                                        ? erase_blocks_with_data(address, size, tally)
                                        : flash_erase(address, address + size);
        const std::uint32_t first_block = flash_block_size_at(address);
        std::uint32_t failed_at = first_block == 0 ? address : address - address % first_block;
        if (!blocks_erased(address, size, failed_at) || erased < 0) {
            report_failure("Erase failed at 0x%08x\n\r", static_cast<unsigned>(failed_at));
            result = -1;
        }
    }
    release_flash_lock(lock);
    if (result == 0 && keep_unchanged != 0) {
        report_kept(tally);
    }
    return result;
}

void image_power_on() {
    std::memset(io_buffer, 0, sizeof io_buffer);
    std::memset(name_buffer, 0, sizeof name_buffer);
    std::memset(update_header, 0, sizeof update_header);
    open_image_file = nullptr;
}
