// romwarden-image plan against the utility's dry run on the same flash: the
// same summary for every kind of image, with and without /K.
#include "tests/support/support.h"
#include "tests/tools/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using test::random_bytes;

test::run_result tool(const std::vector<std::string>& args) {
    return test::run_program(test::program_path("romwarden-image"), args);
}

// The utility's summary line, without its line ends.
std::string utility_summary(const std::string& out) {
    const std::size_t at = out.find("\n\rPlan: ");
    if (at == std::string::npos) {
        return "<no plan in: " + out + ">";
    }
    const std::size_t end = out.find("\n\r", at + 2);
    return out.substr(at + 2, end - at - 2);
}

// The tool's summary: its last line.
std::string tool_summary(const std::string& out) {
    const std::size_t end = out.rfind('\n');
    const std::size_t at = out.rfind('\n', end - 1);
    return out.substr(at + 1, end - at - 1);
}

// The utility's block lines as "address size action bytes", one a line.
std::string utility_blocks(const std::string& out) {
    static const std::regex line(R"(\rN:0x([0-9a-f]{8}),0x([0-9a-f]+):(keep|write|erase) (\d+ )?)");
    std::string blocks;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::string bytes = (*it)[4].matched ? (*it)[4].str() : "0 ";
        blocks += std::to_string(std::stoul((*it)[1], nullptr, 16)) + " " +
                  std::to_string(std::stoul((*it)[2], nullptr, 16)) + " " + (*it)[3].str() + " " +
                  bytes.substr(0, bytes.size() - 1) + "\n";
    }
    return blocks;
}

// The same of the tool's JSON.
std::string tool_blocks(const json::value& v) {
    std::string blocks;
    for (const json::value& b : v["plan"].items) {
        blocks += std::to_string(b["address"].number) + " " + std::to_string(b["size"].number) +
                  " " + b["action"].text + " " + std::to_string(b["bytes"].number) + "\n";
    }
    return blocks;
}

struct image_case {
    const char* name;
    std::vector<std::string> pack;    // romwarden-image pack arguments; empty: raw file
    std::string utility_partition;    // the update word
    std::vector<std::string> address; // the tool's --address for it
    bool bitmap = false;              // a bitmap record stands at the address
};

TEST(PlanTool, SameFiguresAsTheUtility) {
    const image_case cases[] = {
        {"type 3", {"--type", "3", "--base", "0x80100000"}, "/UO", {}},
        {"type 3 bitmap", {"--type", "3", "--below-ram-top", "--entry", "0x1000"}, "/UO", {}, true},
        {"type 4", {"--type", "4"}, "/UO", {}},
        {"type 7", {"--type", "7", "--base", "0x80200000"}, "/UO", {}},
        {"type 8", {"--type", "8", "--base", "0x00300000"}, "/UO", {}},
        {"raw", {}, "/US200000", {"--address", "0x200000"}},
    };
    for (const int bus : {16, 32}) {
        for (const image_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " bus " + std::to_string(bus));
            test::temp_dir tmp;
            const auto dir = tmp / "board";
            const std::uint32_t flash_size = 0x800000U * static_cast<std::uint32_t>(bus / 16);
            test::make_board(dir, "bus_width = " + std::to_string(bus) + "\ndevice_code = 0x0017\n",
                             0);
            std::string flash = random_bytes(flash_size, 1);
            const std::string payload = random_bytes(0x50000 + 0x300, 2);
            const std::string payload_path = (tmp / "payload.bin").string();
            test::write_file(payload_path, payload);
            const std::string image = (tmp / "image.dat").string();
            if (c.pack.empty()) {
                test::write_file(image, payload);
            } else {
                std::vector<std::string> args{"pack", payload_path, "-o", image};
                args.insert(args.end(), c.pack.begin(), c.pack.end());
                const auto packed = tool(args);
                ASSERT_EQ(packed.exit_code, 0) << packed.err;
            }
            std::uint32_t bitmap_at = 0;
            if (c.bitmap) {
                // The record at the operating system's partition, as info finds it.
                const auto info = tool({"info", "--json", "--bus", std::to_string(bus),
                                        "--flash-size", std::to_string(flash_size), image});
                const json::value v = json::parse(info.out);
                const auto given = static_cast<std::uint32_t>(v["update"]["address"].number);
                const std::uint32_t head[] = {0, 0x31415927, 0, 0x1000, 0, 0};
                std::memcpy(flash.data() + given, head, sizeof head);
                bitmap_at = given;
            }
            test::write_file(dir / "flash.bin", flash);
            const std::string dump = (tmp / "dump.bin").string();

            const auto compare = [&](bool keep) {
                SCOPED_TRACE(keep ? "/K" : "without /K");
                test::write_file(dump, test::read_file(dir / "flash.bin"));
                std::vector<std::string> run{c.utility_partition, "/F" + image, "/N", "/Q"};
                std::vector<std::string> plan{
                    "plan",          image,    "--flash",     dump,
                    "--device-code", "0x0017", "--bus-width", std::to_string(bus)};
                plan.insert(plan.end(), c.address.begin(), c.address.end());
                if (keep) {
                    run.emplace_back("/K");
                    plan.emplace_back("--keep");
                }
                const auto utility = test::run_romwarden(dir, run);
                ASSERT_EQ(utility.exit_code, 0) << utility.out;
                const auto planned = tool(plan);
                ASSERT_EQ(planned.exit_code, 0) << planned.err;
                EXPECT_EQ(tool_summary(planned.out), utility_summary(utility.out));
                plan.emplace_back("--json");
                const json::value v = json::parse(tool(plan).out);
                EXPECT_EQ(v["summary"].text, utility_summary(utility.out));
                EXPECT_EQ(tool_blocks(v), utility_blocks(utility.out));
                EXPECT_NE(tool_blocks(v), "");
                if (c.bitmap) {
                    // The image moved past the record: its block is not the first.
                    EXPECT_GT(v["plan"].items.at(0)["address"].number, bitmap_at);
                }
            };
            compare(false);
            compare(true);
            // Written once, the image is equal to the flash: /K keeps every
            // block; one changed byte makes its block differ again.
            ASSERT_EQ(test::run_romwarden(dir, {c.utility_partition, "/F" + image, "/Q"}).exit_code,
                      0);
            compare(true);
            std::string written = test::read_file(dir / "flash.bin");
            std::vector<std::string> again{
                "plan",          image,   "--flash",     (dir / "flash.bin").string(),
                "--device-code", "0x17",  "--bus-width", std::to_string(bus),
                "--json",        "--keep"};
            again.insert(again.end(), c.address.begin(), c.address.end());
            const auto first = tool(again);
            const json::value kept = json::parse(first.out);
            EXPECT_EQ(kept["erase"].number, 0) << first.out;
            const auto second =
                static_cast<std::size_t>(kept["plan"].items.at(1)["address"].number);
            written[second + 5] ^= 0x20;
            test::write_file(dir / "flash.bin", written);
            compare(true);
        }
    }
}

// What timing.txt says the run did: each chip's erases and programs, the
// estimate, and the bytes read from the image file.
struct chip_ops {
    std::int64_t erases, buffers, words;
    bool operator==(const chip_ops&) const = default;
};

struct run_counts {
    std::vector<chip_ops> chips;
    double total_s = -1;
    std::uint64_t card = 0;
};

run_counts timing_of(const std::filesystem::path& dir) {
    const std::string text = test::read_file(dir / "timing.txt");
    run_counts c;
    static const std::regex ops(R"((\d+) block erases, (\d+) buffer programs, (\d+) word)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ops);
         it != std::sregex_iterator(); ++it) {
        c.chips.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    }
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"((^|\n)total ([0-9.]+) s)"))) {
        c.total_s = std::stod(m[2]);
    }
    if (std::regex_search(text, m, std::regex(R"(\ncard (\d+) bytes read)"))) {
        c.card = std::stoull(m[1]);
    }
    return c;
}

// Image bytes for the blocks of pattern, the first at start: k as the flash
// holds that block; w new, with runs of 0xFF that begin and end inside write
// chunks, one chunk-aligned and one across the border of the first two
// parameter blocks of a part that has them; s new and short, its last chunk
// short and, with the chunk before it, all 0xFF; h the first half of the
// block as the flash holds it, whose second half is not erased; u 14 bytes,
// two units of them 0xFF (a write too short for the buffer).
std::string patterned_image(const std::string& flash, std::uint32_t start, std::uint32_t block,
                            const std::string& pattern) {
    std::string image;
    unsigned seed = 30;
    for (const char kind : pattern) {
        const std::size_t at = start + image.size();
        if (kind == 'k' || kind == 'h') {
            image += flash.substr(at, kind == 'k' ? block : block / 2);
            continue;
        }
        const std::size_t length = kind == 'w' ? block : kind == 's' ? block / 2 + 0x39 : 14;
        std::string bytes = random_bytes(length, ++seed);
        const auto erase = [&](std::size_t from, std::size_t n) {
            bytes.replace(from, n, n, '\xFF');
        };
        if (kind == 'w') {
            erase(0x1001, 0x3000);
            erase(0x6000 - 0x11, 0x2000 + 0x22);
            erase(0xA000, 0x1000);
            erase(block / 4 - 0x1000, 0x2000);
        } else if (kind == 's') {
            erase(length - 0x39 - 0x80, 0x39 + 0x80);
        } else {
            erase(4, 4);
        }
        image += bytes;
    }
    return image;
}

struct keep_case {
    const char* name;
    std::uint16_t code;
    int bus;
    std::uint32_t chip_size;
    std::uint32_t start; // of the raw image; 0 for the type 3
    std::string pattern; // raw image; empty: a type 3 over three blocks
};

// The summary /K shows before its question is made from the check's one
// reading of the image: the run reads the file no more than twice and one
// block (the one behind a boot record) besides, and the summary still gives
// what the run then does (the chips' erases and estimate) and what the tool
// plans from the whole file and the flash; so do the block lines of /N.
TEST(PlanTool, KeepSummaryFromTheChecksReadingIsWhatTheRunDoes) {
    const keep_case cases[] = {
        {"raw over kept, changed and short blocks, J3 pair", 0x0018, 32, 0x1000000, 0x80000, "kws"},
        {"raw over parameter blocks, P30 16-bit", 0x881B, 16, 0x1000000, 0, "wkh"},
        {"raw of 14 bytes, J3 16-bit", 0x0018, 16, 0x1000000, 0x40000, "u"},
        {"type 3 with a boot record, pair", 0x0017, 32, 0x800000, 0, ""},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir tmp;
        const auto dir = tmp / "board";
        const std::uint32_t chips = static_cast<std::uint32_t>(c.bus / 16);
        const std::uint32_t block = 0x20000 * chips;
        test::make_board(dir,
                         "bus_width = " + std::to_string(c.bus) + "\ndevice_code = 0x" +
                             test::hex(c.code, 4) + "\n",
                         0);
        test::write_file(dir / "flash.bin", random_bytes(std::size_t{c.chip_size} * chips, 1));
        const std::string image = (tmp / "image.dat").string();
        std::vector<std::string> update{"/US" + test::hex(c.start, 1)};
        std::vector<std::string> address{"--address", "0x" + test::hex(c.start, 1)};
        if (c.pattern.empty()) {
            // Written once, then a new image whose third block changes.
            std::string payload = random_bytes(std::size_t{3} * block, 2);
            payload.replace(0x3001, 0x2000, 0x2000, '\xFF');
            const std::string payload_path = (tmp / "payload.bin").string();
            const auto pack = [&] {
                test::write_file(payload_path, payload);
                ASSERT_EQ(
                    tool({"pack", payload_path, "-o", image, "--type", "3", "--base", "0x80100000"})
                        .exit_code,
                    0);
            };
            pack();
            ASSERT_EQ(test::run_romwarden(dir, {"/UO", "/F" + image, "/Q"}).exit_code, 0);
            payload.replace(2 * block + 0x801, 0x1800, 0x1800, '\xFF');
            // Over the file's 256 KB reading boundary, 492 bytes before the
            // third block's end: chunks that arrive in two readings.
            payload.replace(3 * block - 0x300, 0x200, 0x200, '\xFF');
            payload[2 * block + 0x5000] ^= 0x10;
            pack();
            update = {"/UO"};
            address.clear();
        } else {
            test::write_file(image, patterned_image(test::read_file(dir / "flash.bin"), c.start,
                                                    block, c.pattern));
        }
        const std::string dump = (tmp / "dump.bin").string();
        test::write_file(dump, test::read_file(dir / "flash.bin"));
        std::vector<std::string> plan{"plan",          image,
                                      "--flash",       dump,
                                      "--device-code", "0x" + test::hex(c.code, 4),
                                      "--bus-width",   std::to_string(c.bus),
                                      "--keep",        "--json"};
        plan.insert(plan.end(), address.begin(), address.end());
        const auto planned = tool(plan);
        ASSERT_EQ(planned.exit_code, 0) << planned.err;
        const json::value v = json::parse(planned.out);

        update.insert(update.end(), {"/F" + image, "/K", "/Q"});
        std::vector<std::string> dry = update;
        dry.emplace_back("/N");
        EXPECT_EQ(utility_blocks(test::run_romwarden(dir, dry).out), tool_blocks(v));

        const auto done = test::run_romwarden(dir, update);
        ASSERT_EQ(done.exit_code, 0) << done.out;
        EXPECT_EQ(utility_summary(done.out), v["summary"].text);
        const run_counts counts = timing_of(dir);
        const chip_ops planned_ops{v["erase"].number, v["buffer_programs"].number,
                                   v["word_programs"].number};
        EXPECT_EQ(counts.chips, std::vector<chip_ops>(chips, planned_ops));
        std::smatch typical;
        const std::string summary = v["summary"].text;
        ASSERT_TRUE(std::regex_search(summary, typical, std::regex(R"(about ([0-9.]+) s)")));
        EXPECT_NEAR(std::stod(typical[1]), counts.total_s, std::max(0.1, counts.total_s / 100));
        const std::uintmax_t length = std::filesystem::file_size(image);
        EXPECT_LE(counts.card, 2 * length + block + 1024) << "read " << counts.card;
        EXPECT_GE(counts.card, 2 * length);
    }
}

} // namespace
