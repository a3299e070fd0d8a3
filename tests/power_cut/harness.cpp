#include "tests/power_cut/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

namespace cut {
namespace {

constexpr std::uint32_t chip_bytes = 0x400000; // J3 32 Mbit (device code 0x0016)
constexpr const char* image_word = "/F\\Storage Card\\img.bin";
constexpr const char* image_path = "\\Storage Card\\img.bin";

std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The operations take time, so that a cut finds them running; little
// enough that thousands of runs take minutes.
constexpr const char* timing_toml = "[timing]\nfactor = 0\nerase_us = 300\n"
                                    "buffer_program_us = 20\nword_program_us = 10\n"
                                    "lock_clear_us = 100\nlock_set_us = 20\n";

} // namespace

const std::vector<scenario>& scenarios() {
    static const std::vector<scenario> all = {
        {"small", 16, image_kind::raw, 0x60000, 0x120, false},
        {"raw16", 16, image_kind::raw, 0x40000, 0x4A000, false},
        {"raw16_keep", 16, image_kind::raw, 0x40000, 0x4A000, true},
        {"raw32", 32, image_kind::raw, 0x80000, 0x9A000, false},
        {"raw32_keep", 32, image_kind::raw, 0x80000, 0x9A000, true},
        {"dump16", 16, image_kind::dump, 0x100000, 0x30000, false},
        {"dump32_keep", 32, image_kind::dump, 0x100000, 0x50000, true},
        {"erase16", 16, image_kind::none, 0x20010, 0x50000, false},
        {"erase32_keep", 32, image_kind::none, 0x40000, 0x80000, true},
    };
    return all;
}

std::vector<std::uint64_t> cut_points(std::uint64_t accesses, std::uint64_t count,
                                      std::uint32_t seed) {
    std::vector<std::uint64_t> points;
    if (count >= accesses) {
        for (std::uint64_t n = 1; n <= accesses; ++n) {
            points.push_back(n);
        }
        return points;
    }
    std::mt19937_64 random(seed);
    std::set<std::uint64_t> chosen;
    while (chosen.size() < count) {
        chosen.insert(1 + random() % accesses);
    }
    return {chosen.begin(), chosen.end()};
}

harness::harness(const scenario& s) : s_(s), dir_(tmp_ / "board") {
    const std::uint32_t flash_size = chip_bytes * (s.bus_width == 32 ? 2 : 1);
    block_ = s.bus_width == 32 ? 0x40000 : 0x20000;
    span_start_ = s.start - s.start % block_;
    span_end_ = (s.start + s.length + block_ - 1) / block_ * block_;
    before_ = random_bytes(flash_size, 1);
    test::make_board(dir_, "", 0);
    std::filesystem::create_directories(dir_ / "Storage Card");
    write_toml(0);
    std::string data = random_bytes(s.length, 7);
    if (s.image == image_kind::raw) {
        test::write_file(dir_ / "Storage Card" / "img.bin", data);
    } else if (s.image == image_kind::dump) {
        // A dump of the range with the new data in it: type 8, back where it
        // came from whatever the update's letter.
        std::string with_new = before_;
        with_new.replace(s.start, s.length, data);
        test::write_file(dir_ / "flash.bin", with_new);
        const test::run_result made = test::run_romwarden(
            dir_, {"/DS" + hex(s.start) + "," + hex(s.length), image_word, "/Q"});
        if (made.exit_code != 0) {
            throw std::runtime_error("the dump for " + std::string(s.name) + " failed");
        }
    }
    expected_ = std::string(span_end_ - span_start_, '\xFF');
    if (s.image != image_kind::none) {
        expected_.replace(s.start - span_start_, s.length, data);
    }
    restore();
    // The run without a cut says how many accesses it makes.
    write_toml(0xFFFFFFFF);
    (void)test::run_romwarden(dir_, first_words());
    const std::string events = test::read_file(dir_ / "events.log");
    const std::size_t at = events.find("not reached: ");
    if (at != std::string::npos) {
        accesses_ = std::strtoull(events.c_str() + at + 13, nullptr, 10);
    }
    timing_ = test::read_file(dir_ / "timing.txt");
    if (flash().substr(span_start_, expected_.size()) != expected_) {
        throw std::runtime_error(std::string(s.name) + ": the command without a cut fails");
    }
    restore();
}

harness::~harness() = default;

namespace {

// The count before `what` in the first chip's line of timing.txt ("chip" or
// "low chip": on a pair both chips do each operation).
std::uint64_t counted(const std::string& timing, const char* what) {
    const std::size_t at = timing.find(what);
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t number = timing.find_last_of(' ', at - 1);
    return std::strtoull(timing.c_str() + number + 1, nullptr, 10);
}

constexpr const char* counter_names[] = {" block erases", " buffer programs", " clear-locks"};
constexpr const char* torn_names[] = {"torn erase at 0x", "torn buffer program at 0x",
                                      "torn lock clear at 0x"};

} // namespace

std::uint64_t harness::total(op_kind kind) const {
    return counted(timing_, counter_names[static_cast<int>(kind)]);
}

void harness::restore() const {
    test::write_file(dir_ / "flash.bin", before_);
    test::write_file(dir_ / "events.log", "");
    std::filesystem::remove(dir_ / "Storage Card" / "Romwarden.jnl");
    // Every block locked, as a J3 may be left: the command clears the lock
    // bits before its first erase.
    test::write_file(dir_ / "locks.bin", std::string(before_.size() / 0x20000, '\x01'));
}

std::uint64_t harness::started(std::uint64_t n, op_kind kind) {
    write_toml(n);
    (void)test::run_romwarden(dir_, first_words());
    const std::string timing = test::read_file(dir_ / "timing.txt");
    const std::string events = test::read_file(dir_ / "events.log");
    std::uint64_t count = counted(timing, counter_names[static_cast<int>(kind)]);
    // The low chip's line: its address has bit 1 clear.
    for (std::size_t at = events.find(torn_names[static_cast<int>(kind)]); at != std::string::npos;
         at = events.find(torn_names[static_cast<int>(kind)], at + 1)) {
        const unsigned long address =
            std::strtoul(events.c_str() + events.find("0x", at) + 2, nullptr, 16);
        if ((address & 2) == 0) {
            ++count;
            break;
        }
    }
    restore();
    return count;
}

std::uint64_t harness::first_access_starting(std::uint64_t k, op_kind kind) {
    std::uint64_t low = 1;
    std::uint64_t high = accesses_;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (started(mid, kind) >= k) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

std::vector<std::uint64_t> harness::operation_points(bool first_block_only) {
    std::set<std::uint64_t> points;
    for (const op_kind kind : {op_kind::erase, op_kind::lock}) {
        const std::uint64_t n =
            first_block_only ? std::min<std::uint64_t>(1, total(kind)) : total(kind);
        for (std::uint64_t k = 1; k <= n; ++k) {
            points.insert(first_access_starting(k, kind));
        }
    }
    // A chip's share of a block in buffers of 32 bytes.
    const std::uint64_t per_block = block_ / (s_.bus_width == 32 ? 2 : 1) / 32;
    const std::uint64_t buffers = total(op_kind::buffer);
    for (std::uint64_t first = 1; first <= buffers; first += per_block) {
        points.insert(first_access_starting(first, op_kind::buffer));
        points.insert(
            first_access_starting(std::min(first + per_block - 1, buffers), op_kind::buffer));
        if (first_block_only) {
            break;
        }
    }
    return {points.begin(), points.end()};
}

std::vector<std::string> harness::first_words() const {
    std::vector<std::string> words;
    if (s_.image == image_kind::none) {
        words = {"/ES" + hex(s_.start) + "," + hex(s_.length), "/Q"};
    } else if (s_.image == image_kind::raw) {
        words = {"/US" + hex(s_.start), image_word, "/Q"};
    } else {
        words = {"/UA", image_word, "/Q"};
    }
    if (s_.keep) {
        words.emplace_back("/K");
    }
    return words;
}

std::vector<std::string> harness::rerun_words() const {
    std::vector<std::string> words = first_words();
    if (!s_.keep) {
        words.emplace_back("/K");
    }
    return words;
}

void harness::write_toml(std::uint64_t cut) const {
    std::string toml = "bus_width = " + std::to_string(s_.bus_width) + "\ndevice_code = 0x0016\n";
    if (cut != 0) {
        toml += "[faults]\npower_cut_after = " + std::to_string(cut) + "\n";
    }
    test::write_file(dir_ / "board.toml", toml + timing_toml);
}

std::string harness::flash() const {
    return test::read_file(dir_ / "flash.bin");
}

void harness::fail(cut_result& result, std::uint64_t n, const std::string& what) const {
    result.failures.push_back(std::string(s_.name) + " cut after access " + std::to_string(n) +
                              ": " + what);
}

void harness::cut_at(std::uint64_t n, cut_result& result) {
    ++result.cuts;
    const std::filesystem::path journal = dir_ / "Storage Card" / "Romwarden.jnl";
    const std::size_t span = span_end_ - span_start_;
    const auto outside_unchanged = [&](const std::string& now) {
        return now.size() == before_.size() &&
               now.compare(0, span_start_, before_, 0, span_start_) == 0 &&
               now.compare(span_end_, std::string::npos, before_, span_end_) == 0;
    };

    write_toml(n);
    const test::run_result cut_run = test::run_romwarden(dir_, first_words());
    const std::string events = test::read_file(dir_ / "events.log");
    if (cut_run.exit_code != 128 + 9 ||
        events.find("power cut after access " + std::to_string(n) + "\n") == std::string::npos) {
        fail(result, n, "no cut (exit " + std::to_string(cut_run.exit_code) + ")");
    }
    const std::string after_cut = flash();
    if (!outside_unchanged(after_cut)) {
        fail(result, n, "the cut run changed flash outside its span");
    }
    const bool has_journal = std::filesystem::exists(journal);
    const std::string journal_text = has_journal ? test::read_file(journal) : std::string();
    if (!has_journal && after_cut.compare(span_start_, span, before_, span_start_, span) != 0) {
        fail(result, n, "the flash changed before a journal was written");
    }

    write_toml(0);
    const test::run_result rerun = test::run_romwarden(dir_, rerun_words());
    const std::string after = flash();
    if (rerun.exit_code != 0) {
        fail(result, n,
             "the rerun ends with " + std::to_string(rerun.exit_code) + ":\n" + rerun.out);
    }
    if (!outside_unchanged(after)) {
        fail(result, n, "the rerun changed flash outside its span");
    }
    if (after.compare(span_start_, span, expected_) != 0) {
        fail(result, n, "after the rerun the flash is not what the command writes");
    }
    if (std::filesystem::exists(journal)) {
        fail(result, n, "the rerun left its journal");
    }
    const bool named = rerun.out.find("Interrupted: ") != std::string::npos;
    result.journal_lines += named ? 1 : 0;
    if (named != has_journal) {
        fail(result, n,
             has_journal ? "the rerun did not name the journal"
                         : "the rerun named a journal that was not there");
    }
    unsigned block = 0;
    const std::size_t block_at = journal_text.find("\nblock 0x");
    if (has_journal && block_at != std::string::npos &&
        std::sscanf(journal_text.c_str() + block_at, "\nblock 0x%x", &block) == 1) {
        const std::string what =
            s_.image == image_kind::none ? first_words()[0] : first_words()[0] + " " + image_path;
        const std::string line = "Interrupted: " + what + " at " + hex8(s_.start) + ", Block " +
                                 hex8(block) + " not complete\n\r";
        if (rerun.out.find(line) == std::string::npos) {
            fail(result, n, "the rerun does not print \"" + line + "\"");
        }
        // What the cut tore lies in the block the journal names.
        for (std::size_t at = events.find("torn "); at != std::string::npos;
             at = events.find("torn ", at + 1)) {
            const std::size_t address_at = events.find(" at 0x", at);
            const unsigned long torn = std::strtoul(events.c_str() + address_at + 6, nullptr, 16);
            if (torn >= span_start_ && torn < span_end_ &&
                (torn < block || torn >= std::uint64_t{block} + block_)) {
                fail(result, n,
                     "the cut tore " + hex8(static_cast<std::uint32_t>(torn)) +
                         " but the journal names " + hex8(block));
            }
        }
        // The block in progress is redone, even where /K finds it equal.
        if (s_.image != image_kind::none &&
            rerun.out.find("\rE:" + hex8(block) + ",") == std::string::npos) {
            fail(result, n, "the rerun kept the block in progress " + hex8(block));
        }
    }

    restore();
}

} // namespace cut
