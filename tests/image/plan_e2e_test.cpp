// The block plan end to end: the dry run (/N) on simulated boards, the plan
// against the run that follows it, and the summary /K shows before its
// question. What reached the chips is read from timing.txt, whose counts and
// estimate come from the model's own parts table.
#include "image/header.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using test::hex;
using test::random_bytes;

// A part the model and the drivers both have times for.
struct part {
    std::uint16_t code;
    std::uint32_t chip_size;
    std::uint32_t buffer_bytes; // of one chip
    bool parameter_blocks;      // four 32 KB blocks at the bottom
    bool pair;                  // the pair driver has a geometry row for it
};

constexpr std::uint32_t mib = 0x100000;

const part timed_parts[] = {
    {0x0016, 4 * mib, 32, false, true},  {0x0017, 8 * mib, 32, false, true},
    {0x0018, 16 * mib, 32, false, true}, {0x001D, 32 * mib, 32, false, true},
    {0x881B, 16 * mib, 64, true, true},  {0x881C, 32 * mib, 64, true, true},
    {0x8820, 8 * mib, 64, true, false},  {0x8821, 16 * mib, 64, true, true},
    {0x891C, 32 * mib, 64, true, true},  {0x8922, 32 * mib, 64, true, true},
};

struct board {
    test::temp_dir tmp;
    fs::path dir = tmp / "board";
    std::uint32_t chips;
    std::uint32_t block; // main block on the bus

    board(std::uint16_t code, std::uint32_t bus, std::uint32_t chip_size, unsigned seed = 1)
        : chips(bus / 16), block(0x20000 * (bus / 16)) {
        test::make_board(
            dir, "bus_width = " + std::to_string(bus) + "\ndevice_code = 0x" + hex(code, 4) + "\n",
            0);
        set_flash(random_bytes(std::size_t{chip_size} * chips, seed));
    }
    std::string flash() const { return test::read_file(dir / "flash.bin"); }
    void set_flash(const std::string& bytes) const { test::write_file(dir / "flash.bin", bytes); }
    std::string path(const std::string& name) const { return (tmp / name).string(); }
    test::run_result run(const std::vector<std::string>& args, const std::string& input = {}) {
        return test::run_romwarden(dir, args, input, 300);
    }
    std::string file_or_none(const std::string& name) const {
        return fs::exists(dir / name) ? test::read_file(dir / name) : std::string("<none>");
    }
};

// The figures of the summary line.
struct summary {
    unsigned erases = 0, kept = 0, blocks = 0, differ = 0, bytes = 0;
    double typical_s = -1, max_s = -1;
};

const std::regex summary_line(
    R"(\n\rPlan: erase (\d+), keep (\d+) of (\d+) Blocks \((\d+) differ from the Flash\), )"
    R"(program (\d+) Bytes, about (\d+)\.(\d) s on the Chips \(at most (\d+)\.(\d) s\)\n\r)");

std::vector<summary> summaries_of(const std::string& out) {
    std::vector<summary> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), summary_line);
         it != std::sregex_iterator(); ++it) {
        const auto n = [&](int i) { return static_cast<unsigned>(std::stoul((*it)[i])); };
        found.push_back({n(1), n(2), n(3), n(4), n(5), n(6) + n(7) / 10.0, n(8) + n(9) / 10.0});
    }
    return found;
}

// One chip's line of timing.txt.
struct chip_counts {
    unsigned long erases = 0, buffers = 0, words = 0, clear_locks = 0, set_locks = 0;
    bool operator==(const chip_counts&) const = default;
};

std::vector<chip_counts> counts_of(const board& b) {
    static const std::regex line(R"((\d+) block erases, (\d+) buffer programs, (\d+) word )"
                                 R"(programs, (\d+) clear-locks, (\d+) set-locks)");
    const std::string text = test::read_file(b.dir / "timing.txt");
    std::vector<chip_counts> chips;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        const auto n = [&](int i) { return std::stoul((*it)[i]); };
        chips.push_back({n(1), n(2), n(3), n(4), n(5)});
    }
    return chips;
}

double timing_total_s(const board& b) {
    static const std::regex total(R"(^total ([0-9.]+) s)");
    const std::string text = test::read_file(b.dir / "timing.txt");
    std::smatch m;
    return std::regex_search(text, m, total) ? std::stod(m[1]) : -1;
}

// An image over three blocks from start: the first as the flash holds it, the
// second new with a run of 0xFF inside, the third new and cut short (a whole
// number of write buffers long, so that every program is a full buffer).
std::string mixed_image(const board& b, std::uint32_t start) {
    const std::string flash = b.flash();
    std::string image = flash.substr(start, b.block);
    std::string second = random_bytes(b.block, 7);
    std::fill_n(second.begin() + 0x4000, 0x2000 * b.chips, '\xFF');
    image += second;
    image += random_bytes(b.block / 2 + 0x400, 9);
    return image;
}

// The plan agrees with the run that follows it on every part with times, on
// both widths, with and without /K: the erases done, the image bytes
// programmed (the buffers sent, each a full one) and the estimate of
// timing.txt. For the parts with parameter blocks the image starts at 0,
// where one main block's range holds four of them.
TEST(Plan, AgreesWithTheRunThatFollowsIt) {
    for (const part& p : timed_parts) {
        for (const std::uint32_t bus : {16U, 32U}) {
            if (bus == 32 && !p.pair) {
                continue;
            }
            for (const bool keep : {false, true}) {
                SCOPED_TRACE("device 0x" + hex(p.code, 4) + " bus " + std::to_string(bus) +
                             (keep ? " /K" : ""));
                board b(p.code, bus, p.chip_size);
                const std::uint32_t start = p.parameter_blocks ? 0 : 2 * b.block;
                const std::string file = b.path("image.dat");
                test::write_file(file, mixed_image(b, start));
                std::vector<std::string> args{"/US" + hex(start, 1), "/F" + file, "/Q"};
                if (keep) {
                    args.emplace_back("/K");
                }
                std::vector<std::string> dry = args;
                dry.emplace_back("/N");
                const auto planned = b.run(dry);
                ASSERT_EQ(planned.exit_code, 0) << planned.out;
                const std::vector<summary> plan = summaries_of(planned.out);
                ASSERT_EQ(plan.size(), 1U) << planned.out;

                const auto done = b.run(args);
                ASSERT_EQ(done.exit_code, 0) << done.out;
                const std::vector<chip_counts> counts = counts_of(b);
                ASSERT_EQ(counts.size(), b.chips);
                for (const chip_counts& chip : counts) {
                    EXPECT_EQ(chip.erases, plan[0].erases);
                    EXPECT_EQ(chip.buffers * p.buffer_bytes * b.chips, plan[0].bytes);
                    EXPECT_EQ(chip.words, 0U);
                }
                const double estimate = timing_total_s(b);
                EXPECT_LE(std::fabs(plan[0].typical_s - estimate), std::max(0.1, estimate / 100))
                    << planned.out;
                EXPECT_GE(plan[0].max_s, plan[0].typical_s);
                // The run under /K shows the same plan before it starts.
                if (keep) {
                    const std::vector<summary> shown = summaries_of(done.out);
                    ASSERT_EQ(shown.size(), 1U) << done.out;
                    EXPECT_EQ(shown[0].bytes, plan[0].bytes);
                    EXPECT_EQ(shown[0].erases, plan[0].erases);
                    EXPECT_LT(done.out.find("Plan: "), done.out.find("Update "));
                }
            }
        }
    }
}

// The dry run changes nothing: flash.bin and locks.bin stay byte for byte,
// timing.txt counts no operation, no reset is requested; a refusal keeps
// its status.
TEST(Plan, DryRunChangesNothing) {
    for (const std::uint32_t bus : {16U, 32U}) {
        SCOPED_TRACE("bus " + std::to_string(bus));
        board b(0x0018, bus, 16 * mib);
        const auto lock = test::run_program(test::program_path("romwarden-board"),
                                            {"lock", b.dir.string(), "0x" + hex(3 * b.block)});
        ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
        const std::string good = b.path("good.dat");
        test::write_file(good, random_bytes(std::size_t{3} * b.block, 5));
        std::string bad = random_bytes(0x1000, 6);
        std::memcpy(bad.data(), "ZORVANBOOTBLOCK", 15);
        const std::string refused = b.path("bad.dat");
        test::write_file(refused, bad);
        struct dry_case {
            const char* name;
            std::vector<std::string> args;
            int status;
        };
        const dry_case cases[] = {
            {"update", {"/US" + hex(2 * b.block, 1), "/F" + good, "/RW"}, 0},
            {"update /K", {"/US" + hex(2 * b.block, 1), "/F" + good, "/K"}, 0},
            {"erase", {"/ES" + hex(b.block, 1) + "," + hex(4 * b.block, 1), "/RC"}, 0},
            {"registry erase", {"/Y"}, 0},
            {"refused image", {"/UO", "/F" + refused}, 1},
        };
        for (const dry_case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string flash = b.flash();
            const std::string locks = b.file_or_none("locks.bin");
            const std::string events = b.file_or_none("events.log");
            std::vector<std::string> args = c.args;
            args.emplace_back("/N");
            // Nothing is asked: end of input would answer every question n.
            const auto result = b.run(args);
            EXPECT_EQ(result.exit_code, c.status) << result.out;
            EXPECT_TRUE(b.flash() == flash);
            EXPECT_EQ(b.file_or_none("locks.bin"), locks);
            EXPECT_EQ(b.file_or_none("events.log"), events);
            EXPECT_EQ(counts_of(b), std::vector<chip_counts>(b.chips)) << result.out;
            EXPECT_EQ(result.out.find("(y/n)"), std::string::npos) << result.out;
            EXPECT_EQ(summaries_of(result.out).size(), c.status == 0 ? 1U : 0U) << result.out;
        }
    }
}

// The lines of a dry update, byte for byte: the check's own lines, then the
// block lines and the summary in place of the warning, the question and the
// update's lines; with /RW the reset is not requested.
TEST(Plan, DryUpdateTranscript) {
    board b(0x0018, 32, 16 * mib);
    const std::uint32_t block = b.block;
    const std::string flash = b.flash();
    // One block as the flash holds it, one new, one new and short.
    std::string image =
        flash.substr(block, block) + random_bytes(block, 3) + random_bytes(0x100, 4);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const std::string erased(block, '\xFF');

    const auto result = b.run({"/US" + hex(block, 1), "/F" + file, "/RW", "/N"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string expected =
        "Image File " + file + " Ok.\n\rImg-ID=[*** Unknown ***]\n\rImg-Adr 0x" + hex(block, 1) +
        "\n\r" + "\rN:0x" + hex(block) + ",0x40000:write 262144 " + "\rN:0x" + hex(2 * block) +
        ",0x40000:write 262144 " + "\rN:0x" + hex(3 * block) + ",0x40000:write 256 " +
        // Three erases at 1.0 s (at most 5.0 s and a lock-bit clear of 0.7 s),
        // 4096 + 4096 + 4 buffers at 218 us (at most 654 us).
        "\n\rPlan: erase 3, keep 0 of 3 Blocks (2 differ from the Flash), program 524544 Bytes, "
        "about 4.8 s on the Chips (at most 22.5 s)\n\rNo Reset in a dry Run\n\r";
    const std::size_t at = result.out.find("Image File ");
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(at, result.out.find("\n\r Press") - at), expected);

    // /K keeps the block that holds its bytes; the others are written with
    // their buffers of 0xFF left out.
    const auto kept = b.run({"/US" + hex(block, 1), "/F" + file, "/K", "/N", "/V3"});
    EXPECT_NE(kept.out.find("\rN:0x" + hex(block) + ",0x40000:keep \rN:0x" + hex(2 * block) +
                            ",0x40000:write 262144 \rN:0x" + hex(3 * block) +
                            ",0x40000:write 256 \n\rPlan: erase 2, keep 1 of 3 Blocks (2 differ "
                            "from the Flash), program 262400 Bytes"),
              std::string::npos)
        << kept.out;
    // The block lines are transfer detail, the summary progress.
    const auto progress = b.run({"/US" + hex(block, 1), "/F" + file, "/N", "/V2"});
    EXPECT_EQ(progress.out.find("\rN:"), std::string::npos);
    EXPECT_EQ(summaries_of(progress.out).size(), 1U) << progress.out;
    EXPECT_EQ(b.run({"/US" + hex(block, 1), "/F" + file, "/N", "/V1"}).out.find("Plan:"),
              std::string::npos);
}

// The erase and the registry erase plan their blocks as erase or keep, with
// no bytes; /K keeps the blocks that read erased.
TEST(Plan, DryEraseAndRegistryErase) {
    board b(0x0018, 16, 16 * mib);
    const std::uint32_t block = b.block;
    std::string flash = b.flash();
    flash.replace(std::size_t{2} * block, block, block, '\xFF');
    b.set_flash(flash);
    const std::string range = "/ES" + hex(block, 1) + "," + hex(2 * block + 1, 1);

    const auto erase = b.run({range, "/K", "/N", "/Y", "/RC"});
    EXPECT_EQ(erase.exit_code, 0);
    const std::string lines = "\rN:0x" + hex(block) + ",0x20000:erase \rN:0x" + hex(2 * block) +
                              ",0x20000:keep \rN:0x" + hex(3 * block) + ",0x20000:erase " +
                              "\n\rPlan: erase 2, keep 1 of 3 Blocks (2 differ from the Flash), "
                              "program 0 Bytes, about 2.0 s on the Chips (at most 11.4 s)\n\r";
    EXPECT_NE(erase.out.find(lines), std::string::npos) << erase.out;
    EXPECT_EQ(erase.out.find("Please Wait"), std::string::npos);
    EXPECT_EQ(erase.out.find("Erased !"), std::string::npos);
    EXPECT_EQ(erase.out.find("Erase Registry"), std::string::npos);
    // The registry's plan follows the erase's, and the reset line the last one.
    const std::vector<summary> both = summaries_of(erase.out);
    ASSERT_EQ(both.size(), 2U) << erase.out;
    EXPECT_EQ(both[1].bytes, 0U);
    EXPECT_GT(both[1].blocks, 0U);
    EXPECT_NE(erase.out.find("s)\n\rNo Reset in a dry Run\n\r"), std::string::npos);
    EXPECT_GT(erase.out.find("No Reset"), erase.out.rfind("Plan: "));

    // /K without /N shows the erase's plan before its question, also under /Q.
    const auto asked = b.run({range, "/K"}, "n");
    EXPECT_NE(asked.out.find(lines.substr(lines.find("\n\rPlan")) + "\n\rContinue With Erase?"),
              std::string::npos)
        << asked.out;
    EXPECT_TRUE(b.flash() == flash);
    const auto quiet = b.run({range, "/K", "/Q"});
    EXPECT_NE(quiet.out.find(lines.substr(lines.find("\n\rPlan")) + "Please Wait..."),
              std::string::npos)
        << quiet.out;
}

// /K shows the update's plan after the warning block, before its question.
TEST(Plan, KeepShowsThePlanBeforeTheQuestion) {
    board b(0x0018, 32, 16 * mib);
    const std::string file = b.path("image.dat");
    test::write_file(file, b.flash().substr(b.block, std::size_t{2} * b.block));
    const auto result = b.run({"/US" + hex(b.block, 1), "/F" + file, "/K"}, "n");
    EXPECT_NE(result.out.find("! DO NOT POWER OFF !\n\r!!!!!!!!!!!!!!!!!!!!\n\r\n\rPlan: erase 0, "
                              "keep 2 of 2 Blocks (0 differ from the Flash), program 0 Bytes, "
                              "about 0.0 s on the Chips (at most 0.0 s)\n\r\n\rContinue With "
                              "Update? (y/n)"),
              std::string::npos)
        << result.out;
    // Without /K nothing of the plan is shown.
    EXPECT_EQ(b.run({"/US" + hex(b.block, 1), "/F" + file}, "n").out.find("Plan:"),
              std::string::npos);
}

} // namespace
