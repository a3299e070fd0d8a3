// The safety net around a run: the exit status says whether the flash changed,
// a run that did not complete resets nothing, a refused word stops the whole
// line, the update reads its whole range again at the end, and the boot
// record's signature goes in last.
#include "image/header.h"
#include "tests/reliability/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rel::board;
using rel::hex;

constexpr std::uint32_t update_at = 0x100000;

std::string events(const board& b) {
    const fs::path log = b.dir() / "events.log";
    return fs::exists(log) ? test::read_file(log) : "";
}

std::string output_after_startup(board& b, const test::run_result& result) {
    const std::string& head = b.startup();
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    return result.out.substr(std::min(head.size(), result.out.size()));
}

// A type-3 image (boot record in front) of the payload, packed by the image tool.
std::string pack_type3(const board& b, const std::string& payload) {
    const std::string data = b.path("payload.bin");
    std::string image = b.path("os.img");
    test::write_file(data, payload);
    const auto packed = test::run_program(
        test::program_path("romwarden-image"),
        {"pack", data, "-o", image, "--type", "3", "--base", "0x3E00000", "--entry", "0x1000"});
    EXPECT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    return image;
}

std::uint32_t word_at(const std::string& flash, std::uint32_t address) {
    return read_le32(reinterpret_cast<const std::uint8_t*>(flash.data()) + address);
}

// ----------------------------------------------------------------- statuses

struct outcome_case {
    const char* what;
    std::string faults;             // [faults] lines, at update_at
    std::vector<std::string> words; // besides /F, /Q and the variant's words
    bool with_image;                // /F names a good image for /US
    int status;
};

struct outcome_variant {
    const rel::board_kind* kind;
    std::vector<std::string> words; // /K, /RW, /RC
};

void PrintTo(const outcome_variant& variant, std::ostream* os) {
    *os << variant.kind->name;
    for (const auto& word : variant.words) {
        *os << ' ' << word;
    }
}

class ExitStatus : public ::testing::TestWithParam<outcome_variant> {};

// Every fault kind of the board, every refusal and a clean run, on both widths,
// with and without /K and a reset: the status follows whether a chip changed.
// A run that did not end with 0 requests no reset and says so.
TEST_P(ExitStatus, FollowsWhetherAChipChanged) {
    const rel::board_kind& kind = *GetParam().kind;
    const std::vector<std::string>& variant = GetParam().words;
    const std::string at = "0x" + hex(update_at);
    const std::string reg = "0x" + hex(kind.reg_base);
    const std::vector<outcome_case> cases = {
        {"done", "", {"/US100000"}, true, 0},
        {"slow chips are no failure", "busy_polls = 50", {"/US100000"}, true, 0},
        {"never ready", "never_ready = \"low\"", {"/US100000"}, true, 3},
        {"erase fails", "erase_fails = [" + at + "]", {"/US100000"}, true, 3},
        {"program fails", "program_fails = [" + at + "]", {"/US100000"}, true, 3},
        {"VPP low", "vpp_low = [" + at + "]", {"/US100000"}, true, 3},
        {"locked down", "locked_down = [" + at + "]", {"/US100000"}, true, 3},
        {"sequence error", "sequence_errors = [" + at + "]", {"/US100000"}, true, 3},
        {"worn cell", "stuck_bits = [" + at + "]", {"/US100000"}, true, 3},
        {"erase of a block that refuses", "erase_fails = [" + at + "]", {"/ES100000,1"}, false, 3},
        {"registry erase that fails", "erase_fails = [" + reg + "]", {"/Y"}, false, 3},
        {"unreadable address", "", {"/US 80000"}, true, 1},
        {"unreadable size", "", {"/ES,80000"}, false, 1},
        {"range past the flash", "", {"/ES7FF0000,20000"}, false, 1},
        {"unaligned destination", "", {"/US100001"}, true, 1},
        {"image that fails its check", "", {"/US100000"}, false, 1},
        {"registry erased after a failed check", "", {"/US100000", "/Y"}, false, 3},
        {"image that is not a file", "", {"/US100000", "/F/dev/zero"}, false, 1},
        {"help", "", {"/?"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board b(kind, c.faults.empty() ? "" : "[faults]\n" + c.faults + "\n", 91);
        const std::string file = b.path("image.dat");
        test::write_file(file, c.with_image
                                   ? rel::random_bytes(std::size_t{2} * kind.block, 92)
                                   : std::string("ZORVANBOOTBLOCK") + std::string(600, '\x01'));
        std::vector<std::string> args = c.words;
        args.insert(args.begin(), "/F" + file);
        args.emplace_back("/Q");
        args.insert(args.end(), variant.begin(), variant.end());
        const std::string before = b.flash();
        const auto result = b.run(args);
        ++rel::counts().fault_runs;
        EXPECT_EQ(result.exit_code, c.status) << result.out;
        if (c.status == 1) {
            EXPECT_TRUE(b.flash() == before) << "a refusal changed the flash";
        }
        const bool resets = !variant.empty() && variant.back() != "/K";
        const bool no_reset_line =
            result.out.find("No Reset: the Run did not complete\n\r") != std::string::npos;
        const bool refused_word = c.words[0] == "/US 80000" || c.words[0] == "/ES,80000";
        EXPECT_EQ(no_reset_line, resets && c.status != 0 && !refused_word) << result.out;
        const bool reset_asked = events(b).find("reset ") != std::string::npos;
        EXPECT_EQ(reset_asked, resets && c.status == 0 && c.words[0] != "/?") << events(b);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ExitStatus,
    ::testing::Values(outcome_variant{&rel::chip16, {}}, outcome_variant{&rel::chip16, {"/K"}},
                      outcome_variant{&rel::chip16, {"/RW"}},
                      outcome_variant{&rel::chip16, {"/K", "/RC"}}, outcome_variant{&rel::pair, {}},
                      outcome_variant{&rel::pair, {"/K"}}, outcome_variant{&rel::pair, {"/RW"}},
                      outcome_variant{&rel::pair, {"/K", "/RC"}}),
    [](const ::testing::TestParamInfo<outcome_variant>& param) {
        std::string name = param.param.kind->name;
        for (const auto& w : param.param.words) {
            name += "_" + w.substr(1);
        }
        return name;
    });

// "Cannot Open" stays the fatal error of status 255.
TEST(ExitStatusFatal, ImageThatCannotBeOpenedIsFatal) {
    board b(rel::chip16, "", 93);
    const auto result = b.run({"/UO", "/F" + b.path("missing.img"), "/Q", "/RW"});
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_NE(result.out.find("ERROR(1): Cannot Open"), std::string::npos) << result.out;
    EXPECT_EQ(events(b), "");
}

// A declined question changes nothing and is no failure.
TEST(ExitStatusFatal, DeclinedQuestionIsDone) {
    board b(rel::pair, "", 94);
    const std::string before = b.flash();
    const auto result = b.run({"/EB", "/RW"}, 30);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(b.flash() == before);
    EXPECT_EQ(events(b), "");
}

// The typo that once erased the registry: the whole line does nothing.
TEST(RefusedWord, LineDoesNothingAtAll) {
    for (const rel::board_kind* kind : {&rel::chip16, &rel::pair}) {
        SCOPED_TRACE(kind->name);
        board b(*kind, "", 95);
        const std::string file = b.path("os.bin");
        test::write_file(file, rel::random_bytes(kind->block, 96));
        const std::string before = b.flash();
        for (const std::vector<std::string>& line :
             {std::vector<std::string>{"/US 80000", "/Y", "/Q"},
              std::vector<std::string>{"/US 80000", "/F" + file, "/Y", "/Q", "/RW"},
              std::vector<std::string>{"/ES,80000", "/EB", "/Q"}}) {
            const auto result = b.run(line);
            EXPECT_EQ(result.exit_code, 1);
            const std::string word =
                line[0] == "/ES,80000" ? "Address in /ES,80000" : "Address in /US 80000";
            EXPECT_EQ(output_after_startup(b, result), "Cannot read " + word + "\n\r");
            EXPECT_TRUE(b.flash() == before) << "the line changed the flash";
            EXPECT_EQ(events(b), "");
        }
    }
}

// ------------------------------------------------------------ whole range

// The chips erase 256 KB where the drivers' table says 128 KB: the second
// block's erase wipes the first after its read-back. The reading at the end
// finds it.
TEST(WholeRange, EraseBlockLargerThanTheTableFailsTheVerify) {
    board b(rel::chip16, "block_size = 0x40000\n", 97);
    const std::uint32_t block = rel::chip16.block;
    const std::string image = rel::random_bytes(std::size_t{2} * block, 98);
    const std::string file = b.path("image.dat");
    test::write_file(file, image);
    const auto result = b.run({"/US" + hex(update_at, 1), "/F" + file, "/Q", "/RW", "/V4"});
    EXPECT_EQ(result.exit_code, 3) << result.out;
    const auto first = static_cast<unsigned char>(image[0]);
    char expected_line[128];
    std::snprintf(expected_line, sizeof expected_line,
                  "Verify failed at 0x%08x (0x%08x: expected 0x%02x, found 0xff)\n\r", update_at,
                  update_at, first);
    const std::string second = hex(update_at + block);
    const std::string last_block = "\rE:0x" + second + ",0x20000:W:0x" + second + ",0x20000 ";
    EXPECT_NE(
        result.out.find(last_block + expected_line + "No Reset: the Run did not complete\n\r"),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Wrote"), std::string::npos) << result.out;
    EXPECT_EQ(events(b), "");
}

// ------------------------------------------------------------ signature

// A type-3 update leaves the signature in the flash only once it is complete.
TEST(Signature, WrittenLastAndKeptUnderKeep) {
    for (const rel::board_kind* kind : {&rel::chip16, &rel::pair}) {
        SCOPED_TRACE(kind->name);
        board b(*kind, "", 99);
        const std::string payload = rel::random_bytes(std::size_t{3} * kind->block, 100);
        const std::string image = pack_type3(b, payload);
        const auto done = b.run({"/US" + hex(update_at, 1), "/F" + image, "/Q"});
        EXPECT_EQ(done.exit_code, 0) << done.out;
        std::string flash = b.flash();
        EXPECT_EQ(word_at(flash, update_at + 4), boot_record_signature);
        EXPECT_TRUE(flash.compare(update_at + boot_record_size, payload.size(), payload) == 0);

        // Again under /K: every block is kept, the signature stays.
        const auto again = b.run({"/US" + hex(update_at, 1), "/F" + image, "/Q", "/K"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_NE(again.out.find("Kept 4 of 4 Blocks"), std::string::npos) << again.out;
        EXPECT_TRUE(b.flash() == flash);

        // A first block whose signature is still erased counts as kept under
        // /K, and gets only its signature.
        flash.replace(update_at + 4, 4, std::string(4, '\xFF'));
        b.set_flash(flash);
        const auto finish = b.run({"/US" + hex(update_at, 1), "/F" + image, "/Q", "/K"});
        EXPECT_EQ(finish.exit_code, 0) << finish.out;
        EXPECT_NE(finish.out.find("Kept 4 of 4 Blocks"), std::string::npos) << finish.out;
        flash.replace(update_at + 4, 4, std::string("\x26\x59\x41\x31", 4));
        EXPECT_TRUE(b.flash() == flash) << "more than the signature was written";
    }
}

// The plan decides the first block as the run does: kept with only its
// signature to program when that still reads erased, and written again when
// its signature is in place but a block behind it changes, so that no valid
// signature stands in front of a block being rewritten.
TEST(Signature, ThePlanAndTheRunDecideTheFirstBlockAlike) {
    for (const rel::board_kind* kind : {&rel::chip16, &rel::pair}) {
        SCOPED_TRACE(kind->name);
        board b(*kind, "", 99);
        const std::string payload = rel::random_bytes(std::size_t{3} * kind->block, 100);
        const std::string image = pack_type3(b, payload);
        const std::vector<std::string> words{"/US" + hex(update_at, 1), "/F" + image, "/Q", "/K"};
        ASSERT_EQ(b.run({"/US" + hex(update_at, 1), "/F" + image, "/Q"}).exit_code, 0);
        const std::string done = b.flash();
        const std::string first = "N:0x" + hex(update_at) + ",0x" + hex(kind->block, 4) + ":";

        std::string flash = done;
        flash.replace(update_at + 4, 4, std::string(4, '\xFF'));
        b.set_flash(flash);
        auto with_dry = words;
        with_dry.emplace_back("/N");
        const auto plan = b.run(with_dry);
        EXPECT_NE(plan.out.find(first + "keep "), std::string::npos) << plan.out;
        EXPECT_NE(plan.out.find("Plan: erase 0, keep 4 of 4 Blocks (1 differ from the Flash), "
                                "program 4 Bytes"),
                  std::string::npos)
            << plan.out;
        EXPECT_TRUE(b.flash() == flash);

        // The signature in place, the last block changed.
        flash = done;
        const std::size_t last = update_at + std::size_t{3} * kind->block;
        flash[last + 1] = static_cast<char>(flash[last + 1] ^ 0x01);
        b.set_flash(flash);
        const auto rewrite_plan = b.run(with_dry);
        EXPECT_NE(rewrite_plan.out.find(first + "write "), std::string::npos) << rewrite_plan.out;
        EXPECT_NE(rewrite_plan.out.find("Plan: erase 2, keep 2 of 4 Blocks (1 differ"),
                  std::string::npos)
            << rewrite_plan.out;
        const auto rewrite = b.run(words);
        EXPECT_EQ(rewrite.exit_code, 0) << rewrite.out;
        EXPECT_NE(rewrite.out.find("Plan: erase 2, keep 2 of 4 Blocks"), std::string::npos)
            << rewrite.out;
        EXPECT_EQ(rewrite.out.find("K:0x" + hex(update_at)), std::string::npos)
            << "the first block was kept with its signature: " << rewrite.out;
        EXPECT_NE(rewrite.out.find("Kept 2 of 4 Blocks"), std::string::npos) << rewrite.out;
        EXPECT_TRUE(b.flash() == done);
    }
}

// The programs of each chip in timing.txt: buffer programs, then unit programs.
std::vector<std::pair<unsigned long, unsigned long>> programs_of(const board& b) {
    static const std::regex line(R"((\d+) buffer programs, (\d+) word programs)");
    const std::string text = test::read_file(b.dir() / "timing.txt");
    std::vector<std::pair<unsigned long, unsigned long>> chips;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        chips.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]));
    }
    return chips;
}

// The boot record of an image without data goes in as one buffer program,
// then its signature unit by unit, on both widths, for types 3 and 7, with
// and without /K; the image tool's plan counts the same buffer program.
TEST(Signature, AHeaderOnlyRecordIsOneBufferProgram) {
    for (const rel::board_kind* kind : {&rel::chip16, &rel::pair}) {
        for (const char* type : {"3", "7"}) {
            for (const bool keep : {false, true}) {
                SCOPED_TRACE(std::string(kind->name) + " type " + type + (keep ? " /K" : ""));
                board b(*kind, "", 101);
                const std::string empty = b.path("empty.bin");
                const std::string image = b.path("record.img");
                test::write_file(empty, "");
                const auto packed = test::run_program(
                    test::program_path("romwarden-image"),
                    {"pack", empty, "-o", image, "--type", type, "--base", "0x3E00000"});
                ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
                const std::string dump = b.path("flash.dump");
                test::write_file(dump, b.flash());
                std::vector<std::string> words{"/US" + hex(update_at, 1), "/F" + image, "/Q"};
                std::vector<std::string> planned{"plan",          image,
                                                 "--flash",       dump,
                                                 "--device-code", "0x0018",
                                                 "--bus-width",   kind == &rel::pair ? "32" : "16",
                                                 "--address",     "0x" + hex(update_at, 1),
                                                 "--json"};
                if (keep) {
                    words.emplace_back("/K");
                    planned.emplace_back("--keep");
                }
                const auto plan = test::run_program(test::program_path("romwarden-image"), planned);
                ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
                const unsigned long signature_units = kind == &rel::pair ? 1 : 2;
                EXPECT_NE(plan.out.find("\"bytes\":20,\"buffer_programs\":1,\"word_programs\":" +
                                        std::to_string(signature_units) + ","),
                          std::string::npos)
                    << plan.out;

                const auto done = b.run(words);
                ASSERT_EQ(done.exit_code, 0) << done.out;
                const std::vector<std::pair<unsigned long, unsigned long>> each(
                    kind == &rel::pair ? 2 : 1, {1, signature_units});
                EXPECT_EQ(programs_of(b), each);
                const std::string flash = b.flash();
                EXPECT_EQ(word_at(flash, update_at + 4), boot_record_signature);
                EXPECT_EQ(flash.find_first_not_of('\xFF', update_at + boot_record_size),
                          std::size_t{update_at} + kind->block);
            }
        }
    }
}

// ---------------------------------------------------------------- stops

test::running_program spawn_with_default_signals(const fs::path& dir,
                                                 const std::vector<std::string>& args) {
    ++rel::counts().processes;
    std::vector<std::string> wrapped{"--default-signal=INT,TERM,HUP",
                                     test::program_path("romwarden")};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return test::spawn_program("/usr/bin/env", wrapped, {}, {{"ROMWARDEN_BOARD", dir.string()}});
}

// Waits until the update works inside block `inside` (counted from 0) with
// every block before it written: the program holds the lock, and the block is
// neither old nor new yet.
bool inside_block(rel::flash_lock& lock, const test::running_program& update,
                  const rel::flash_view& view, const std::string& before,
                  const std::string& written, std::uint32_t block, std::size_t inside) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::program_running(update) && std::chrono::steady_clock::now() < deadline) {
        const std::string states = rel::block_states(view, update_at, block, before, written);
        if (states.find_first_not_of('n') == inside && states[inside] == 'x' && !lock.try_take()) {
            return true;
        }
        lock.release();
        rel::pause_us(20);
    }
    return false;
}

// A type-3 update stopped at each block boundary, the one behind its last
// block too, leaves the signature erased and every block old or new.
TEST(Signature, StopAtEveryBlockBoundaryLeavesItErased) {
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\n", 101);
    const std::uint32_t block = rel::chip16.block;
    // The last block holds half a block of data, long enough to be seen inside.
    const std::string payload = rel::random_bytes(std::size_t{3} * block + block / 2, 102);
    const std::string image = pack_type3(b, payload);
    const std::string before = b.flash();
    ASSERT_EQ(b.run({"/US" + hex(update_at, 1), "/F" + image, "/Q"}).exit_code, 0);
    std::string written = b.flash().substr(update_at, std::size_t{4} * block);
    written.replace(4, 4, std::string(4, '\xFF'));
    for (std::size_t stop_after = 1; stop_after <= 4; ++stop_after) {
        SCOPED_TRACE("stopped after block " + std::to_string(stop_after));
        b.set_flash(before);
        rel::flash_view view(b.dir());
        rel::flash_lock lock(b.dir());
        auto update =
            spawn_with_default_signals(b.dir(), {"/US" + hex(update_at, 1), "/F" + image, "/Q"});
        const bool inside =
            inside_block(lock, update, view, before, written, block, stop_after - 1);
        if (!inside) {
            rel::kill_program(update);
            ADD_FAILURE() << "the update was never seen inside that block";
            continue;
        }
        kill(update.pid, SIGINT);
        const auto result = test::finish_program(update);
        ++rel::counts().interrupted;
        EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
        const auto next = update_at + static_cast<std::uint32_t>(stop_after * block);
        EXPECT_TRUE(result.out.ends_with("Stopped before 0x" + hex(next) + "\n\r")) << result.out;
        const std::string after = b.flash();
        EXPECT_EQ(word_at(after, update_at + 4), 0xFFFFFFFFU);
        EXPECT_TRUE(after.compare(update_at, stop_after * block, written, 0, stop_after * block) ==
                    0);
        EXPECT_TRUE(after.compare(next, std::string::npos, before, next) == 0);
    }
}

// A signal inside a block that then fails: the failure after the change
// decides, and the run ends with 3, not as a stop.
TEST(StopAfterFailure, EndsWithTheFailure) {
    board b(rel::chip16, "[faults]\nbusy_polls = 1000\nerase_fails = [0x" + hex(update_at) + "]\n",
            103);
    const std::string file = b.path("image.dat");
    test::write_file(file, rel::random_bytes(std::size_t{2} * rel::chip16.block, 104));
    rel::flash_lock lock(b.dir());
    auto update =
        spawn_with_default_signals(b.dir(), {"/US" + hex(update_at, 1), "/F" + file, "/Q"});
    // The header phase holds the lock for a moment; the failing erase for long.
    bool inside = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!inside && test::program_running(update) &&
           std::chrono::steady_clock::now() < deadline) {
        if (lock.try_take()) {
            lock.release();
            rel::pause_us(20);
            continue;
        }
        rel::pause_us(20000);
        inside = !lock.try_take();
        if (!inside) {
            lock.release();
        }
    }
    ASSERT_TRUE(inside) << "the update was never seen inside its first block";
    kill(update.pid, SIGTERM);
    const auto result = test::finish_program(update);
    EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with("Erase failed at 0x" + hex(update_at) + " (erase error)\n\r"))
        << result.out;
}

} // namespace
