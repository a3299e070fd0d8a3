// Typical operation times of the flash parts and the estimate of a run.
#include "sim/part_timing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace sim {
namespace {

// Intel StrataFlash Memory (J3), 32/64/128/256 Mbit, datasheet order number
// 290667, table "Block Erase, Program, and Lock-Bit Configuration
// Performance", typical column at VCC 2.7-3.6 V: write buffer program of 32
// bytes 218 us (the "6.8 us per byte effective programming time" of its
// first page), byte/word program 210 us, block erase 1.0 s, clear block
// lock-bits 0.5 s (one operation clears every block), set lock-bit 64 us.
constexpr part_times j3_times{"J3", 1.0e6, 218.0, 210.0, 0.5e6, 64.0};

// Intel StrataFlash Embedded Memory (P30), datasheet order number 306666,
// table "Program and Erase Characteristics", typical column: buffered program
// of an aligned 32-word buffer 440 us (its first page: buffered programming
// at 7 us per byte), single word program 90 us, erase of a 128 KB main block
// 1.2 s. Locking is "zero-latency": a lock change takes only its bus cycles.
// A 32 KB parameter block (0.4 s typical) is counted at the main block's time.
constexpr part_times p30_times{"P30", 1.2e6, 440.0, 90.0, 0.0, 0.0};

struct part_class {
    std::uint16_t device_code;
    const part_times* times;
};

// StrataFlash J3: 0x0016 32 Mbit, 0x0017 64 Mbit, 0x0018 128 Mbit, 0x001D
// 256 Mbit. P30/P33 bottom boot: 0x8820, 0x881B, 0x8821, 0x881C, 0x891C,
// 0x8922. Other parts the model knows (J5, FlashFile S3, K3, C3) have no
// times here.
constexpr std::array<part_class, 10> part_classes{{
    {0x0016, &j3_times},
    {0x0017, &j3_times},
    {0x0018, &j3_times},
    {0x001D, &j3_times},
    {0x8820, &p30_times},
    {0x881B, &p30_times},
    {0x8821, &p30_times},
    {0x881C, &p30_times},
    {0x891C, &p30_times},
    {0x8922, &p30_times},
}};

std::string seconds_text(double us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", us / 1e6);
    return text;
}

std::string chip_line(const char* name, std::uint16_t code, const op_counters& n,
                      const part_times* times) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%-9s 0x%04X %s: %llu block erases, %llu buffer programs, %llu word programs, "
                  "%llu clear-locks, %llu set-locks = ",
                  name, code, times == nullptr ? "(no datasheet times)" : times->part_class,
                  static_cast<unsigned long long>(n.block_erases),
                  static_cast<unsigned long long>(n.buffer_programs),
                  static_cast<unsigned long long>(n.word_programs),
                  static_cast<unsigned long long>(n.unlocks),
                  static_cast<unsigned long long>(n.lock_sets));
    return text +
           (times == nullptr ? std::string("unknown") : seconds_text(estimate_us(n, *times))) +
           "\n";
}

} // namespace

const part_times* find_part_times(std::uint16_t device_code) {
    const auto it = std::find_if(part_classes.begin(), part_classes.end(),
                                 [&](const part_class& c) { return c.device_code == device_code; });
    return it == part_classes.end() ? nullptr : it->times;
}

double estimate_us(const op_counters& counts, const part_times& times) {
    return static_cast<double>(counts.block_erases) * times.block_erase +
           static_cast<double>(counts.buffer_programs) * times.buffer_program +
           static_cast<double>(counts.word_programs) * times.word_program +
           static_cast<double>(counts.unlocks) * times.clear_locks +
           static_cast<double>(counts.lock_sets) * times.set_lock;
}

std::string timing_text(const flash_bank& bank) {
    std::string chips;
    double total = 0;
    bool known = true;
    for (int chip = 0; chip < bank.chips(); ++chip) {
        const std::uint16_t code = bank.config(chip).device_code;
        const part_times* times = find_part_times(code);
        const op_counters n = bank.chip_counters(chip);
        const char* name = bank.chips() == 1 ? "chip" : (chip == 0 ? "low chip" : "high chip");
        chips += chip_line(name, code, n, times);
        if (times == nullptr) {
            known = false;
        } else {
            // The chips of a pair work at once: the slower one sets the time.
            total = std::max(total, estimate_us(n, *times));
        }
    }
    return "total " + (known ? seconds_text(total) : std::string("unknown")) + "\n" + chips;
}

bool save_timing(const std::filesystem::path& dir, const flash_bank& bank, std::string& error) {
    const std::filesystem::path path = dir / "timing.txt";
    const std::filesystem::path temp = dir / "timing.txt.new";
    const std::string text = timing_text(bank);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            error = "cannot write " + temp.string();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot write " + path.string() + ": " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

std::string timing_report(const std::filesystem::path& dir) {
    std::string text = "Time on the real parts, last run (timing.txt, datasheet typical times)\n";
    std::ifstream in(dir / "timing.txt");
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        text += "  " + line + "\n";
        any = true;
    }
    return any ? text : text + "  no run recorded\n";
}

} // namespace sim
