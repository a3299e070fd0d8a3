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

enum class image_kind { none, raw, dump }; // none: an erase

struct scenario {
    const char* name;
    int bus_width;       // 16: one 4 MB chip; 32: a pair of them
    image_kind image;    // what the update writes
    std::uint32_t start; // where: the image's bytes, or the range erased
    std::uint32_t length;
    bool keep; // /K in the first run too
};

// The scenarios of the harness: both widths, raw and dump images (type 8),
// with and without /K, and an erase; "small" first: a few chunks at an S
// address, small enough to take every access.
const std::vector<scenario>& scenarios();

struct cut_result {
    std::uint64_t cuts = 0;
    std::uint64_t journal_lines = 0; // reruns that named the journal
    std::vector<std::string> failures;
};

class harness {
  public:
    explicit harness(const scenario& s);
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
    enum class op_kind { erase, buffer, lock };
    // The operations of a kind the command has started by the end of access
    // n: those timing.txt counts done after a cut there, and the one it tore.
    std::uint64_t started(std::uint64_t n, op_kind kind);
    std::uint64_t first_access_starting(std::uint64_t k, op_kind kind);
    std::uint64_t total(op_kind kind) const;
    void restore() const;
    std::vector<std::string> first_words() const;
    std::vector<std::string> rerun_words() const;
    void write_toml(std::uint64_t cut) const;
    std::string flash() const;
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
    std::string timing_; // timing.txt of the run without a cut
};

// Cut points: every access when count reaches them, else count distinct
// seeded random ones, in order.
std::vector<std::uint64_t> cut_points(std::uint64_t accesses, std::uint64_t count,
                                      std::uint32_t seed);

} // namespace cut
