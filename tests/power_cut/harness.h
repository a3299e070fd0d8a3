// The cut-point harness: a scenario is one command of the utility on a
// simulated board; each cut runs it with the power cut after a chosen flash
// access, then runs it again as a user would (the same words, with /K,
// without the fault), and checks what the flash, the journal and the
// transcript show after each of the two runs.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cut {

// none: an erase; boot: type 3 with a boot record, placed past a bitmap
// record; registry: the registry erase (/Y) alone.
enum class image_kind { none, raw, dump, boot, registry };

struct scenario {
    const char* name;
    int bus_width;       // 16: one 4 MB chip; 32: a pair of them
    image_kind image;    // what the update writes
    std::uint32_t start; // where: the image's bytes, or the range erased
    std::uint32_t length;
    bool keep;           // /K in the first run too
    bool backup = false; // /W: a backup before the first erase
};

// The scenarios of the harness: both widths, raw and dump images (type 8),
// type 3 past a bitmap, with and without /K and /W, erases and the registry
// erase; "small" first: a few chunks at an S address, small enough to take
// every access.
const std::vector<scenario>& scenarios();

struct cut_result {
    std::uint64_t cuts = 0;
    std::uint64_t journal_lines = 0; // reruns that named the journal
    std::uint64_t restores = 0;      // complete backups put back on a copy
    std::vector<std::string> failures;
};

class harness {
  public:
    // restores: how many complete backups are put back with /UA /K on a copy
    // of the board (the rest are compared with the backup of a run without
    // a cut, byte for byte).
    explicit harness(const scenario& s, std::uint64_t restores = ~std::uint64_t{0});
    ~harness();
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;

    // The accesses the command makes on the board when no cut comes.
    std::uint64_t accesses() const { return accesses_; }
    // Cuts at access n, reruns, checks; failures name the cut.
    void cut_at(std::uint64_t n, cut_result& result);
    // The accesses that start an operation: every erase confirm, every
    // lock-bit change, and the first and last buffer program of every block
    // (of the first block alone: first_block_only). Each is found by cuts:
    // the first access after which the operation is running or done.
    std::vector<std::uint64_t> operation_points(bool first_block_only);

  private:
    enum class op_kind { erase, buffer, lock, word };
    // The operations of a kind the command has started by the end of access
    // n: those timing.txt counts done after a cut there, and the one it tore.
    std::uint64_t started(std::uint64_t n, op_kind kind);
    std::uint64_t first_access_starting(std::uint64_t k, op_kind kind);
    std::uint64_t total(op_kind kind) const;
    void restore() const;
    std::vector<std::string> first_words() const;
    std::vector<std::string> rerun_words() const;
    void write_toml(std::uint64_t cut, const std::filesystem::path& dir = {}) const;
    std::string flash() const;
    bool journaled() const { return s_.image != image_kind::registry; }
    void check_backup(std::uint64_t n, cut_result& result);
    void check_signature(std::uint64_t n, const std::string& after_cut, cut_result& result) const;
    void check_erase_redo(std::uint64_t n, const std::string& after_cut, std::uint32_t block,
                          bool has_block, const std::string& out, cut_result& result) const;
    void fail(cut_result& result, std::uint64_t n, const std::string& what) const;

    scenario s_;
    test::temp_dir tmp_;
    std::filesystem::path dir_;
    std::uint32_t block_ = 0;
    std::uint32_t span_start_ = 0;
    std::uint32_t span_end_ = 0;
    std::string before_;   // the flash before the command
    std::string expected_; // the span after a completed command
    std::uint64_t accesses_ = 0;
    std::string timing_;        // timing.txt of the run without a cut
    std::uint32_t written_ = 0; // bytes the update puts at start (with a boot record)
    std::string older_backup_;  // what the backup's path holds before the command
    std::string backup_;        // the backup the command writes without a cut
    std::uint64_t restores_left_ = 0;
    // The first access after which the boot record's signature is being
    // programmed (types 3 and 7): before it, the signature reads erased.
    std::uint64_t signature_from_ = 0;
};

// Cut points: every access when count reaches them, else count distinct
// seeded random ones, in order.
std::vector<std::uint64_t> cut_points(std::uint64_t accesses, std::uint64_t count,
                                      std::uint32_t seed);

} // namespace cut
