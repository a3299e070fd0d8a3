// romwarden-image end to end: pack, verify, info and unpack on files in a
// temporary folder, the exit status and messages of every refusal, and the
// tool against the utility itself on simulated boards.
#include "image/header.h"
#include "tests/support/support.h"
#include "tests/tools/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the built image tool with empty standard input and the default time limit. It checks
// nothing itself, so each test decides whether a non-zero exit status is the expected result.
test::run_result tool(const std::vector<std::string>& args) {
    return test::run_program(test::program_path("romwarden-image"), args);
}

// The standard fixes the number sequence of mt19937 for a given seed, so a payload is the same on
// every run and platform. Each draw is 32 bits wide and the cast keeps its low byte. A length of 0
// gives an empty string, which one pack case relies on.
std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Views the string's bytes as the unsigned type the header functions take. The pointer refers to
// the string's own buffer, so it is valid only while that string exists and is not modified. A
// temporary argument lasts just to the end of the full expression.
const std::uint8_t* raw(const std::string& bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// The checksum rule by its definition: every byte but the field's four.
std::uint32_t rule_sum(const std::string& file) {
    // Unsigned arithmetic wraps at 2^32, so a large file needs no special handling.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        // The field occupies offsets 320 to 323, and skipping it makes the sum independent of what
        // is stored there. A file shorter than 320 bytes is summed whole.
        if (i < 320 || i >= 324) {
            // Without the unsigned cast, a byte of 0xFF could be taken as -1 where char is signed,
            // and would lower the sum by one instead of adding 255.
            sum += static_cast<unsigned char>(file[i]);
        }
    }
    return sum;
}

// Works on its own copy, so the caller's file stays as it was. The field may hold an old value
// when the sum is taken, because rule_sum leaves those four bytes out. The file must be at least
// 324 bytes long for the write to stay inside the string; the shortest one passed here has 400.
std::string with_checksum(std::string file) {
    write_le32(reinterpret_cast<std::uint8_t*>(file.data()) + header_offset::checksum,
               rule_sum(file));
    return file;
}

// The image tool prints upper-case digits, and whole output lines are compared, so the case
// matters. The text takes ten characters and a terminator, which fits the buffer.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A number as the utility prints it (%08x).
std::string utility_hex(std::uint32_t value) {
    // Kept apart from hex because the utility prints lower-case digits: 0x00040000 looks the same
    // in both, but 0x000a0000 does not.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Brings a parsed number to the unsigned type of the expected addresses, so values above
// 0x7FFFFFFF such as 0xA3F01000 compare without a sign mismatch. It would not reveal a number
// wider than 32 bits, which is why sizes and end addresses are compared through number directly.
std::uint32_t u32(const json::value& v) {
    return static_cast<std::uint32_t>(v.number);
}

// Returns the parsed output of one info run, with the caller's options and file placed after
// --json. The exit status is deliberately left unchecked, since a damaged file gives status 1 and
// still prints its object. Pass a single file: two files print two lines, which callers have to
// split themselves.
json::value info_json(const std::vector<std::string>& args) {
    std::vector<std::string> all{"info", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    const test::run_result result = tool(all);
    // A function that returns a value cannot use the ASSERT macros, so a message on standard error
    // is recorded as a failure and parsing goes on.
    EXPECT_EQ(result.err, "");
    return json::parse(result.out);
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
// and file names can repeat between tests.
class ImageTool : public ::testing::Test {
  protected:
    // Only composes the name and creates nothing, so it also serves for output files and for
    // inputs that must be missing.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Returns the path it wrote to, so a call can stand directly inside an argument list for the
    // tool.
    std::string put(const std::string& name, const std::string& bytes) const {
        test::write_file(dir_ / name, bytes);
        return path(name);
    }

    // As a base class member it is constructed before the members of a derived fixture, and
    // WithBoard depends on that when it places its board folder in here.
    test::temp_dir dir_;
};

// One row holds a pack command and all that must follow from it: the fields as stored in the
// header, and the placement info derives from them. The two differ for images below the top of
// RAM, whose stored entry point is still an offset.
struct pack_case {
    const char* name;
    int type;
    std::vector<std::string> options;
    std::size_t payload_size;
    // Expected header fields.
    std::uint16_t flags;
    // Values as decoded from the file, before any placement. The first row stores entry 0x1000 and
    // base 0, although its boot record gets full addresses.
    std::uint32_t entry, base, reserve, load_flags;
    const char* image_name;
    // Expected placement on the default board kind (32-bit pair, 32 MB, 64 MB RAM).
    const char* placement;
    std::uint32_t destination;
    // Rows placed as "plain" leave these at 0 and the test does not compare them.
    std::uint32_t record_load, record_entry; // boot record placements only
};

// Flag letters add up in any order: C is 0x20, P 0x40 and R 0x80, so "PC" gives 0x60. In the first
// row 0x4000000 of RAM less 0x50000 is 0x3FB0000, rounded down to 1 MB as 0x3F00000, and the entry
// becomes 0xA3F01000. In the second the 2 MB reserve takes the place of the image size:
// subtracting the one payload byte as well would have rounded down to 0x3D00000. Other rows cover
// a name of exactly 32 characters and an empty payload.
const pack_case pack_cases[] = {
    {"os_below_ram_top_with_all_flags",
     3,
     {"--below-ram-top", "--entry", "0x1000", "--flags", "CPR", "--name", "Operating system"},
     0x50000,
     0xE0,
     0x1000,
     0,
     0,
     1,
     "Operating system",
     "boot_record",
     0x80000,
     0x3F00000,
     0x1000 + 0x3F00000 + 0xA0000000},
    {"os_below_ram_top_with_reserve",
     3,
     {"--below-ram-top", "--ram-reserve", "2M", "--flags", "R"},
     1,
     0x80,
     0,
     0,
     0x200000,
     1,
     "",
     "boot_record",
     0x80000,
     0x3E00000,
     0xA3E00000},
    {"os_at_its_base",
     3,
     {"--base", "0x8C000000", "--entry", "0x8C001000", "--name",
      "exactly thirty-two characters.ok"},
     0x40001,
     0,
     0x8C001000,
     0x8C000000,
     0,
     0,
     "exactly thirty-two characters.ok",
     "boot_record",
     0x80000,
     0x8C000000,
     0x8C001000},
    {"boot_loader",
     4,
     {"--flags", "C", "--name", "boot"},
     0x20000,
     0x20,
     0,
     0,
     0,
     0,
     "boot",
     "plain",
     0,
     0,
     0},
    {"fixed_load_address",
     7,
     {"--base", "0xA0000000", "--entry", "0xA0000040", "--flags", "PC"},
     0,
     0x60,
     0xA0000040,
     0xA0000000,
     0,
     0,
     "",
     "boot_record",
     0x80000,
     0xA0000000,
     0xA0000040},
    {"direct",
     8,
     {"--base", "0x1100000", "--name", "PSM"},
     0x1234,
     0,
     0,
     0x1100000,
     0,
     0,
     "PSM",
     "plain",
     0x1100000,
     0,
     0},
};

// Checks each packed file three ways: against the utility's own header decoder and rule_sum,
// through verify and info, and by unpacking it again. An error shared by the tool's writing and
// reading sides would still show up in the first of these.
TEST_F(ImageTool, PackVerifyInfoUnpackGivesThePayloadBack) {
    for (const pack_case& c : pack_cases) {
        SCOPED_TRACE(c.name);
        // The type number doubles as the seed, so the rows get different bytes that stay the same
        // between runs.
        const std::string payload = random_bytes(c.payload_size, static_cast<unsigned>(c.type));
        const std::string in = put(std::string(c.name) + ".bin", payload);
        const std::string out = path(std::string(c.name) + ".img");
        std::vector<std::string> args{"pack", in, "-o", out, "--type", std::to_string(c.type)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::run_result packed = tool(args);
        // A failed ASSERT leaves the whole test, not just this row. The checks below all need the
        // packed file.
        ASSERT_EQ(packed.exit_code, 0) << packed.err;

        // The file: the header as the utility decodes it, then the payload.
        const std::string file = test::read_file(out);
        // The size must be settled first, because substr throws when the file is shorter than the
        // header.
        ASSERT_EQ(file.size(), image_header_size + payload.size());
        EXPECT_EQ(file.substr(image_header_size), payload);
        // Decoding is meaningful only for a file with the header's magic, so this too ends the
        // test on failure.
        ASSERT_TRUE(has_image_magic(raw(file), file.size()));
        const image_header h = decode_header(raw(file), file.size());
        EXPECT_EQ(image_type(h.type_word), c.type);
        EXPECT_EQ(image_boot_flags(h.type_word), c.flags);
        EXPECT_EQ(h.entry_point, c.entry);
        EXPECT_EQ(h.base_address, c.base);
        EXPECT_EQ(h.image_size, payload.size());
        EXPECT_EQ(h.ram_reserve, c.reserve);
        EXPECT_EQ(h.load_flags, c.load_flags);
        EXPECT_STREQ(h.image_name, c.image_name);
        // The sum is recomputed here from the file's bytes, independent of the tool's own
        // calculation.
        EXPECT_EQ(h.checksum, rule_sum(file));
        // Bytes 356 to 511, the end of the 512-byte header, must be zero.
        EXPECT_EQ(file.substr(image_header_size - 156, 156), std::string(156, '\0'));

        const test::run_result verified = tool({"verify", out});
        EXPECT_EQ(verified.exit_code, 0);
        // The whole output is compared, so an extra line or a change of wording fails as well.
        EXPECT_EQ(verified.out, out + ": OK (checksum " + hex(rule_sum(file)) + ")\n");

        const json::value info = info_json({out});
        EXPECT_TRUE(info["header"].flag);
        EXPECT_EQ(info["type"].number, c.type);
        EXPECT_EQ(info["boot_flags"].number, c.flags);
        EXPECT_EQ(u32(info["entry_point"]), c.entry);
        EXPECT_EQ(u32(info["base_address"]), c.base);
        EXPECT_EQ(info["image_size"].number, static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(info["data_length"].number, static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(u32(info["ram_reserve"]), c.reserve);
        EXPECT_EQ(u32(info["load_flags"]), c.load_flags);
        EXPECT_EQ(info["name"].text, c.image_name);
        EXPECT_TRUE(info["checksum"]["ok"].flag);
        EXPECT_EQ(u32(info["checksum"]["stored"]), rule_sum(file));
        EXPECT_TRUE(info["trustworthy"].flag);
        // A reference is enough here because info is a named object that lives to the end of the
        // loop body.
        const json::value& update = info["update"];
        EXPECT_EQ(update["placement"].text, c.placement);
        EXPECT_EQ(u32(update["destination"]), c.destination);
        // Converting to std::string compares the characters; comparing the two C strings directly
        // would compare pointers.
        if (std::string(c.placement) == "boot_record") {
            EXPECT_EQ(u32(update["boot_record"]["load_address"]), c.record_load);
            EXPECT_EQ(u32(update["boot_record"]["entry_point"]), c.record_entry);
            EXPECT_EQ(update["boot_record"]["length"].number,
                      static_cast<std::int64_t>(payload.size()));
            // A 20-byte boot record precedes the data in flash, and the 512-byte header is not
            // counted. The first row ends at 0x80000 + 0x14 + 0x50000 = 0xD0014.
            EXPECT_EQ(update["end"].number,
                      static_cast<std::int64_t>(c.destination + 20 + payload.size()));
        } else {
            EXPECT_TRUE(update["boot_record"].is_null());
            // Without a record only the payload counts: the "direct" row ends at 0x1100000 +
            // 0x1234 = 0x1101234.
            EXPECT_EQ(update["end"].number,
                      static_cast<std::int64_t>(c.destination + payload.size()));
        }

        // A separate output name keeps the original input intact, so the comparison is with bytes
        // that came out of the image.
        const std::string back = path(std::string(c.name) + ".back");
        const test::run_result unpacked = tool({"unpack", out, "-o", back});
        EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
        EXPECT_EQ(test::read_file(back), payload);
    }
}

// Compares the complete text, which makes spacing, wording and line order part of what is tested.
// Any change to the info layout has to be mirrored here.
TEST_F(ImageTool, InfoTextShowsEveryField) {
    const std::string in = put("os.bin", random_bytes(0x50000, 9));
    const std::string out = path("os.img");
    ASSERT_EQ(tool({"pack", in, "-o", out, "--type", "3", "--below-ram-top", "--entry", "0x1000",
                    "--flags", "CR", "--name", "My OS"})
                  .exit_code,
              0);
    // Taken from the packed file, so the expected text needs no fixed checksum and stays right if
    // the payload or header values change.
    const std::uint32_t sum = rule_sum(test::read_file(out));
    // A bitmap of 0x1234 bytes and its 24-byte head span less than one block, so the image moves
    // by a single block of 0x40000, from 0x80000 to 0xC0000. Adding 0x14 for the record and
    // 0x50000 of data gives the end, 0x110014.
    const test::run_result result = tool({"info", out, "--bitmap", "0x1234"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              out +
                  ": 328192 bytes with an image header\n"
                  "  type         3: operating-system image with boot record\n"
                  "  boot flags   0x00A0: C (continue with the next file) R (erase the "
                  "registry)\n"
                  "  entry point  0x00001000\n"
                  "  base address 0x00000000\n"
                  "  image size   0x00050000 (327680 bytes); the file holds 0x00050000 data "
                  "bytes\n"
                  "  RAM reserve  0x00000000 (0: the image size is kept below the top of RAM)\n"
                  "  load flags   0x00000001 (below the top of RAM)\n"
                  "  name         \"My OS\"\n"
                  "  checksum     stored " +
                  hex(sum) + ", computed " + hex(sum) +
                  ": OK\n"
                  "Update to 0x00080000 on a 32-bit bus with 0x02000000 bytes of flash, "
                  "0x04000000 bytes of RAM and blocks of 0x40000 bytes:\n"
                  "  placement    boot record, then the data after the header\n"
                  "  bitmap       a bitmap record at 0x00080000 moves the image by 0x00040000\n"
                  "  destination  0x000C0000\n"
                  "  boot record  load address 0x03F00000, length 0x00050000, entry point "
                  "0xA3F01000\n"
                  "  writes       0x000C0000 up to 0x00110014\n"
                  "  update       written\n");
}

// The board kind and RAM given to info change the placement as the update
// would: the operating-system partition of the layout, the block of the
// bitmap step, the RAM top.
TEST_F(ImageTool, InfoPlacesForTheBoardKindGiven) {
    // One and a half megabytes, so the rounding of the load address is visible: 0x4000000 -
    // 0x180000 is 0x3E80000, which becomes 0x3E00000.
    const std::string in = put("os.bin", std::string(0x180000, '\x11'));
    const std::string out = path("os.img");
    ASSERT_EQ(tool({"pack", in, "-o", out, "--type", "3", "--below-ram-top"}).exit_code, 0);
    struct kind_case {
        std::vector<std::string> options;
        std::uint32_t address, destination, load;
    };
    // The bitmap's span is its length plus 24, and the step is one block more than the whole
    // blocks in that span. 0x1FFE8 spans 0x20000, exactly one block on the 16-bit bus, so 0x60000
    // moves to 0xA0000. The same length is under one 0x40000 block on the 32-bit bus and moves the
    // image by one. In the last row 0x40018 gives two blocks, from 0x100000 to 0x180000.
    const kind_case cases[] = {
        {{"--bus", "16"}, 0x60000, 0x60000, 0x3E00000},
        {{"--bus", "16", "--flash-size", "32M", "--ram", "32M"}, 0x60000, 0x60000, 0x1E00000},
        // A bitmap of exactly one block moves the destination by two.
        {{"--bus", "16", "--bitmap", "0x1FFE8"}, 0x60000, 0xA0000, 0x3E00000},
        {{"--bus", "32", "--flash-size", "64M", "--bitmap", "0x1FFE8"},
         0x80000,
         0xC0000,
         0x3E00000},
        {{"--address", "0x100000", "--bitmap", "0x40000", "--ram", "0x8000000"},
         0x100000,
         0x180000,
         0x7E00000},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        std::vector<std::string> args = c.options;
        args.push_back(out);
        // Held by value, because the parsed document it comes from is a temporary that is gone
        // after this statement.
        const json::value update = info_json(args)["update"];
        EXPECT_EQ(u32(update["address"]), c.address);
        EXPECT_EQ(u32(update["destination"]), c.destination);
        EXPECT_EQ(u32(update["boot_record"]["load_address"]), c.load);
    }
    // Doubling the flash from 32 MB to 64 MB leaves the block size at 0x40000.
    const json::value wide = info_json({"--bus", "32", "--flash-size", "64M", out})["update"];
    EXPECT_EQ(wide["flash_size"].number, 0x4000000);
    EXPECT_EQ(wide["block_size"].number, 0x40000);
}

// A placement that the flash of the board kind cannot take is pointed out.
TEST_F(ImageTool, InfoNotesAPlacementOutsideTheFlashOrOffABlock) {
    // With base 0xFF8000 these 0x20000 bytes end at 0x1018000, which is inside 32 MB but past 16
    // MB. The base is a multiple of neither 0x20000 nor 0x40000, so the alignment remark applies
    // to both boards.
    const std::string in = put("psm.bin", std::string(0x20000, '\x22'));
    const std::string out = path("psm.img");
    ASSERT_EQ(tool({"pack", in, "-o", out, "--type", "8", "--base", "0xFF8000"}).exit_code, 0);
    const json::value wide = info_json({out})["update"]; // 32 MB: inside, but off a block
    EXPECT_FALSE(wide["past_flash_end"].flag);
    EXPECT_FALSE(wide["block_aligned"].flag);
    const json::value narrow = info_json({"--bus", "16", out})["update"]; // 16 MB: past the end
    EXPECT_TRUE(narrow["past_flash_end"].flag);
    // Both notes are listed, while the final line gives only one reason for the refusal, the block
    // boundary.
    const test::run_result text = tool({"info", "--bus", "16", out});
    EXPECT_EQ(text.exit_code, 0); // the file itself is sound
    EXPECT_TRUE(text.out.ends_with("  writes       0x00FF8000 up to 0x01018000\n"
                                   "  note         ends past the 0x01000000 bytes of flash\n"
                                   "  note         the destination is not on a block boundary\n"
                                   "  update       refused: the destination is not on a block "
                                   "boundary\n"))
        << text.out;
    // The last block of the flash, exactly: nothing to note.
    const std::string last = path("last.img");
    // 0xFE0000 + 0x20000 is exactly 0x1000000. The end address is exclusive, so touching the flash
    // size still fits.
    ASSERT_EQ(tool({"pack", in, "-o", last, "--type", "8", "--base", "0xFE0000"}).exit_code, 0);
    const test::run_result fits = tool({"info", "--bus", "16", last});
    EXPECT_TRUE(fits.out.ends_with("  writes       0x00FE0000 up to 0x01000000\n"
                                   "  update       written\n"))
        << fits.out;
}

// Status 2 stands for a wrong command line or a file that cannot be read or written, status 1 for
// a file whose contents do not allow the request. Scripts can tell the two apart only while this
// split holds.
TEST_F(ImageTool, RefusalsAndTheirExitStatus) {
    const std::string payload = put("p.bin", "payload");
    const std::string image = path("p.img");
    // A sound image must exist first, so that the info and unpack rows below fail for the reason
    // they name and not for want of an input file.
    ASSERT_EQ(tool({"pack", payload, "-o", image, "--type", "7"}).exit_code, 0);
    // Its parent folders do not exist, which makes opening it for writing fail.
    const std::string no_dir = path("missing/dir/x.img");
    struct refusal {
        std::vector<std::string> args;
        int exit_code;
        std::string message; // in standard error
    };
    // Several rows sit just past a limit: a name of 33 characters, and 0x100000000 and 4096M,
    // which are both 2^32 and so one more than 32 bits can hold. The value -1 must be refused, not
    // wrapped to 0xFFFFFFFF, and the flag letters are case-sensitive.
    const refusal cases[] = {
        {{}, 2, "A subcommand is required"},
        {{"pack", payload, "-o", image}, 2, "--type is required"},
        {{"pack", payload, "-o", image, "--type", "5"}, 2, "--type: 5 not in {3,4,7,8}"},
        {{"pack", payload, "--type", "7"}, 2, "--output is required"},
        {{"pack", payload, "-o", image, "--type", "7", "--name", std::string(33, 'n')},
         2,
         "--name: 33 characters; the image name holds at most 32"},
        {{"pack", payload, "-o", image, "--type", "7", "--entry", "0x100000000"},
         2,
         "--entry: '0x100000000' is not a number that fits 32 bits"},
        {{"pack", payload, "-o", image, "--type", "8", "--base", "-1"},
         2,
         "--base: '-1' is not a number that fits 32 bits"},
        {{"pack", payload, "-o", image, "--type", "3", "--below-ram-top", "--ram-reserve", "4096M"},
         2,
         "--ram-reserve: '4096M' is not a number that fits 32 bits"},
        {{"pack", payload, "-o", image, "--type", "7", "--flags", "CX"},
         2,
         "--flags: 'X' is not a boot flag letter (C, P or R)"},
        {{"pack", payload, "-o", image, "--type", "7", "--flags", "c"},
         2,
         "--flags: 'c' is not a boot flag letter (C, P or R)"},
        {{"pack", payload, "-o", image, "--type", "7", "--below-ram-top"},
         2,
         "--below-ram-top and --ram-reserve apply to type 3 only"},
        {{"pack", payload, "-o", image, "--type", "3", "--ram-reserve", "1M"},
         2,
         "--ram-reserve applies only with --below-ram-top"},
        {{"pack", payload, "-o", image, "--type", "8"},
         2,
         "--base: a type-8 image is written at its base address; give it"},
        {{"pack", path("nothing.bin"), "-o", image, "--type", "7"},
         2,
         "cannot read " + path("nothing.bin") + ": No such file or directory"},
        {{"pack", payload, "-o", no_dir, "--type", "7"},
         2,
         "cannot write " + no_dir + ": No such file or directory"},
        {{"info", path("nothing.img")}, 2, "cannot read"},
        {{"info", "--bus", "24", image}, 2, "--bus: 24 not in {16,32}"},
        {{"info", "--block-size", "0x30000", image}, 2, "--block-size: '0x30000' is not a power"},
        {{"info", "--ram", "lots", image}, 2, "--ram: 'lots' is not a number"},
        {{"verify", dir_.path().string()}, 2, "cannot read"},
        {{"verify"}, 2, "FILE is required"},
        {{"unpack", payload, "-o", path("x.bin")}, 1, ": no image header; nothing to unpack"},
        {{"unpack", image, "-o", no_dir}, 2, "cannot write " + no_dir},
    };
    for (const refusal& c : cases) {
        // Joins the arguments into a label, so a failure report shows which command line it
        // belongs to.
        std::string joined;
        for (const std::string& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const test::run_result result = tool(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        // The message may stand anywhere in standard error, so text around it does not matter.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A refused pack leaves no file behind; a refused unpack writes none.
    EXPECT_FALSE(std::filesystem::exists(path("x.bin")));
    // Asking for help must succeed even though the required arguments are missing; a bare verify
    // is refused with status 2 above.
    for (const char* command : {"info", "verify", "pack", "unpack"}) {
        const test::run_result help = tool({command, "--help"});
        EXPECT_EQ(help.exit_code, 0) << command;
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << command;
    }
}

// Covers several files in one verify run: results come in argument order, a file without a header
// counts as passed, and the exit status reports the worst outcome.
TEST_F(ImageTool, VerifyGoesOnAfterAFileItCannotRead) {
    const std::string payload = put("p.bin", "payload");
    const std::string image = path("p.img");
    ASSERT_EQ(tool({"pack", payload, "-o", image, "--type", "4"}).exit_code, 0);
    std::string bad_file = test::read_file(image);
    // Changes the last payload byte from 'd' (0x64) to 'X' (0x58) and leaves the stored checksum
    // alone, so the computed sum is 12 lower than the stored one.
    bad_file.back() = 'X';
    const std::string bad = put("bad.img", bad_file);
    const std::string missing = path("missing.img");

    test::run_result result = tool({"verify", image, payload, bad});
    EXPECT_EQ(result.exit_code, 1);
    const std::uint32_t good_sum = rule_sum(test::read_file(image));
    // The damaged file still stores good_sum, since only its payload changed; its computed value
    // is taken from the altered bytes.
    EXPECT_EQ(result.out, image + ": OK (checksum " + hex(good_sum) + ")\n" + payload +
                              ": no header (passes the check; the update writes it raw)\n" + bad +
                              ": FAILED (stored " + hex(good_sum) + ", computed " +
                              hex(rule_sum(bad_file)) + ")\n");
    // The unreadable file stands in the middle, so the FAILED line of the last file proves that
    // the run went on. Status 2 takes precedence over the 1 that the damaged file alone would
    // give.
    result = tool({"verify", image, missing, bad});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err,
              "romwarden-image: cannot read " + missing + ": No such file or directory\n");
    EXPECT_NE(result.out.find(bad + ": FAILED"), std::string::npos);
    result = tool({"info", bad});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(": FAILED\n"), std::string::npos);
}

// A header cut short or an image_size that disagrees with the data is told,
// and the file counts as failed even where its checksum agrees.
TEST_F(ImageTool, CutShortHeaderAndDisagreeingSizeAreReported) {
    const std::string payload = random_bytes(1000, 5);
    const std::string packed_path = path("good.img");
    ASSERT_EQ(tool({"pack", put("p.bin", payload), "-o", packed_path, "--type", "7", "--base",
                    "0x8C000000"})
                  .exit_code,
              0);
    const std::string good = test::read_file(packed_path);
    // A copy whose image_size claims 1001 bytes while 1000 follow the header. It gets a matching
    // checksum below, so the size is the only thing wrong with it.
    std::string longer_size = good;
    write_le32(reinterpret_cast<std::uint8_t*>(longer_size.data()) + header_offset::image_size,
               1001);
    // The passes field says whether the checksum agrees, which is separate from whether the file
    // is accepted: every row must end with exit status 1.
    struct damaged_case {
        const char* name;
        std::string file;
        const char* problem;
        bool passes;
    };
    // The first three rows are summed again after the damage, so the structural problem is seen on
    // its own. The 400-byte piece still contains the checksum field at 320, while the 100-byte
    // piece ends before it and is left as cut. Appending "more" turns 0x3E8 data bytes into 0x3EC.
    const damaged_case cases[] = {
        {"header_cut_short", with_checksum(good.substr(0, 400)),
         "header cut short: 400 of 512 bytes", true},
        {"image_size_beyond_the_data", with_checksum(longer_size),
         "image_size 0x000003E9 disagrees with the 0x000003E8 data bytes after the header", true},
        {"data_beyond_image_size", with_checksum(good + "more"),
         "image_size 0x000003E8 disagrees with the 0x000003EC data bytes after the header", true},
        {"cut_and_unchecked", good.substr(0, 100), "header cut short: 100 of 512 bytes", false},
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put(std::string(c.name) + ".img", c.file);
        const test::run_result verified = tool({"verify", file});
        EXPECT_EQ(verified.exit_code, 1);
        EXPECT_NE(verified.out.find(std::string(c.passes ? "OK (checksum " : "FAILED (stored ")),
                  std::string::npos)
            << verified.out;
        // The wording depends on the checksum result: "; but" sets the problem against an OK, and
        // a plain "; " adds it to a failure.
        EXPECT_TRUE(
            verified.out.ends_with(std::string(c.passes ? "; but " : "; ") + c.problem + "\n"))
            << verified.out;

        const test::run_result info = tool({"info", file});
        EXPECT_EQ(info.exit_code, 1);
        EXPECT_NE(info.out.find(std::string("  problem      ") + c.problem + "\n"),
                  std::string::npos)
            << info.out;
        // The two answers are kept apart in the JSON: passes_check follows the checksum alone,
        // while trustworthy is false as soon as the header has a problem.
        const json::value j = info_json({file});
        EXPECT_EQ(j["passes_check"].flag, c.passes);
        EXPECT_FALSE(j["trustworthy"].flag);
        EXPECT_EQ(j["problem"].text, c.problem);

        const std::string back = path(std::string(c.name) + ".back");
        const test::run_result unpacked = tool({"unpack", file, "-o", back});
        EXPECT_EQ(unpacked.exit_code, 1);
        // A refusal must come before the output file is created, so a caller never finds a partial
        // payload.
        EXPECT_NE(unpacked.err.find("; nothing unpacked"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(back));
    }
}

TEST_F(ImageTool, JsonOfAFileWithoutHeaderAndOfOddNames) {
    const std::string plain = put("raw.bin", std::string(3000, '\x7E'));
    // Without a header the file is placed raw at the operating-system partition, 0x60000 on this
    // bus, and all of its 3000 bytes count towards the end address.
    const json::value raw_info = info_json({"--bus", "16", plain});
    EXPECT_FALSE(raw_info["header"].flag);
    EXPECT_TRUE(raw_info["passes_check"].flag);
    EXPECT_TRUE(raw_info["problem"].is_null());
    EXPECT_EQ(raw_info["update"]["placement"].text, "raw");
    EXPECT_EQ(raw_info["update"]["destination"].number, 0x60000);
    EXPECT_EQ(raw_info["update"]["end"].number, 0x60000 + 3000);

    // A name with a quote, a backslash, a control byte, UTF-8 and a byte
    // that is no UTF-8 comes back byte for byte; several files give one
    // object a line.
    const std::string name = "a\"b\\c\x01 \xC3\xA9 \xFF";
    const std::string image = path("odd.img");
    ASSERT_EQ(tool({"pack", plain, "-o", image, "--type", "4", "--name", name}).exit_code, 0);
    const test::run_result both = tool({"info", "--json", image, plain});
    EXPECT_EQ(both.exit_code, 0);
    const std::size_t line_end = both.out.find('\n');
    // If no newline were found, line_end + 1 would wrap to 0 and the second parse would read the
    // first object again.
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(json::parse(both.out.substr(0, line_end))["name"].text, name);
    EXPECT_EQ(json::parse(both.out.substr(line_end + 1))["file"].text, plain);
}

} // namespace

// ---------------------------------------------------------------------------
// The tool against the utility on simulated boards.

namespace {

// Adds a simulated board in the same temporary folder. The flash_ member holds the contents a test
// expects before an update and flash() reads what the board file holds now, so comparing the two
// shows what a run changed.
class WithBoard : public ImageTool {
  protected:
    // Also serves to reset the board: the fixed seed gives the same contents on each call with the
    // same size. Random contents make a stray write or erase visible, which a uniformly filled
    // flash could hide.
    void make(const std::string& toml, std::uint32_t flash_size) {
        flash_ = random_bytes(flash_size, 77);
        test::make_board(board_, toml, 0);
        // Must follow make_board, which writes a flash.bin of its own and would otherwise
        // overwrite this one with zeros.
        test::write_file(board_ / "flash.bin", flash_);
    }
    test::run_result romwarden(const std::vector<std::string>& args) {
        return test::run_romwarden(board_, args);
    }
    // Reads the file again on each call, so results from before and after a run have to be kept in
    // separate strings.
    std::string flash() const { return test::read_file(board_ / "flash.bin"); }

    std::filesystem::path board_ = dir_ / "board";
    // Not updated by a run of the utility. A test that plants something in the flash has to change
    // this string and write the file too.
    std::string flash_;
};

TEST_F(WithBoard, DumpsOfTheUtilityReadBackInInfo) {
    make("bus_width = 16\ndevice_code = 0x0018\n", 0x1000000);
    struct dump_case {
        std::vector<std::string> options;
        std::uint32_t address, size;
        const char* letters;
        const char* text_flags;
    };
    // The three rows dump the whole flash, a part of it given by start and length in hexadecimal,
    // and a header with no data at all. The last one must still read back as a sound image of size
    // 0.
    const dump_case cases[] = {
        {{"/BC", "/BR", "/DA"},
         0,
         0x1000000,
         "CR",
         "0x00A0: C (continue with the next file) R (erase the registry)"},
        {{"/BP", "/DS80000,40000"}, 0x80000, 0x40000, "P", "0x0040: P (erase the PSM partition)"},
        {{"/DX"}, 0, 0, "", "0x0000: none"},
    };
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.options.back());
        // The rows share this name and get smaller, from 16 MB to nothing, so a file left over
        // from the row before must be replaced and not merely overwritten at its start.
        const std::string file = path("dump.img");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/F" + file, "/Q"});
        ASSERT_EQ(romwarden(args).exit_code, 0);

        const json::value j = info_json({"--bus", "16", file});
        EXPECT_TRUE(j["header"].flag);
        EXPECT_EQ(j["type"].number, 8);
        EXPECT_EQ(j["boot_flag_letters"].text, c.letters);
        EXPECT_EQ(u32(j["base_address"]), c.address);
        EXPECT_EQ(u32(j["image_size"]), c.size);
        EXPECT_EQ(u32(j["entry_point"]), 0xC0100000U);
        // The text fills all 32 characters of the name field, and its trailing space must survive
        // decoding.
        EXPECT_EQ(j["name"].text, "Brandelsyn FlashUtility V#1.200 ");
        EXPECT_TRUE(j["checksum"]["ok"].flag);
        EXPECT_TRUE(j["trustworthy"].flag);
        EXPECT_EQ(j["update"]["placement"].text, "plain");
        // A dump is a type-8 image, so writing it back would go to the address it was read from.
        EXPECT_EQ(u32(j["update"]["destination"]), c.address);

        const test::run_result text = tool({"info", "--bus", "16", file});
        EXPECT_EQ(text.exit_code, 0);
        EXPECT_NE(text.out.find("  type         8: direct image at its base address\n"),
                  std::string::npos);
        EXPECT_NE(text.out.find(std::string("  boot flags   ") + c.text_flags + "\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("  name         \"Brandelsyn FlashUtility V#1.200 \"\n"),
                  std::string::npos);
        EXPECT_NE(text.out.find("  destination  " + hex(c.address) + "\n"), std::string::npos);

        const std::string back = path("dump.bin");
        ASSERT_EQ(tool({"unpack", file, "-o", back}).exit_code, 0);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print up to 16 MB of binary data on
        // a mismatch.
        EXPECT_TRUE(test::read_file(back) == flash_.substr(c.address, c.size));
    }
}

// verify says what the utility's check says: a file it passes is written, one
// it fails is not.
TEST_F(WithBoard, VerifyAgreesWithTheUtilitysCheck) {
    make("bus_width = 16\ndevice_code = 0x0018\n", 0x1000000);
    const std::string payload = put("p.bin", random_bytes(0x30000, 6));
    const std::string good = path("good.img");
    ASSERT_EQ(tool({"pack", payload, "-o", good, "--type", "8", "--base", "0x100000"}).exit_code,
              0);
    std::string changed = test::read_file(good);
    // Offset 0x1000 lies in the payload, beyond the 512-byte header. Flipping one bit changes the
    // byte by 64 and therefore the sum.
    changed[0x1000] = static_cast<char>(changed[0x1000] ^ 0x40);
    std::string stray_terminator = test::read_file(good);
    // The altered byte is part of the sum, so the file fails until it is summed again. That it
    // fails at all shows the header is still recognised, because a file without a header passes.
    stray_terminator[15] = '!';
    struct agreement_case {
        const char* name;
        std::string file;
        int verify_exit;
    };
    const agreement_case cases[] = {
        {"good", test::read_file(good), 0},
        {"one_byte_changed", changed, 1},
        {"terminator_changed_unsummed", stray_terminator, 1},
        {"terminator_changed_summed", with_checksum(stray_terminator), 0},
        {"no_header", test::read_file(payload), 0},
    };
    for (const agreement_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A passing file changes the flash, so each case starts from restored contents; otherwise
        // a write by an earlier case would count as one by this case.
        make("bus_width = 16\ndevice_code = 0x0018\n", 0x1000000);
        const std::string file = put(std::string(c.name) + ".img", c.file);
        EXPECT_EQ(tool({"verify", file}).exit_code, c.verify_exit);
        const test::run_result run = romwarden({"/UO", "/F" + file, "/Q"});
        // The payload and the board come from different seeds, so a write cannot leave the flash
        // unchanged by chance.
        const bool written = flash() != flash_;
        // Ties the two programs together: a verify status of 0 must go with a changed flash, and
        // status 1 with an untouched one and the utility's refusal message.
        EXPECT_EQ(written, c.verify_exit == 0) << run.out;
        EXPECT_EQ(run.out.find("No Valid Image found") != std::string::npos, c.verify_exit != 0);
    }
}

// A type-3 image below the top of RAM, written by the utility to the default
// board kind with a bitmap record at the operating-system partition, lands
// where info said: boot record, data, and the bitmap untouched.
TEST_F(WithBoard, PackedOperatingSystemLandsWhereInfoSaid) {
    make("", 0x2000000);
    const std::uint32_t os_base = 0x80000;
    const std::uint32_t bitmap_length = 0x40000; // span 0x40018: two blocks of 0x40000
    // The head starts as zeros, and only the signature at offset 4 and the length at offset 12 are
    // filled in. The bitmap's data remains the random bytes already in the flash.
    std::string head(bitmap_head_size, '\0');
    write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 4, bitmap_record_signature);
    write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 12, bitmap_length);
    // Replaces as many bytes as it inserts, so the flash keeps its size. Changing flash_ itself
    // puts the bitmap head into the later comparison of everything before the destination.
    flash_.replace(os_base, head.size(), head);
    test::write_file(board_ / "flash.bin", flash_);

    const std::string data = random_bytes(0x90000, 8);
    const std::string image = path("os.img");
    ASSERT_EQ(tool({"pack", put("os.bin", data), "-o", image, "--type", "3", "--below-ram-top",
                    "--entry", "0x1000", "--flags", "C", "--name", "OS"})
                  .exit_code,
              0);
    // The prediction is taken before the update runs, and the checks below use its values instead
    // of working out the placement again.
    const json::value plan =
        info_json({"--bitmap", "0x40000", image})["update"]; // the default board kind
    const std::uint32_t destination = u32(plan["destination"]);
    EXPECT_EQ(destination, os_base + 0x80000);
    // 64 MB of RAM less the image, rounded down to 1 MB.
    EXPECT_EQ(u32(plan["boot_record"]["load_address"]), 0x3F00000U);

    const test::run_result run = romwarden({"/UO", "/F" + image, "/Q"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string after = flash();
    // Builds the expected record from the predicted values with the utility's own encoder, so one
    // comparison covers all of its fields.
    std::string record(boot_record_size, '\0');
    encode_boot_record({0, boot_record_signature, u32(plan["boot_record"]["load_address"]),
                        u32(plan["boot_record"]["length"]),
                        u32(plan["boot_record"]["entry_point"])},
                       reinterpret_cast<std::uint8_t*>(record.data()));
    EXPECT_TRUE(after.substr(destination, boot_record_size) == record);
    EXPECT_TRUE(after.substr(destination + boot_record_size, data.size()) == data);
    EXPECT_EQ(static_cast<std::int64_t>(destination + boot_record_size + data.size()),
              plan["end"].number);
    // Everything before the destination, the bitmap included, is as it was;
    // after the data the last block is erased to its end.
    EXPECT_TRUE(after.substr(0, destination) == flash_.substr(0, destination));
    const std::size_t end = destination + boot_record_size + data.size();
    // Rounds up to the next multiple of the 0x40000 block. The data ends at 0x100000 + 0x14 +
    // 0x90000 = 0x190014, so the block ends at 0x1C0000 and the bytes between must read as erased.
    const std::size_t block_end = (end + 0x3FFFF) & ~std::size_t{0x3FFFF};
    EXPECT_TRUE(after.substr(end, block_end - end) == std::string(block_end - end, '\xFF'));
    // Blocks after the last one used must not have been erased.
    EXPECT_TRUE(after.substr(block_end) == flash_.substr(block_end));
}

// For every bitmap length, info predicts what the update does with a type-3
// image below the top of RAM: the step it takes, where the image goes, or
// why it refuses it (a record that does not fit in the flash, an image that
// would end past it), on both bus widths. The lengths are the edges around
// 2^32, the flash size and the block size.
TEST_F(WithBoard, InfoPredictsTheBitmapStepOfTheUpdateForEveryLength) {
    // Describes the same board twice, as board.toml text for the utility and as a --bus option for
    // the tool; both forms and the sizes must agree or the comparison means nothing.
    struct board_case {
        const char* toml;
        const char* bus;
        std::uint32_t flash_size, block, os_base;
    };
    const board_case boards[] = {
        {"bus_width = 16\ndevice_code = 0x0018\n", "16", 0x1000000, 0x20000, 0x60000},
        {"bus_width = 32\ndevice_code = 0x0018\n", "32", 0x2000000, 0x40000, 0x80000},
    };
    const std::string image = path("os.img");
    // The payload is only 0x100 bytes, so whether the update fits is decided by the bitmap step
    // and not by the image.
    ASSERT_EQ(tool({"pack", put("os.bin", random_bytes(0x100, 30)), "-o", image, "--type", "3",
                    "--below-ram-top"})
                  .exit_code,
              0);
    for (const board_case& b : boards) {
        // Runs once for each board and not for each length, so images written for earlier lengths
        // stay in the flash. Comparisons below therefore use contents, read just before each run,
        // and not flash_.
        make(b.toml, b.flash_size);
        // A record of this length ends exactly at the end of flash.
        const std::uint32_t room =
            b.flash_size - b.os_base - static_cast<std::uint32_t>(bitmap_head_size);
        // A length of block - 24 spans exactly one block and steps by two, while one byte less
        // steps by one. With room - 3 * block the image lands two blocks before the end; with room
        // - block it would start at the end. room + 1 no longer fits as a record. Adding 24 to
        // 0xFFFFFFE7 gives 0xFFFFFFFF, and to 0xFFFFFFE8 it wraps to 0 in 32 bits, so a huge
        // length could pass for a tiny one.
        const std::uint32_t lengths[] = {
            0,          b.block - 25,       b.block - 24,   b.block - 23,
            0x1234,     room - 3 * b.block, room - b.block, room,
            room + 1,   0x7FFFFFFF,         0xFFF80000,     0xFFFBFFE7,
            0xFFFFFFE7, 0xFFFFFFE8,         0xFFFFFFFF,
        };
        for (const std::uint32_t length : lengths) {
            SCOPED_TRACE(std::string(b.bus) + "-bit, bitmap length " + hex(length));
            std::string head(bitmap_head_size, '\0');
            write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 4, bitmap_record_signature);
            write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 12, length);
            // Read once and kept, as the exact state the board has before this run.
            std::string contents = flash();
            contents.replace(b.os_base, head.size(), head);
            test::write_file(board_ / "flash.bin", contents);

            const json::value plan =
                info_json({"--bus", b.bus, "--bitmap", std::to_string(length), image})["update"];
            const test::run_result run = romwarden({"/UO", "/F" + image, "/Q"});
            const json::value& refused = plan["refused"];
            // A null value means info expects the update to go through; otherwise the field holds
            // the reason as text.
            if (refused.is_null()) {
                ASSERT_EQ(run.exit_code, 0) << run.out;
                EXPECT_NE(run.out.find("Bitmap found ! inc flash dest " +
                                       utility_hex(u32(plan["bitmap_step"]))),
                          std::string::npos)
                    << run.out;
                const std::uint32_t destination = u32(plan["destination"]);
                // The signature is the second word of the boot record, hence the offset of 4.
                // Finding it at the predicted address shows that the image went there.
                EXPECT_EQ(read_le32(raw(flash()) + destination + 4), boot_record_signature);
                EXPECT_TRUE(flash().substr(0, destination) == contents.substr(0, destination));
                // The checks after this point apply to refused updates only.
                continue;
            }
            EXPECT_EQ(run.exit_code, 1) << run.out;
            // The step is taken, and shown, unless the record itself is refused.
            const bool bitmap_refused =
                refused.text == "the bitmap record does not fit in the flash";
            EXPECT_EQ(run.out.find("Bitmap found") == std::string::npos, bitmap_refused) << run.out;
            // A refused record is reported with its length. Otherwise the step has been taken and
            // the message concerns the update range.
            const std::string why =
                bitmap_refused ? "Bitmap Length " + utility_hex(length) : "Update 0x";
            EXPECT_NE(run.out.find(why), std::string::npos) << refused.text << "\n" << run.out;
            // The refusal has to come before the first erase, so the planted record and the
            // results of earlier runs are all still in place.
            EXPECT_TRUE(flash() == contents) << "a refused update changed the flash";
        }
    }
}

} // namespace
