// The estimate of a run at the typical times of the parts table, and timing.txt.
#include "sim/part_timing.h"

#include "sim/board_files.h"
#include "sim/card.h"
#include "sim/clock.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace sim {
namespace {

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
    const flash_part* part = find_part(device_code);
    return part == nullptr ? nullptr : part->times;
}

double estimate_us(const op_counters& counts, const part_times& times) {
    const std::uint64_t main_erases = counts.block_erases - counts.parameter_erases;
    return static_cast<double>(main_erases) * times.block_erase +
           static_cast<double>(counts.parameter_erases) * times.parameter_erase +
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
    // The image file's reads at the card's speed, beside the chips' time and
    // not in it.
    char card[128];
    std::snprintf(card, sizeof card, "card %llu bytes read at %u KB/s = ",
                  static_cast<unsigned long long>(card_bytes_read()),
                  static_cast<unsigned>(card_kb_s()));
    // The board's clock has run since power-on: the chips' operations, the
    // polls that waited for them and every bus access, as the run spent them.
    return "total " + (known ? seconds_text(total) : std::string("unknown")) + "\n" + chips + card +
           seconds_text(card_read_us()) + "\n" + "simulated " +
           seconds_text(static_cast<double>(clock_now_ns()) / 1e3) + "\n";
}

bool save_timing(const std::filesystem::path& dir, const flash_bank& bank, std::string& error) {
    const std::string text = timing_text(bank);
    const std::filesystem::path path = dir / "timing.txt";
    // Runs that count the same operations (every dump and check) find the
    // file already saying this: it is left alone, without a write and a
    // rename. Only a plain file of its own is taken as the record.
    std::error_code status_error;
    std::string saved;
    std::string read_error;
    if (std::filesystem::symlink_status(path, status_error).type() ==
            std::filesystem::file_type::regular &&
        read_board_file(path, text.size(), saved, read_error) && saved == text) {
        return true;
    }
    return replace_file(path, text.data(), text.size(), error);
}

std::string timing_report(const std::filesystem::path& dir) {
    std::string text = "Time on the real parts, last run (timing.txt, datasheet typical times)\n";
    // A few lines; anything else in timing.txt's place is not a record.
    constexpr std::size_t max_timing_bytes = 0x1000;
    std::string saved;
    std::string error;
    if (!read_board_file(dir / "timing.txt", max_timing_bytes, saved, error) ||
        saved.size() > max_timing_bytes) {
        saved.clear();
    }
    std::istringstream in(saved);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        text += "  " + line + "\n";
        any = true;
    }
    return any ? text : text + "  no run recorded\n";
}

} // namespace sim
