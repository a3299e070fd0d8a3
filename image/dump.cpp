#include "image/dump.h"

#include "access/access.h"
#include "access/layout.h"
#include "image/actions.h"
#include "image/header.h"
#include "platform/console.h"
#include "platform/services.h"

#include <cstdio>

namespace {

// The one-window dump writes at most this much per call.
constexpr std::uint32_t dump_chunk = 0x100000;

// Writes one piece of the range straight from the mapped flash; false after
// a short write.
bool write_from_flash(std::FILE* file, const std::uint8_t* data, std::uint32_t length,
                      std::size_t& written) {
    written = file_write(data, length, file);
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
        const std::uint32_t length = window_piece_length(address, left);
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

} // namespace

bool write_checksum(std::FILE* file, std::uint32_t sum) {
    std::uint8_t bytes[checksum_length];
    write_le32(bytes, sum);
    return std::fseek(file, static_cast<long>(header_offset::checksum), SEEK_SET) == 0 &&
           std::fwrite(bytes, 1, checksum_length, file) == checksum_length &&
           std::fseek(file, 0, SEEK_END) == 0;
}

std::int32_t dump_partition(const char* path, std::uint32_t address, std::uint32_t size, bool raw,
                            std::uint32_t boot_flags) {
    idle_timer_reset();
    // A dump of no bytes reads no flash: its header may name any address.
    if (size != 0 && !check_flash_range("Dump", address, size)) {
        return -1;
    }
    std::FILE* file = file_create(path);
    if (file == nullptr) {
        return note_not_opened(path, "write");
    }
    // Every write goes straight from the mapped flash to the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    print_msg(msg_progress, "Dump %s from Adr:%lX Size:%lX\r\n", raw ? "Raw" : "With Header",
              static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    const std::uint32_t last = address + size - 1;
    std::uint32_t sum = 0;
    if (!raw) {
        bool written = false;
        sum = write_image_header(file, address, size, boot_flags, &written);
        if (!written) {
            report_failure("Write Header Failed %s\n\r", path);
            file_discard(file);
            return -1;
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
        file_discard(file);
        return -1;
    }
    if (!raw && !write_checksum(file, sum)) {
        report_failure("Write CheckSum Failed %s\n\r", path);
        file_discard(file);
        release_flash_lock(lock);
        return -1;
    }
    // The file takes its place only now, complete: a dump that failed
    // before left any older file as it was.
    if (!file_commit(file)) {
        report_failure("Close Failed %s\n\r", path);
        release_flash_lock(lock);
        return -1;
    }
    if (!raw) {
        print_msg(msg_progress, "CheckSum: 0x%08lx\n\r", static_cast<unsigned long>(sum));
    }
    release_flash_lock(lock);
    return 0;
}
