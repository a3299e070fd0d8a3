// The comparison of the utility built for an emulated board (a QEMU machine,
// a real 32-bit ARM CPU, QEMU's own CFI flash model) with the host simulator,
// run by run on the same inputs: the same console output (the mapped window
// addresses aside), exit status, dump files and flash contents.
#pragma once

#include "image/header.h"
#include "tests/support/image_files.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qemu_test {

// One emulated board and the simulated board it is compared with.
struct emulated_board {
    const char* machine;     // scripts/qemu-run -M
    const char* bin_dir;     // the programs of its bare-metal build
    const char* host_board;  // board.toml of the simulated board
    std::size_t flash_bytes; // of the simulated board
    std::size_t bank_bytes;  // of QEMU's flash bank: the flash, then more that must stay
};

inline constexpr int run_limit_s = 100;

std::string random_bytes(std::size_t length, std::uint32_t seed);
std::string first_difference(const std::string& a, const std::string& b);
using test::image_file;
using test::type8_dump;

struct both_runs {
    test::run_result host;
    test::run_result qemu;
};

class comparison : public ::testing::Test {
  protected:
    explicit comparison(const emulated_board& board) : board_(board) {}
    void SetUp() override;

    // What both boards hold before each test: data everywhere, so that a
    // block that is not erased before it is programmed, or a chunk that is
    // lost, shows.
    const std::string& contents() const;
    // QEMU's bank above the simulated flash.
    const std::string& bank_rest() const;

    // Puts the same file on both storage cards.
    void put_file(const std::string& name, const std::string& bytes);
    both_runs run(const std::vector<std::string>& words, const std::string& keys = {});
    // Same console, same status, same flash; QEMU's bank above the flash untouched.
    void expect_same(const both_runs& runs);
    void expect_same_file(const std::string& name);
    std::string host_flash() const;
    // Both sides agreeing is not enough where the run must succeed.
    static void expect_written(const both_runs& runs);
    // The boot record the update put at os_base, and data right behind it.
    void expect_boot_record_then(std::uint32_t os_base, const std::string& data) const;
    // An update from a dump to address whose data has one byte changed: the
    // check refuses it alike on both sides and nothing is written.
    void expect_check_refuses_a_changed_byte(std::uint32_t address);

    const emulated_board& board_;
    test::temp_dir dir_;
    std::filesystem::path host_ = dir_ / "host";
    std::filesystem::path qemu_ = dir_ / "qemu";
};

// The emulated board itself, through its probe (romwarden-probe.elf).
class board_probe : public ::testing::Test {
  protected:
    explicit board_probe(const emulated_board& board) : board_(board) {}
    // Runs the probe with one mode on an erased bank.
    test::run_result probe(const std::string& mode);
    // The probe's faults (an unaligned load, an undefined instruction, a jump
    // into address space without access) end the run with status 134 and the
    // report on standard error before the faulting instruction completes;
    // prefetch_report is the board's report of the jump.
    void expect_exceptions_reported(const char* prefetch_report);

    const emulated_board& board_;
    test::temp_dir dir_;
    std::filesystem::path flash_ = dir_ / "flash.bin";
};

} // namespace qemu_test
