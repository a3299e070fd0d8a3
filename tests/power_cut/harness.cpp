#include "tests/power_cut/harness.h"

#include "image/header.h"
#include "tests/support/image_files.h"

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
constexpr const char* backup_word = "/W\\Storage Card\\old.img";
constexpr const char* backup_image_word = "/F\\Storage Card\\old.img";
constexpr std::uint32_t bitmap_length = 0x1234;

using test::random_bytes;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// As the utility prints an address (0x%08x).
std::string hex8(std::uint32_t value) {
    return "0x" + test::hex(value);
}

// The operations take time, so that a cut finds them running; little
// enough that thousands of runs take minutes.
constexpr const char* timing_toml = "[timing]\nfactor = 0\nerase_us = 300\n"
                                    "buffer_program_us = 20\nword_program_us = 10\n"
                                    "lock_clear_us = 100\nlock_set_us = 20\n";

// A type-3 image that asks to be loaded below the top of RAM: placed at
// the O partition, past the bitmap record the board holds there.
std::string boot_image(const std::string& data) {
    image_header fields{};
    fields.entry_point = 0x8C001000;
    fields.base_address = 0x00A00000;
    fields.image_size = static_cast<std::uint32_t>(data.size());
    fields.load_flags = 1;
    fields.type_word = 3;
    std::memcpy(fields.image_name, "Power cut image                 ", 33);
    return test::image_file(fields, data);
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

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
        {"raw16_backup", 16, image_kind::raw, 0x40000, 0x4A000, false, true},
        {"raw32_keep_backup", 32, image_kind::raw, 0x80000, 0x9A000, true, true},
        {"erase16_backup", 16, image_kind::none, 0x20010, 0x50000, false, true},
        // Type 3: the bitmap at the O partition moves the image to the next
        // block; start is where its boot record goes.
        {"boot16", 16, image_kind::boot, 0x80000, 0x30000, false},
        {"boot32_keep_backup", 32, image_kind::boot, 0xC0000, 0x50000, true, true},
        // A 16 MB chip: the registry partition, 0xF80000 + 0x80000.
        {"registry16_backup", 16, image_kind::registry, 0xF80000, 0x80000, false, true},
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

harness::harness(const scenario& s, std::uint64_t restores)
    : s_(s), dir_(tmp_ / "board"), restores_left_(restores) {
    const std::uint32_t chip =
        s.image == image_kind::registry ? 0x1000000 : chip_bytes; // J3 128 Mbit: 0x0018
    const std::uint32_t flash_size = chip * (s.bus_width == 32 ? 2 : 1);
    block_ = s.bus_width == 32 ? 0x40000 : 0x20000;
    written_ = s.length + (s.image == image_kind::boot ? std::uint32_t{boot_record_size} : 0);
    span_start_ = s.start - s.start % block_;
    span_end_ = (s.start + written_ + block_ - 1) / block_ * block_;
    before_ = random_bytes(flash_size, 1);
    if (s.image == image_kind::boot) {
        // The bitmap record at the start of the O partition, one block
        // before the image.
        std::string bitmap(bitmap_head_size, '\0');
        auto* head = reinterpret_cast<std::uint8_t*>(bitmap.data());
        write_le32(head + bitmap_signature_offset, bitmap_record_signature);
        write_le32(head + bitmap_length_offset, bitmap_length);
        before_.replace(s.start - block_, bitmap.size(), bitmap);
        // The old word where the signature goes: no boot loader takes it for
        // one, and its 0 bits show a program there.
        before_.replace(s.start + 4, 4, "\x12\x34\x56\x78");
    }
    test::make_board(dir_, "", 0);
    std::filesystem::create_directories(dir_ / "Storage Card");
    write_toml(0);
    std::string data = random_bytes(s.length, 7);
    if (s.image == image_kind::raw) {
        test::write_file(dir_ / "Storage Card" / "img.bin", data);
    } else if (s.image == image_kind::boot) {
        test::write_file(dir_ / "Storage Card" / "img.bin", boot_image(data));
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
    if (s.image == image_kind::boot) {
        // After the boot record (its signature, load address, length and
        // entry point, as tests/image checks them), the data.
        expected_.replace(s.start - span_start_ + boot_record_size, s.length, data);
    } else if (s.image != image_kind::none && s.image != image_kind::registry) {
        expected_.replace(s.start - span_start_, s.length, data);
    }
    // Whatever the backup's path holds before: it stays until a new backup
    // is complete.
    older_backup_ = "an older backup\n";
    restore();
    // The run without a cut says how many accesses it makes.
    write_toml(0xFFFFFFFF);
    const test::run_result whole = test::run_romwarden(dir_, first_words());
    const std::string events = test::read_file(dir_ / "events.log");
    const std::size_t at = events.find("not reached: ");
    if (at != std::string::npos) {
        accesses_ = std::strtoull(events.c_str() + at + 13, nullptr, 10);
    }
    timing_ = test::read_file(dir_ / "timing.txt");
    std::string done = flash().substr(span_start_, expected_.size());
    if (s.image == image_kind::boot) {
        if (le32_at(done, s.start - span_start_ + 4) != boot_record_signature) {
            throw std::runtime_error(std::string(s.name) + ": no boot record at the start:\n" +
                                     whole.out);
        }
        expected_.replace(s.start - span_start_, boot_record_size, done, s.start - span_start_,
                          boot_record_size);
    }
    if (done != expected_) {
        throw std::runtime_error(std::string(s.name) + ": the command without a cut fails:\n" +
                                 whole.out);
    }
    if (s.backup) {
        backup_ = test::read_file(dir_ / "Storage Card" / "old.img");
        if (backup_ == older_backup_) {
            throw std::runtime_error(std::string(s.name) + ": the command writes no backup");
        }
    }
    restore();
    if (s.image == image_kind::boot) {
        // The signature is the run's last program: the last buffer or word
        // program that starts.
        for (const op_kind kind : {op_kind::buffer, op_kind::word}) {
            if (total(kind) != 0) {
                signature_from_ =
                    std::max(signature_from_, first_access_starting(total(kind), kind));
            }
        }
    }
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

constexpr const char* counter_names[] = {" block erases", " buffer programs", " clear-locks",
                                         " word programs"};
constexpr const char* torn_names[] = {"torn erase at 0x", "torn buffer program at 0x",
                                      "torn lock clear at 0x", "torn word program at 0x"};

} // namespace

std::uint64_t harness::total(op_kind kind) const {
    return counted(timing_, counter_names[static_cast<int>(kind)]);
}

void harness::restore() const {
    test::write_file(dir_ / "flash.bin", before_);
    test::write_file(dir_ / "events.log", "");
    std::filesystem::remove(dir_ / "Storage Card" / "Romwarden.jnl");
    if (s_.backup) {
        test::write_file(dir_ / "Storage Card" / "old.img", older_backup_);
    }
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
    } else if (s_.image == image_kind::registry) {
        words = {"/Y", "/Q"};
    } else if (s_.image == image_kind::raw) {
        words = {"/US" + hex(s_.start), image_word, "/Q"};
    } else if (s_.image == image_kind::boot) {
        words = {"/UO", image_word, "/Q"};
    } else {
        words = {"/UA", image_word, "/Q"};
    }
    if (s_.keep) {
        words.emplace_back("/K");
    }
    if (s_.backup) {
        words.emplace_back(backup_word);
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

void harness::write_toml(std::uint64_t cut, const std::filesystem::path& dir) const {
    std::string toml = "bus_width = " + std::to_string(s_.bus_width) + "\ndevice_code = " +
                       (s_.image == image_kind::registry ? "0x0018" : "0x0016") + "\n";
    if (cut != 0) {
        toml += "[faults]\npower_cut_after = " + std::to_string(cut) + "\n";
    }
    test::write_file((dir.empty() ? dir_ : dir) / "board.toml", toml + timing_toml);
}

std::string harness::flash() const {
    return test::read_file(dir_ / "flash.bin");
}

void harness::fail(cut_result& result, std::uint64_t n, const std::string& what) const {
    result.failures.push_back(std::string(s_.name) + " cut after access " + std::to_string(n) +
                              ": " + what);
}

// Invariant of /W: after a cut, the backup's path holds the older file
// untouched or the complete backup, which puts the old flash back exactly.
void harness::check_backup(std::uint64_t n, cut_result& result) {
    const std::string now = test::read_file(dir_ / "Storage Card" / "old.img");
    if (now == older_backup_) {
        return;
    }
    if (now != backup_) {
        fail(result, n, "the backup's path holds neither the older file nor the whole backup");
        return;
    }
    if (restores_left_ == 0) {
        return;
    }
    --restores_left_;
    ++result.restores;
    // The rollback as a user runs it, on a copy of the board as the cut left
    // it, journal and all.
    const std::filesystem::path copy = tmp_ / "restore";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir_, copy, std::filesystem::copy_options::recursive);
    write_toml(0, copy);
    const test::run_result rolled =
        test::run_romwarden(copy, {"/UA", backup_image_word, "/K", "/Q"});
    if (rolled.exit_code != 0 || test::read_file(copy / "flash.bin") != before_) {
        fail(result, n,
             "/UA /F<backup> /K does not put the old flash back (exit " +
                 std::to_string(rolled.exit_code) + "):\n" + rolled.out);
    }
    std::filesystem::remove_all(copy);
}

// Invariant of a boot record: its signature reads erased until the run's
// last program, its own, has begun.
void harness::check_signature(std::uint64_t n, const std::string& after_cut,
                              cut_result& result) const {
    if (s_.image != image_kind::boot || n >= signature_from_) {
        return;
    }
    // Until its block is erased the word holds what it held, or a torn
    // erase's mix of that and 1s; then 0xFFFFFFFF.
    const std::uint32_t signature = le32_at(after_cut, s_.start + 4);
    const std::uint32_t old = le32_at(before_, s_.start + 4);
    if (signature != 0xFFFFFFFF && (signature & old) != old) {
        fail(result, n,
             "the boot record's signature reads " + hex8(signature) +
                 " before its own program (from access " + std::to_string(signature_from_) + ")");
    }
}

// The rerun of an erase (with /K) keeps exactly the blocks that read erased
// after the cut, except the block the journal names, which it erases again.
void harness::check_erase_redo(std::uint64_t n, const std::string& after_cut, std::uint32_t block,
                               bool has_block, const std::string& out, cut_result& result) const {
    if (s_.image != image_kind::none && s_.image != image_kind::registry) {
        return;
    }
    unsigned expected = 0;
    unsigned blocks = 0;
    for (std::uint32_t at = span_start_; at < span_end_; at += block_) {
        ++blocks;
        const bool erased = after_cut.find_first_not_of('\xFF', at) >= at + block_;
        expected += erased && !(has_block && at == block) ? 1 : 0;
    }
    const std::string line =
        "Kept " + std::to_string(expected) + " of " + std::to_string(blocks) + " Blocks";
    if (out.find(line) == std::string::npos) {
        fail(result, n,
             "the rerun does not say \"" + line + "\"" +
                 (has_block ? " (the journal names " + hex8(block) + ")" : "") + ":\n" + out);
    }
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
    if (journaled() && !has_journal &&
        after_cut.compare(span_start_, span, before_, span_start_, span) != 0) {
        fail(result, n, "the flash changed before a journal was written");
    }
    if (s_.backup) {
        check_backup(n, result);
    }
    check_signature(n, after_cut, result);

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
    const bool has_block =
        has_journal && block_at != std::string::npos &&
        std::sscanf(journal_text.c_str() + block_at, "\nblock 0x%x", &block) == 1;
    check_erase_redo(n, after_cut, block, has_block, rerun.out, result);
    if (has_block) {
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
        if (s_.image != image_kind::none && s_.image != image_kind::registry &&
            rerun.out.find("\rE:" + hex8(block) + ",") == std::string::npos) {
            fail(result, n, "the rerun kept the block in progress " + hex8(block));
        }
    }

    restore();
}

} // namespace cut
