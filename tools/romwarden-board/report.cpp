#include "tools/romwarden-board/report.h"

#include "flashdrv/parts.h"
#include "platform/physmem.h"
#include "sim/part_timing.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t mb = 0x100000;

[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
    std::array<char, 512> text{};
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    return text.data();
}

std::string size_text(std::uint64_t bytes) {
    if (bytes >= mb && bytes % mb == 0) {
        return format("%llu MB", static_cast<unsigned long long>(bytes / mb));
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return format("%llu KB", static_cast<unsigned long long>(bytes / 1024));
    }
    return format("%llu bytes", static_cast<unsigned long long>(bytes));
}

std::string chip_text(const char* name, const sim::chip_config& c) {
    std::string text = format("  %-13s manufacturer 0x%04X, device 0x%04X: %s, %s blocks", name,
                              c.manufacturer_code, c.device_code, size_text(c.chip_size).c_str(),
                              size_text(c.block_size).c_str());
    if (c.boot_blocks != 0) {
        text += format(", %u boot blocks of %s at the bottom", c.boot_blocks,
                       size_text(c.boot_block_size).c_str());
    }
    text += c.buffer_code == 0
                ? std::string(", no write buffer")
                : ", " + size_text(std::uint64_t{1} << c.buffer_code) + " write buffer";
    return text + ", lock model " + sim::lock_model_name(c.locks) + "\n";
}

std::string faults_text(const sim::board_desc& b) {
    std::string text;
    const auto list = [&](const char* name, const std::vector<std::uint32_t>& offsets) {
        if (offsets.empty()) {
            return;
        }
        text += format("  %-13s blocks at chip offsets", name);
        for (const std::uint32_t offset : offsets) {
            text += format(" 0x%X", offset);
        }
        text += "\n";
    };
    if (b.low.never_ready || b.high.never_ready) {
        const bool both = b.low.never_ready && b.high.never_ready && b.chips == 2;
        text += format("  %-13s %s chip never ready\n", "never_ready",
                       both ? "each" : (b.low.never_ready ? "the low" : "the high"));
    }
    list("erase_fails", b.low.erase_fails);
    list("program_fails", b.low.program_fails);
    list("vpp_low", b.low.vpp_low_blocks);
    list("locked_down", b.low.locked_down);
    list("sequence_errors", b.low.sequence_errors);
    for (const auto& [name, chip] :
         {std::pair{"low chip", &b.low}, std::pair{"high chip", &b.high}}) {
        if (!chip->stuck_bits.empty() && (b.chips == 2 || chip == &b.low)) {
            text += format("  %-13s bit 0 stays 1 at %s offsets", "stuck_bits",
                           b.chips == 2 ? name : "chip");
            for (const std::uint32_t offset : chip->stuck_bits) {
                text += format(" 0x%X", offset);
            }
            text += "\n";
        }
    }
    if (b.low.busy_polls != 0) {
        text +=
            format("  %-13s %u status reads before completion\n", "busy_polls", b.low.busy_polls);
    }
    if (b.power_cut_after != 0) {
        text += format("  %-13s the power fails after flash access %u (seed %u)\n", "power_cut",
                       b.power_cut_after, b.power_cut_seed);
    }
    return text.empty() ? "  none\n" : text;
}

std::string us_text(std::uint64_t ns) {
    return format("%llu us", static_cast<unsigned long long>((ns + 500) / 1000));
}

// How long the chips' operations take on the board's clock ([timing]).
std::string timing_text(const sim::board_desc& b) {
    std::string text = "Timing (the board's clock)\n";
    text += format("  %-13s %u ns a spin_delay unit, %u ns a bus access\n", "clock",
                   b.rates.spin_unit_ns, b.rates.bus_cycle_ns);
    for (const auto& [name, chip] :
         {std::pair{"low chip", &b.low}, std::pair{"high chip", &b.high}}) {
        if (b.chips == 1 && chip == &b.high) {
            continue;
        }
        const sim::op_times& t = chip->times;
        text += format("  %-13s ", b.chips == 1 ? "chip" : name);
        if (t == sim::op_times{}) {
            text += "every operation completes at once\n";
            continue;
        }
        text += "erase " + us_text(t.erase) + ", parameter erase " + us_text(t.parameter_erase) +
                ", buffer program " + us_text(t.buffer_program) + ", word program " +
                us_text(t.word_program) + ",\n                lock clear " + us_text(t.lock_clear) +
                ", lock set " + us_text(t.lock_set) + ", buffer request " +
                us_text(t.buffer_request) + "\n";
    }
    return text;
}

std::string partition_text(const sim::board_desc& board) {
    const partition_preview p = preview_partitions(board);
    const flash_layout& l = p.layout;
    std::string text = "Partition table (as romwarden sets it up)\n";
    text += format("  %d-bit boot width, %d window%s of 16 MB, flash %s", p.boot_width,
                   l.window_count, l.window_count == 1 ? "" : "s", size_text(l.flash_size).c_str());
    text += p.chip_size == 0 ? ", the driver does not know the chip size\n"
                             : format(", the driver reports %s\n", size_text(p.chip_size).c_str());
    if (p.boot_width != board.bus_width()) {
        text += format("  warning: the boot-width register says %d bits, the board has a %d-bit "
                       "bus\n",
                       p.boot_width, board.bus_width());
    }
    struct row {
        char letter;
        const char* name;
        std::uint32_t base, size;
    };
    const std::array<row, 6> rows{{
        {'A', "whole flash", 0, l.flash_size},
        {'B', "boot loader", l.boot_base, l.boot_size},
        {'O', "operating system", l.os_base, l.os_size},
        {'P', "PSM", l.psm_base, l.psm_size},
        {'R', "registry", l.reg_base, l.reg_size},
        {'X', "reserved", l.rsv_base, l.rsv_size},
    }};
    for (const row& r : rows) {
        text += format("  %c  %-17s 0x%08X + 0x%08X\n", r.letter, r.name, r.base, r.size);
    }
    return text;
}

// Block starts (chip offsets) of one chip, and the lock-bit index of each.
struct block_span {
    std::uint32_t start;
    std::uint32_t size;
    std::uint32_t index;
};

std::vector<block_span> chip_blocks(const sim::flash_bank& bank, const sim::chip_config& c,
                                    int chip) {
    std::vector<block_span> blocks;
    const std::uint32_t step =
        c.boot_blocks != 0 ? std::min(c.boot_block_size, c.block_size) : c.block_size;
    for (std::uint32_t offset = 0; offset < c.chip_size; offset += step) {
        const std::uint32_t index = bank.lock_index(chip, offset);
        if (blocks.empty() || blocks.back().index != index) {
            blocks.push_back({offset, step, index});
        } else {
            blocks.back().size += step;
        }
    }
    return blocks;
}

std::string lock_text(const std::filesystem::path& dir, const sim::board_desc& board) {
    std::string text = "Lock bits\n";
    std::vector<std::uint8_t> bits;
    std::string error;
    // Non-blocking and only a regular file of the flash's size: a FIFO or a
    // device in flash.bin's place is reported, never waited on.
    const int fd = ::open((dir / "flash.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) == board.flash_size();
    void* storage =
        !usable ? MAP_FAILED
                : ::mmap(nullptr, board.flash_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    if (storage == MAP_FAILED) {
        return text + "  (flash.bin cannot be read)\n";
    }
    const sim::flash_bank bank(static_cast<std::uint8_t*>(storage), board.chips, board.low,
                               board.high);
    const std::filesystem::path locks_path = dir / "locks.bin";
    std::string saved;
    if (std::filesystem::exists(std::filesystem::symlink_status(locks_path)) &&
        !sim::read_board_file(locks_path, bank.lock_bits().size(), saved, error)) {
        text += "  (" + error + ")\n";
    }
    bits.assign(saved.begin(), saved.end());
    const std::array<const sim::chip_config*, 2> configs{&board.low, &board.high};
    for (int chip = 0; chip < board.chips; ++chip) {
        const sim::chip_config& c = *configs[static_cast<std::size_t>(chip)];
        const char* name = board.chips == 1 ? "chip" : (chip == 0 ? "low chip" : "high chip");
        if (c.locks == sim::lock_model::none) {
            text += format("  %-10s no block locking\n", name);
            continue;
        }
        if (c.locks == sim::lock_model::power_on_locked) {
            text += format("  %-10s every block locked at power-on\n", name);
            continue;
        }
        std::string ranges;
        std::uint32_t locked = 0;
        const std::vector<block_span> blocks = chip_blocks(bank, c, chip);
        for (const block_span& b : blocks) {
            if (b.index < bits.size() && bits[b.index] != 0) {
                ++locked;
                const auto scale = static_cast<std::uint32_t>(board.chips);
                ranges += format(" 0x%08X-0x%08X", b.start * scale, (b.start + b.size) * scale - 1);
            }
        }
        text += format("  %-10s %u of %zu blocks locked%s\n", name, locked, blocks.size(),
                       locked == 0 ? "" : ":");
        if (!ranges.empty()) {
            text += "            " + ranges + "\n";
        }
    }
    ::munmap(storage, board.flash_size());
    return text;
}

std::string events_text(const std::filesystem::path& dir) {
    constexpr std::size_t shown = 10;
    const std::filesystem::path log_path = dir / "events.log";
    std::error_code ec;
    const auto log_status = std::filesystem::status(log_path, ec);
    if (std::filesystem::exists(log_status) && !std::filesystem::is_regular_file(log_status)) {
        return "Last events (events.log)\n  (" + log_path.string() + " is not a regular file)\n";
    }
    std::ifstream log(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    std::string text = "Last events (events.log)\n";
    if (lines.empty()) {
        return text + "  none\n";
    }
    for (std::size_t i = lines.size() > shown ? lines.size() - shown : 0; i < lines.size(); ++i) {
        text += "  " + lines[i] + "\n";
    }
    return text;
}

} // namespace

partition_preview preview_partitions(const sim::board_desc& board) {
    partition_preview p;
    p.boot_width =
        boot_width_of(board.family == sim::cpu_family::xscale, board.boot_width_register);
    // The size the attached driver reports, from the drivers' own parts
    // table: the single chip looks up its code in both halves, the pair the
    // word its two chips answer together.
    const std::uint16_t low = board.low.device_code;
    const std::uint16_t high = board.chips == 2 ? board.high.device_code : low;
    p.chip_size = p.boot_width == 16
                      ? part_geometry_of(part_key(low), 1).chip_size
                      : part_geometry_of(std::uint32_t{high} << 16 | low, 2).chip_size;
    p.layout = layout_for_flash(p.boot_width, p.chip_size);
    return p;
}

std::string board_report(const std::filesystem::path& dir, const sim::board_desc& b) {
    std::string text = "Board " + dir.string() + "\n";
    text += format("  %-13s %s, flash %s\n", "bus",
                   b.chips == 2 ? "32-bit, a pair of 16-bit chips" : "16-bit, one chip",
                   size_text(b.flash_size()).c_str());
    text += chip_text(b.chips == 2 ? "low chip" : "chip", b.low);
    if (b.chips == 2) {
        text += chip_text("high chip", b.high);
    }
    text += format("  %-13s %s (registry IoBase %s)\n", "processor", sim::family_name(b.family),
                   b.serial_iobase ? format("0x%08X", *b.serial_iobase).c_str() : "absent");
    text += format("  %-13s boot-width register 0x%08X, SDRAM word 0x%08X (%s of RAM)\n",
                   "memory ctrl", b.boot_width_register, b.sdram_config,
                   size_text(sdram_size(b.sdram_config)).c_str());
    text +=
        format("  %-13s %s, ResetAfter_us %s; HAL reboot %s\n", "board library",
               b.board_library ? "present" : "absent", b.reset_export ? "exported" : "not exported",
               b.hal_reboot ? "honoured" : "refused");
    text += "Faults\n" + faults_text(b);
    text += timing_text(b);
    text += partition_text(b);
    text += lock_text(dir, b);
    text += events_text(dir);
    text += sim::timing_report(dir);
    return text;
}
