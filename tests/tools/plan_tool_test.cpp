// romwarden-image plan against the utility's dry run on the same flash: the
// same summary for every kind of image, with and without /K.
#include "tests/support/support.h"
#include "tests/tools/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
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

} // namespace
