// Dump, check, update and erase end to end: the utility runs on simulated
// boards, and each test compares what it printed and what flash.bin holds.
#include "image/header.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct board_kind {
    const char* name;
    const char* toml;
    std::uint32_t flash_size;
    std::uint32_t block;
};

const board_kind chip16_16mb{"chip16_16mb", "bus_width = 16\ndevice_code = 0x0018\n", 0x1000000,
                             0x20000};
const board_kind chip16_32mb{"chip16_32mb", "bus_width = 16\ndevice_code = 0x001D\n", 0x2000000,
                             0x20000};
const board_kind pair_16mb{"pair_16mb", "bus_width = 32\ndevice_code = 0x0018\n", 0x2000000,
                           0x40000};
const board_kind pair_32mb{"pair_32mb", "bus_width = 32\ndevice_code = 0x001D\n", 0x4000000,
                           0x40000};

std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        const auto word = static_cast<std::uint32_t>(random());
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

std::uint32_t sum_of(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (const char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    return sum;
}

// The checksum rule over a whole file: the field's four bytes count as 0.
std::uint32_t rule_sum(const std::string& file) {
    return sum_of(file.substr(0, 320)) + (file.size() > 324 ? sum_of(file.substr(324)) : 0);
}

// The texts one after the other.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text += part;
    }
    return text;
}

std::string hex(std::uint32_t value, int width = 8) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

// The file a dump with header writes for these flash bytes.
std::string dump_file(std::uint32_t address, const std::string& data, std::uint32_t flags = 0) {
    std::string header(image_header_size, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(header.data());
    encode_header(dump_header(address, static_cast<std::uint32_t>(data.size()), flags), bytes);
    std::string file = header + data;
    write_le32(bytes + header_offset::checksum, sum_of(file));
    return header + data;
}

// An image with a header of the given type and data.
std::string image_file(std::uint16_t type, std::uint32_t load_flags, const std::string& data,
                       std::uint32_t base = 0x00A00000) {
    image_header fields{};
    fields.entry_point = 0x8C001000;
    fields.base_address = base;
    fields.image_size = static_cast<std::uint32_t>(data.size());
    fields.load_flags = load_flags;
    fields.type_word = static_cast<std::int16_t>(type);
    std::memcpy(fields.image_name, "Test image                      ", 33);
    std::string header(image_header_size, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(header.data());
    encode_header(fields, bytes);
    write_le32(bytes + header_offset::checksum, sum_of(header + data));
    return header + data;
}

// Pointers into the process's own mapping vary from run to run.
std::string mask_pointers(const std::string& text) {
    static const std::regex pointer("(Readptr:|Read:)[0-9A-F]+");
    return std::regex_replace(text, pointer, "$1*");
}

// The hexadecimal pointer printed right after marker; 0 when none is.
std::uint64_t mapped_pointer(const std::string& out, const std::string& marker) {
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    return std::stoull(out.substr(at + marker.size(), 16), nullptr, 16);
}

// One simulated board in a temporary folder, its flash filled with random bytes.
class sim_board {
  public:
    explicit sim_board(const board_kind& kind, const std::string& extra_toml = {})
        : kind_(kind), dir_(tmp_ / "board") {
        test::make_board(dir_, std::string(kind.toml) + extra_toml, 0);
        set_flash(random_bytes(kind.flash_size, 1));
    }

    const board_kind& kind() const { return kind_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (tmp_ / name).string(); }

    std::string flash() const { return test::read_file(dir_ / "flash.bin"); }
    void set_flash(const std::string& bytes) const { test::write_file(dir_ / "flash.bin", bytes); }
    void put(std::uint32_t address, const std::string& bytes) const {
        std::string contents = flash();
        contents.replace(address, bytes.size(), bytes);
        set_flash(contents);
    }

    test::run_result run(const std::vector<std::string>& args, const std::string& input = {}) {
        return test::run_romwarden(dir_, args, input);
    }

    // What every run prints before its options are interpreted.
    const std::string& startup() {
        if (startup_.empty()) {
            startup_ = run({"/Q"}).out;
        }
        return startup_;
    }

    // The output of a run after the start-up lines, which must come first.
    std::string after_startup(const test::run_result& result) {
        const std::string& head = startup();
        EXPECT_EQ(result.out.substr(0, head.size()), head);
        return mask_pointers(result.out.substr(head.size()));
    }

  private:
    board_kind kind_;
    test::temp_dir tmp_;
    std::filesystem::path dir_;
    std::string startup_;
};

// The part of the output from `from` up to (not including) `until`, or to the end.
std::string between(const std::string& out, const std::string& from, const std::string& until) {
    const std::size_t start = out.find(from);
    if (start == std::string::npos) {
        return "<" + from + " missing>";
    }
    const std::size_t end = out.find(until, start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The part of the output from `marker` on.
std::string from(const std::string& out, const std::string& marker) {
    const std::size_t start = out.find(marker);
    return start == std::string::npos ? "<" + marker + " missing>" : out.substr(start);
}

// ---------------------------------------------------------------------------
// Dump.

TEST(Dump, OneWindowInMegabyteChunksWithItsChecksum) {
    sim_board board(pair_16mb);
    const std::string file = board.path("image.dat");
    const auto result = board.run({"/DS0,300005", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string expected_file = dump_file(0, board.flash().substr(0, 0x300005));
    const std::string sum = hex(read_le32(
        reinterpret_cast<const std::uint8_t*>(expected_file.data()) + header_offset::checksum));
    EXPECT_EQ(board.after_startup(result), "\n\rDump to " + file +
                                               " from Adr: 0x0 Size 300005\n\r"
                                               "Dump With Header from Adr:0 Size:300005\r\n"
                                               "Write 0x00000000 0x00100000 Bytes\n\r"
                                               "Write 0x00100000 0x00100000 Bytes\n\r"
                                               "Write 0x00200000 0x00100000 Bytes\n\r"
                                               "Write 0x00300000 0x00000005 Bytes\n\r"
                                               "Readptr:* Size:00300005 Written:00300005\r\n"
                                               "CheckSum: 0x" +
                                               sum + "\n\r");
    EXPECT_TRUE(test::read_file(file) == expected_file);
}

TEST(Dump, RangesOverSeveralWindowsGoOutOnePiecePerWindow) {
    struct piece_case {
        const board_kind* kind;
        std::uint32_t address;
        std::uint32_t size;
        std::vector<std::uint32_t> pieces; // empty: one window
    };
    const piece_case cases[] = {
        {&pair_16mb, 0xFF0000, 0x20000, {0x10000, 0x10000}},
        {&pair_32mb, 0x800000, 0x2000000, {0x800000, 0x1000000, 0x800000}},
        {&chip16_16mb, 0, 0x1000000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind->name);
        sim_board board(*c.kind);
        const std::string file = board.path("image.dat");
        // /V4 adds the device dumps, which show where window 0 is mapped.
        const auto result =
            board.run({"/DS" + hex(c.address, 1) + "," + hex(c.size, 1), "/F" + file, "/Q", "/V4"});
        EXPECT_EQ(result.exit_code, 0);
        const std::string out = board.after_startup(result);
        // The transfer line shows the mapped address: where the one-window
        // transfer ended, or where the first piece starts (both in window 0).
        const std::uint64_t window0 = mapped_pointer(result.out, "PBL Dump at 0x00000000 \n\r ");
        const std::uint64_t shown =
            mapped_pointer(result.out, c.pieces.empty() ? "Readptr:" : "Read:");
        EXPECT_EQ(shown, window0 + c.address + (c.pieces.empty() ? c.size : 0));
        std::string lines;
        for (const std::uint32_t piece : c.pieces) {
            char line[80];
            std::snprintf(line, sizeof line, "Read:* Size:%08X Written:%08X\r\n", piece, piece);
            lines += line;
        }
        if (c.pieces.empty()) {
            std::size_t chunks = 0;
            for (std::size_t at = out.find("Write 0x"); at != std::string::npos;
                 at = out.find("Write 0x", at + 1)) {
                ++chunks;
            }
            EXPECT_EQ(chunks, 16u);
        } else {
            EXPECT_EQ(between(out, "Read:", "CheckSum"), lines);
        }
        const std::string expected = dump_file(c.address, board.flash().substr(c.address, c.size));
        EXPECT_TRUE(test::read_file(file) == expected);
    }
}

TEST(Dump, SizeZeroGivesTheHeaderAloneOrAnEmptyRawFile) {
    sim_board board(chip16_16mb);
    const std::string file = board.path("reserved.dat");
    auto result = board.run({"/DX", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string header = dump_file(0, "");
    EXPECT_EQ(test::read_file(file), header);
    EXPECT_EQ(board.after_startup(result), "\n\rDump to " + file +
                                               " from Adr: 0x0 Size 0\n\r"
                                               "Dump With Header from Adr:0 Size:0\r\n"
                                               "CheckSum: 0x" +
                                               hex(rule_sum(header)) + "\n\r");

    result = board.run({"/dX", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(test::read_file(file), "");
    EXPECT_EQ(board.after_startup(result), "\n\rDump to " + file +
                                               " from Adr: 0x0 Size 0\n\r"
                                               "Dump Raw from Adr:0 Size:0\r\n");

    // No flash byte is read, so any address will do, also one past the
    // chips; an erase of nothing there erases nothing.
    const std::string flash = board.flash();
    for (const std::uint32_t address : {0x1000000U, 0x2000000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(hex(address));
        result = board.run({"/DS" + hex(address, 1) + ",0", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(test::read_file(file), dump_file(address, ""));
        result = board.run({"/ES" + hex(address, 1) + ",0", "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(board.after_startup(result), "Please Wait...Erased !\n\r");
    }
    // The update still refuses a destination past the flash, also for an
    // image with nothing to write there, as romwarden-image info predicts.
    test::write_file(file, dump_file(0x2000000, ""));
    result = board.run({"/UO", "/F" + file, "/Q", "/V1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(board.after_startup(result),
              "Update 0x02000000 Size 0x0 exceeds Flash Size 0x01000000\n\r");
    EXPECT_TRUE(board.flash() == flash);
}

TEST(Dump, RawDumpIsTheFlashBytesAndBootFlagsGoIntoTheTypeWord) {
    sim_board board(chip16_32mb);
    const std::string file = board.path("raw.dat");
    auto result = board.run({"/dS1000,2000", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(test::read_file(file) == board.flash().substr(0x1000, 0x2000));
    EXPECT_EQ(board.after_startup(result).find("CheckSum"), std::string::npos);

    result = board.run({"/BC", "/BP", "/BR", "/DS1000,2000", "/F" + file, "/Q", "/V0"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, board.startup()) << "nothing printed at verbosity 0";
    EXPECT_TRUE(test::read_file(file) ==
                dump_file(0x1000, board.flash().substr(0x1000, 0x2000), 0xE0));
}

TEST(Dump, RangePastTheEndOfFlashIsRefusedBeforeTheFileIsOpened) {
    sim_board board(pair_16mb);
    const std::string file = board.path("past.dat");
    const auto result = board.run({"/DS1FF0000,20000", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(board.after_startup(result),
              "\n\rDump to " + file +
                  " from Adr: 0x1ff0000 Size 20000\n\r"
                  "Dump 0x01ff0000 Size 0x20000 exceeds Flash Size 0x02000000\n\r");
    EXPECT_FALSE(std::filesystem::exists(file));

    // Up to the last byte is fine.
    const auto last = board.run({"/dS1FE0000,20000", "/F" + file, "/Q"});
    EXPECT_EQ(last.exit_code, 0);
    EXPECT_TRUE(test::read_file(file) == board.flash().substr(0x1FE0000));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A dump whose writes fail (a file size limit, SIGXFSZ ignored)
// reports how far it came, writes no checksum and leaves the older file as
// it was, with no temporary beside it.
TEST(Dump, FailedWritesAreReportedAndKeepTheOlderFile) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "no prlimit";
    }
    struct write_case {
        const char* option;
        const char* limit; // in bytes
        const char* report;
    };
    const write_case cases[] = {
        {"/DS0,1000", "511", "Write Header Failed *\n\r"},
        {"/DS0,1000", "512",
         "Write 0x00000000 0x00001000 Bytes\n\r"
         "Write Failed should write 4096 written 0\n\r"},
        {"/dS0,1000", "512",
         "Write 0x00000000 0x00001000 Bytes\n\r"
         "Write Failed should write 4096 written 512\n\r"},
        {"/dSFF0000,20000", "512",
         "Read:* Size:00010000 Written:00000200\r\n"
         "Write Failed should write 65536 written 512\n\r"},
        // A window's piece goes to the file in parts: the count is of all
        // of them, up to the byte where the limit stopped the write.
        {"/dSA00000,A00000", "4194595",
         "Read:* Size:00600000 Written:00400123\r\n"
         "Write Failed should write 6291456 written 4194595\n\r"},
    };
    sim_board board(pair_16mb);
    const std::string file = board.path("dump.dat");
    const std::string older = "the older dump";
    test::write_file(file, older);
    const std::vector<std::string> names = names_in(board.path(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " limit " + c.limit);
        // A limit that is met makes a write fail (SIGXFSZ ignored) instead
        // of ending the process.
        const auto result =
            test::run_program("/bin/sh",
                              {"-c", "trap '' XFSZ; exec /usr/bin/prlimit \"$@\"", "sh",
                               std::string("--fsize=") + c.limit, test::program_path("romwarden"),
                               c.option, "/F" + file, "/Q"},
                              {}, {{"ROMWARDEN_BOARD", board.dir().string()}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "");
        std::string out = board.after_startup(result);
        out = out.substr(out.find("\r\n", 2) + 2);
        EXPECT_EQ(std::regex_replace(out, std::regex("Failed /.*\n"), "Failed *\n"), c.report);
        EXPECT_EQ(test::read_file(file), older);
        EXPECT_EQ(names_in(board.path("")), names) << "a temporary stayed";
    }
}

// ---------------------------------------------------------------------------
// Check (the first step of an update; declined, so nothing is written).

TEST(Check, DecidesByHeaderAndChecksum) {
    sim_board board(pair_16mb);
    const std::string dumped = dump_file(0x80000, board.flash().substr(0x80000, 0x1000));
    std::string changed = dumped;
    changed[600] = static_cast<char>(changed[600] ^ 1);
    const std::string big = dump_file(0, board.flash().substr(0, 0x40000 - 512));
    std::string big_changed = big;
    big_changed.back() = static_cast<char>(big_changed.back() + 1);
    // A header cut inside its checksum field: the missing bytes count as 0.
    std::string cut = std::string("ZORVANBOOTBLOCK") + std::string(322 - 15, '\0');
    const std::uint32_t cut_sum = sum_of(cut);
    cut[320] = static_cast<char>(cut_sum & 0xFF);
    cut[321] = static_cast<char>(cut_sum >> 8);

    const std::string name = "Brandelsyn FlashUtility V#1.200 ";
    const auto ok = [](const std::string& image_name, std::uint32_t sum) {
        return "\n\rImage Name (" + image_name + ")\n\rImagename (" + image_name +
               ")\n\rCheck (0x" + hex(sum) + ",0x" + hex(sum) + ")->OK\n\r";
    };
    struct check_case {
        const char* what;
        std::string contents;
        std::string lines; // after "Checking Image....\n\r"
        int exit_code;
    };
    const check_case cases[] = {
        {"dump", dumped, ok(name, rule_sum(dumped)), 0},
        {"changed", changed,
         "\n\rImage Name (" + name + ")\n\rImagename (" + name + ")\n\rCheck (0x" +
             hex(rule_sum(dumped)) + ",0x" + hex(rule_sum(changed)) + ")->FAILED\n\r",
         1},
        {"raw", board.flash().substr(0, 0x1000), "Image (*** Unknown ***) has no Header !\n\r", 0},
        {"empty", "", "Image (*** Unknown ***) has no Header !\n\r", 0},
        {"14 bytes of magic", "ZORVANBOOTBLOC", "Image (*** Unknown ***) has no Header !\n\r", 0},
        {"header only", dump_file(0, ""), ok(name, rule_sum(dump_file(0, ""))), 0},
        {"0x40000 bytes", big, ok(name, rule_sum(big)), 0},
        {"0x40000 bytes, last changed", big_changed,
         "\n\rImage Name (" + name + ")\n\rImagename (" + name + ")\n\rCheck (0x" +
             hex(rule_sum(big)) + ",0x" + hex(rule_sum(big_changed)) + ")->FAILED\n\r",
         1},
        {"short header", cut, ok("", cut_sum), 0},
    };
    const std::string flash = board.flash();
    for (const auto& c : cases) {
        const std::string file = board.path("check.dat");
        test::write_file(file, c.contents);
        const auto result = board.run({"/UO", "/F" + file, "/V4"}, "n");
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
        const std::string after = c.exit_code == 0 ? "Image File " : "No Valid Image found: ";
        EXPECT_EQ(between(result.out, "Checking Image....\n\r", after),
                  "Checking Image....\n\r" + c.lines)
            << c.what;
        EXPECT_NE(result.out.find(after + file), std::string::npos) << c.what;
        if (c.exit_code == 0) {
            EXPECT_NE(result.out.find("Continue With Update? (y/n)"), std::string::npos);
        }
    }
    EXPECT_TRUE(board.flash() == flash) << "a check writes nothing";
}

TEST(Check, NothingPrintedAtVerbosityZeroAndTheResultStands) {
    sim_board board(pair_16mb);
    const std::string file = board.path("check.dat");
    std::string changed = dump_file(0x80000, board.flash().substr(0x80000, 0x100));
    changed.back() = static_cast<char>(changed.back() ^ 0x40);
    test::write_file(file, changed);
    const std::string flash = board.flash();
    const auto result = board.run({"/UO", "/F" + file, "/V0", "/Q"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, board.startup());
    EXPECT_TRUE(board.flash() == flash);
}

// ---------------------------------------------------------------------------
// Update.

TEST(Update, DumpGoesBackToItsBaseWhateverTheLetter) {
    sim_board board(pair_16mb);
    const std::string file = board.path("os.dat");
    ASSERT_EQ(board.run({"/DS80000,80000", "/F" + file, "/Q", "/V0"}).exit_code, 0);
    const std::string original = board.flash();
    for (const char* letter : {"/UB", "/UP"}) {
        board.set_flash(random_bytes(board.kind().flash_size, 2));
        std::string expected = board.flash();
        expected.replace(0x80000, 0x80000, original.substr(0x80000, 0x80000));
        const auto result = board.run({letter, "/F" + file, "/Q", "/V0"});
        EXPECT_EQ(result.exit_code, 0) << letter;
        EXPECT_EQ(result.out, board.startup() + "Read 262656 Bytes..\n\r") << letter;
        EXPECT_TRUE(board.flash() == expected) << letter;
    }
}

TEST(Update, FileWithoutHeaderIsWrittenRawBlockByBlock) {
    struct raw_case {
        std::uint32_t length;
        std::vector<std::uint32_t> blocks;
    };
    const raw_case cases[] = {
        {0x50000, {0x80000, 0xC0000}}, // short last block, rest erased
        {0x40005, {0x80000, 0xC0000}}, // ends inside a bus unit
        {0x80000, {0x80000, 0xC0000}}, // whole blocks: no further erase
        {0, {}},                       // empty: nothing erased or written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        sim_board board(pair_16mb);
        const std::string file = board.path("raw.dat");
        const std::string data = random_bytes(c.length, 3);
        test::write_file(file, data);
        std::string expected = board.flash();
        expected.replace(0x80000, c.blocks.size() * 0x40000,
                         std::string(c.blocks.size() * 0x40000, '\xFF'));
        expected.replace(0x80000, data.size(), data);
        const auto result = board.run({"/UO", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        std::string lines;
        for (const std::uint32_t block : c.blocks) {
            char line[64];
            std::snprintf(line, sizeof line, "\rE:0x%08x,0x40000:W:0x%08x,0x40000 ", block, block);
            lines += line;
        }
        std::string expected_out = "Update " + file + " Adr: 0x80000\n\r";
        expected_out += lines;
        expected_out +=
            "\n\r Wrote " + std::to_string(c.length) + " [0x" + hex(c.length) + "] Bytes";
        EXPECT_EQ(from(result.out, "Update "), expected_out);
        EXPECT_TRUE(board.flash() == expected);
    }
}

TEST(Update, HeaderOnlyType7WritesTheBootRecordAlone) {
    sim_board board(chip16_16mb);
    const std::string file = board.path("type7.dat");
    test::write_file(file, image_file(7, 0, ""));
    std::string expected = board.flash();
    expected.replace(0x60000, 0x20000, std::string(0x20000, '\xFF'));
    std::string record(boot_record_size, '\0');
    encode_boot_record({0, boot_record_signature, 0x00A00000, 0, 0x8C001000},
                       reinterpret_cast<std::uint8_t*>(record.data()));
    expected.replace(0x60000, record.size(), record);
    const auto result = board.run({"/UO", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(from(result.out, "Update "), "Update " + file +
                                               " Adr: 0x60000\n\r"
                                               "Bootheader Type 7\n\r"
                                               "Base      Adr:  0x00a00000    \n\r"
                                               "Len          :  0x00000000 0 \n\r"
                                               "Execution Adr:  0x8c001000    \n\r"
                                               "\rE:0x00060000,0x20000:W:0x00060000,0x20000 "
                                               "\n\r Wrote 512 [0x00000200] Bytes");
    EXPECT_TRUE(board.flash() == expected);

    // The debug line between the placement and the block loop.
    const auto debug = board.run({"/UO", "/F" + file, "/Q", "/V4"});
    EXPECT_EQ(between(debug.out, "Execution Adr", "\rE:"),
              "Execution Adr:  0x8c001000    \n\rStart writing to adr 0x60000\n\r");
    EXPECT_TRUE(board.flash() == expected);
}

// A dump of a range of size 0 has nothing to put back: no block is erased.
TEST(Update, DumpWithoutDataErasesNothingAndShowsItsBootFlags) {
    sim_board board(pair_16mb);
    const std::string file = board.path("empty.dat");
    test::write_file(file, dump_file(0x80000, "", 0xE0));
    const std::string flash = board.flash();
    const auto result = board.run({"/UB", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(from(result.out, "Update "), "Update " + file +
                                               " Adr: 0x0\n\r"
                                               "Bootheader Type 232\n\r"
                                               "DirectAdr:0x00080000\n\r"
                                               "Read 512 Bytes..\n\r"
                                               "\n\r Wrote 512 [0x00000200] Bytes");
    EXPECT_TRUE(board.flash() == flash);
}

TEST(Update, Type3BelowTheTopOfRamMovesPastTheBitmap) {
    sim_board board(pair_16mb);
    std::string bitmap(bitmap_head_size, '\0');
    write_le32(reinterpret_cast<std::uint8_t*>(bitmap.data()) + 4, bitmap_record_signature);
    write_le32(reinterpret_cast<std::uint8_t*>(bitmap.data()) + 12, 0x1234);
    board.put(0x80000, bitmap);
    const std::string data = random_bytes(0x50000, 4);
    const std::string image = image_file(3, 1, data);
    const std::string file = board.path("os.dat");
    test::write_file(file, image);
    // 64 MB of RAM: load address (0x4000000 - 0x50000) rounded down to 1 MB.
    const std::uint32_t load = 0x3F00000;
    std::string record(boot_record_size, '\0');
    encode_boot_record({0, boot_record_signature, load, 0x50000, 0x8C001000 + load + 0xA0000000},
                       reinterpret_cast<std::uint8_t*>(record.data()));
    std::string expected = board.flash();
    expected.replace(0xC0000, 0x80000, std::string(0x80000, '\xFF'));
    expected.replace(0xC0000, 20, record);
    expected.replace(0xC0000 + 20, data.size(), data);

    const auto result = board.run({"/UO", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(from(result.out, "\n\rBitmap found"),
              "\n\rBitmap found ! inc flash dest 0x00040000 ...\n\r"
              "Base      Adr:  0x03f00000    \n\r"
              "Len          :  0x00050000 327680 \n\r"
              "Execution Adr:  0x2ff01000    \n\r"
              "\rE:0x000c0000,0x40000:W:0x000c0000,0x40000 "
              "\rE:0x00100000,0x40000:W:0x00100000,0x40000 "
              "\n\r Wrote " +
                  std::to_string(image.size()) + " [0x" +
                  hex(static_cast<std::uint32_t>(image.size())) + "] Bytes");
    EXPECT_TRUE(board.flash() == expected);
}

TEST(Update, Type4GoesToZeroAndAnUnknownTypeIsWrittenRaw) {
    sim_board board(pair_16mb);
    const std::string data = random_bytes(0x1000, 5);
    struct type_case {
        std::uint16_t type;
        std::uint32_t at;
        bool with_header;
        const char* line;
    };
    const type_case cases[] = {{4, 0, false, "UpdateBootldr:0x00000000\n\r"},
                               {5, 0x80000, true, ""}};
    for (const auto& c : cases) {
        const std::string image = image_file(c.type, 0, data);
        const std::string file = board.path("image.dat");
        test::write_file(file, image);
        const std::string written = c.with_header ? image : data;
        std::string expected = board.flash();
        expected.replace(c.at, 0x40000, std::string(0x40000, '\xFF'));
        expected.replace(c.at, written.size(), written);
        const auto result = board.run({"/UO", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 0) << c.type;
        EXPECT_EQ(between(result.out, "Bootheader", "\rE:"),
                  "Bootheader Type " + std::to_string(c.type) + "\n\r" + c.line +
                      (c.with_header ? "" : "Read 4608 Bytes..\n\r"));
        EXPECT_NE(result.out.find("\rE:0x" + hex(c.at) + ","), std::string::npos) << c.type;
        EXPECT_TRUE(board.flash() == expected) << c.type;
    }
}

// Refusals: nothing is erased, the exit status is 1, no "Wrote" line.
TEST(Update, UnalignedOrTooLongImagesAreRefusedBeforeAnyErase) {
    struct refusal_case {
        const char* what;
        std::vector<std::string> options;
        std::string image;
        std::string report;
    };
    const std::string data = random_bytes(0x80000, 6);
    const refusal_case cases[] = {
        {"unaligned address",
         {"/US80001"},
         data,
         "Update Adr 0x00080001 not aligned to Blocksize 0x40000\n\r"},
        {"dump of an unaligned range",
         {"/UO"},
         dump_file(0x81000, data.substr(0, 0x100)),
         "Update Adr 0x00081000 not aligned to Blocksize 0x40000\n\r"},
        {"past the end",
         {"/US1FC0000"},
         data,
         "Update 0x01fc0000 Size 0x80000 exceeds Flash Size 0x02000000\n\r"},
        {"type 3 outside the flash",
         {"/US2000000"},
         image_file(3, 1, data.substr(0, 0x100)),
         "Update 0x02000000 Size 0x114 exceeds Flash Size 0x02000000\n\r"},
    };
    for (const auto& c : cases) {
        sim_board board(pair_16mb);
        // A bitmap at flash address 0, where a window past the end would alias.
        std::string bitmap(bitmap_head_size, '\0');
        write_le32(reinterpret_cast<std::uint8_t*>(bitmap.data()) + 4, bitmap_record_signature);
        board.put(0, bitmap);
        const std::string file = board.path("image.dat");
        test::write_file(file, c.image);
        const std::string flash = board.flash();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/F" + file, "/Q"});
        const auto result = board.run(args);
        EXPECT_EQ(result.exit_code, 1) << c.what;
        const std::string out = board.after_startup(result);
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.report.size())), c.report)
            << c.what;
        EXPECT_EQ(out.find("Bitmap found"), std::string::npos) << c.what;
        EXPECT_EQ(out.find("Wrote"), std::string::npos) << c.what;
        EXPECT_EQ(out.find("\rE:"), std::string::npos) << c.what;
        EXPECT_TRUE(board.flash() == flash) << c.what;
    }
}

// A bitmap record whose length + 24 bytes do not fit in the flash from its
// own address on is not one the board can have: the image is refused, the
// record and everything else stay; one that fits moves the image and says so.
TEST(Update, BitmapRecordThatCannotFitInTheFlashIsRefused) {
    // The record itself fits, or not; one that fits may still leave no room
    // for the image behind it, which the update's own length check refuses.
    enum class outcome { record_refused, written, image_beyond };
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        const std::uint32_t os = kind->block == 0x20000 ? 0x60000 : 0x80000;
        const std::uint32_t room = kind->flash_size - os - 24;
        struct length_case {
            std::uint32_t length;
            outcome expected;
        };
        const length_case cases[] = {
            // the span wraps to 0: the image went over the record
            {0xFFFFFFE8, outcome::record_refused},
            {0xFFF80000, outcome::record_refused},
            {room + 1, outcome::record_refused}, // one byte beyond the end of the flash
            {room, outcome::image_beyond},       // ends exactly at the end: the record fits
            {room - 2 * kind->block, outcome::written},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind->name) + " length " + hex(c.length));
            sim_board board(*kind);
            std::string head(bitmap_head_size, '\0');
            write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 4, bitmap_record_signature);
            write_le32(reinterpret_cast<std::uint8_t*>(head.data()) + 12, c.length);
            board.put(os, head);
            const std::string file = board.path("os.dat");
            test::write_file(file, image_file(3, 1, random_bytes(0x100, 24)));
            const std::string before = board.flash();
            const auto result = board.run({"/UO", "/F" + file, "/Q"});
            const std::uint32_t step = (c.length + 24) / kind->block * kind->block + kind->block;
            switch (c.expected) {
            case outcome::written:
                EXPECT_EQ(result.exit_code, 0);
                EXPECT_NE(result.out.find("Bitmap found ! inc flash dest 0x" + hex(step)),
                          std::string::npos);
                EXPECT_TRUE(board.flash().substr(0, os + step) == before.substr(0, os + step));
                break;
            case outcome::image_beyond:
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_NE(result.out.find("Bitmap found ! inc flash dest 0x" + hex(step)),
                          std::string::npos);
                EXPECT_EQ(result.out.find("Bitmap Length"), std::string::npos);
                EXPECT_NE(result.out.find("Update 0x" + hex(os + step) +
                                          " Size 0x114 exceeds "
                                          "Flash Size 0x" +
                                          hex(kind->flash_size) + "\n\r"),
                          std::string::npos)
                    << result.out;
                EXPECT_TRUE(board.flash() == before);
                break;
            case outcome::record_refused:
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_EQ(from(result.out, "Update "),
                          joined({"Update ", file, " Adr: 0x", hex(os, 1),
                                  "\n\rBootheader Type 3\n\rRamSize 64 MByte\n\rBitmap Length 0x",
                                  hex(c.length), " at 0x", hex(os), " exceeds Flash Size 0x",
                                  hex(kind->flash_size), "\n\r"}));
                EXPECT_TRUE(board.flash() == before);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The update writes exactly what the check read.

// Runs the utility with its standard input held open: once `marker` has
// appeared on standard output, `meanwhile` runs, then `keys` are sent and the
// input ends.
test::run_result run_pausing_at(const std::filesystem::path& board,
                                const std::vector<std::string>& args, const std::string& marker,
                                const std::function<void()>& meanwhile, const std::string& keys) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const std::string program = test::program_path("romwarden");
    const pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        test::exec_program(program, args, {{"ROMWARDEN_BOARD", board.string()}});
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string seen;
    char chunk[4096];
    while (seen.find(marker) == std::string::npos) {
        pollfd fd{out_pipe[0], POLLIN, 0};
        if (poll(&fd, 1, 30000) <= 0) {
            ADD_FAILURE() << "no \"" << marker << "\" within 30 s: " << seen;
            break;
        }
        const ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
        if (n <= 0) {
            ADD_FAILURE() << "ended before \"" << marker << "\": " << seen;
            break;
        }
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    meanwhile();
    [[maybe_unused]] const ssize_t sent = write(in_pipe[1], keys.data(), keys.size());
    close(in_pipe[1]);
    test::running_program running{child, out_pipe[0], err_pipe[0]};
    test::run_result result = test::finish_program(running);
    result.out = seen + result.out;
    return result;
}

std::string question_lines(const std::string& path, const std::string& name,
                           std::uint32_t address) {
    return "Image File " + path + " Ok.\n\rImg-ID=[" + name + "]\n\rImg-Adr 0x" + hex(address, 1) +
           "\n\r!!!!!!!!!!!!!!!!!!!!\n\r! DO NOT POWER OFF !\n\r!!!!!!!!!!!!!!!!!!!!\n\r"
           "\n\rContinue With Update? (y/n)";
}

// The checked file is replaced, while the question waits, by one whose
// header sends it elsewhere (here over the boot loader): nothing is erased.
TEST(UpdateAsChecked, HeaderRewrittenWhileTheQuestionWaitsIsRefused) {
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::string path = "\\Storage Card\\Image.Dat";
        const std::filesystem::path file = board.dir() / "Storage Card" / "Image.Dat";
        std::filesystem::create_directories(file.parent_path());
        const std::uint32_t os = kind->block * 4;
        test::write_file(file, dump_file(os, random_bytes(kind->block, 20)));
        const std::string flash = board.flash();
        const auto result = run_pausing_at(
            board.dir(), {"/US" + hex(os, 1)}, "(y/n)",
            [&] { test::write_file(file, dump_file(0, random_bytes(kind->block, 21))); }, "ye");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(board.after_startup(result),
                  joined({"Checking Image....\n\r",
                          question_lines(path, "Brandelsyn FlashUtility V#1.200 ", os), "Update ",
                          path, " Adr: 0x", hex(os, 1), "\n\rImage ", path,
                          " changed since its Check: Header differs\n\r\n\r Press 'e'to Exit !"}));
        EXPECT_TRUE(board.flash() == flash);
    }
}

#if defined(__x86_64__)
// Runs the utility under ptrace and calls change() when it first rewinds a
// file to its start, that is between the check's first reading of the image
// and the second one that takes the pieces' fingerprints. Output goes to
// files, so that the traced program never waits on a full pipe.
test::run_result run_changing_at_first_rewind(const std::filesystem::path& board,
                                              const std::vector<std::string>& args,
                                              const std::function<void()>& change) {
    const test::temp_dir out;
    const std::string program = test::program_path("romwarden");
    const pid_t child = fork();
    if (child == 0) {
        const int out_fd = open((out / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open((out / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        // The leak checker stops the process's threads by ptrace at exit,
        // which a traced process cannot.
        test::exec_program(
            program, args,
            {{"ROMWARDEN_BOARD", board.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool entering = true;
    bool changed = false;
    int pass_signal = 0;
    while (true) {
        ptrace(PTRACE_SYSCALL, child, nullptr, pass_signal);
        pass_signal = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (entering && !changed) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            if (regs.orig_rax == SYS_lseek && regs.rsi == 0 && regs.rdx == SEEK_SET) {
                change();
                changed = true;
            }
        }
        entering = !entering;
    }
    EXPECT_TRUE(changed) << "the file was never rewound";
    test::run_result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = test::read_file(out / "out");
    result.err = test::read_file(out / "err");
    return result;
}

// The check reads an image once, for its sum and its pieces' fingerprints;
// the update rewinds the file to compare the header. A file rewritten at
// that rewind, between the check and the update, in its last block: the
// blocks before it are written, the changed one is not erased. The same
// bytes written again there pass.
TEST(UpdateAsChecked, ImageRewrittenBetweenItsCheckAndTheUpdateStopsAtTheChange) {
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::string image_path = board.path("image.img");
        const std::uint32_t os = kind->block * 4;
        const std::size_t data = std::size_t{2} * kind->block;
        const std::string image = dump_file(os, random_bytes(data, 30));
        std::string other = image;
        other[image.size() - 100] = static_cast<char>(other[image.size() - 100] ^ 0x10);
        const std::string flash = board.flash();
        const std::vector<std::string> args{"/UA", "/Q", "/F" + image_path};

        test::write_file(image_path, image);
        const auto stopped = run_changing_at_first_rewind(
            board.dir(), args, [&] { test::write_file(image_path, other); });
        EXPECT_EQ(stopped.exit_code, 3);
        const std::string out = board.after_startup(stopped);
        EXPECT_NE(out.find("Checking Image....\n\rImage File " + image_path + " Ok.\n\r"),
                  std::string::npos)
            << out;
        const std::string stop = "\rE:0x" + hex(os) + ",0x" + hex(kind->block, 4) + ":W:0x" +
                                 hex(os) + ",0x" + hex(kind->block, 4) + " Image " + image_path +
                                 " changed since its Check: Block 0x" + hex(os + kind->block) +
                                 " not written\n\r";
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), stop.size())), stop) << out;
        const std::string after = board.flash();
        EXPECT_EQ(after.substr(os, kind->block), image.substr(512, kind->block));
        EXPECT_EQ(after.substr(os + kind->block), flash.substr(os + kind->block));
        EXPECT_EQ(after.substr(0, os), flash.substr(0, os));

        test::write_file(image_path, image);
        const auto passed = run_changing_at_first_rewind(
            board.dir(), args, [&] { test::write_file(image_path, image); });
        EXPECT_EQ(passed.exit_code, 0) << passed.out;
        EXPECT_EQ(board.flash().substr(os, data), image.substr(512));
    }
}
#endif

// Data changed, cut short or grown after the check: the blocks before the
// first changed one are written, that one is not erased; bytes beyond the
// length checked are never written.
TEST(UpdateAsChecked, OnlyTheBytesTheCheckReadAreWritten) {
    struct change_case {
        const char* what;
        bool with_header;
        std::function<std::string(const std::string&, std::uint32_t)> change;
        std::uint32_t written_blocks; // blocks that hold the checked image afterwards
        bool stops;                   // at the block after them
        bool passes = false;          // with a header: the changed file passes its check
    };
    const change_case cases[] = {
        {"third block changed", false,
         [](const std::string& f, std::uint32_t block) {
             std::string g = f;
             g[2 * block + 7] = static_cast<char>(g[2 * block + 7] ^ 1);
             return g;
         },
         2, true},
        {"two bytes swapped in the first block behind the header", true,
         [](const std::string& f, std::uint32_t) {
             std::string g = f;
             std::swap(g[600], g[601]);
             return g;
         },
         0, true, true},
        {"bit 7 of the bytes at 7 and 15 of the third block flipped", false,
         [](const std::string& f, std::uint32_t block) {
             std::string g = f;
             for (const std::uint32_t i : {2 * block + 7, 2 * block + 15}) {
                 g[i] = static_cast<char>(g[i] ^ 0x80);
             }
             return g;
         },
         2, true},
        {"type 8: a byte of the second block up by 0x80, another down", true,
         [](const std::string& f, std::uint32_t block) {
             // The last bytes of two 64-bit words of the piece, one with
             // bit 7 clear and one with it set: the sum stays.
             std::string g = f;
             const std::size_t piece = image_header_size + block;
             std::size_t up = piece + 7;
             while ((g[up] & 0x80) != 0) {
                 up += 8;
             }
             std::size_t down = piece + 7;
             while ((g[down] & 0x80) == 0) {
                 down += 8;
             }
             g[up] = static_cast<char>(g[up] + 0x80);
             g[down] = static_cast<char>(g[down] - 0x80);
             return g;
         },
         1, true, true},
        {"cut inside the second block", false,
         [](const std::string& f, std::uint32_t block) { return f.substr(0, block + 100); }, 1,
         true},
        {"grown by two blocks", true,
         [](const std::string& f, std::uint32_t block) {
             return joined({f, random_bytes(std::size_t{2} * block, 22)});
         },
         3, false},
    };
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind->name) + ": " + c.what);
            sim_board board(*kind);
            const std::uint32_t block = kind->block;
            const std::uint32_t at = block * 4;
            const std::string data = random_bytes(2 * block + block / 2, 23);
            const std::string image = c.with_header ? dump_file(at, data) : data;
            const std::string file = board.path("image.dat");
            test::write_file(file, image);
            const std::string before = board.flash();
            const std::string changed = c.change(image, block);
            if (c.with_header) {
                EXPECT_EQ(rule_sum(changed) == rule_sum(image), c.passes);
            }
            const auto result = run_pausing_at(
                board.dir(), {"/US" + hex(at, 1), "/F" + file}, "(y/n)",
                [&] { test::write_file(file, changed); }, "ye");
            std::string expected = before;
            const std::uint32_t length = std::min<std::uint32_t>(
                c.written_blocks * block, static_cast<std::uint32_t>(data.size()));
            const std::size_t span = std::size_t{c.written_blocks} * block;
            expected.replace(at, span, std::string(span, '\xFF'));
            expected.replace(at, length, data.substr(0, length));
            std::string blocks;
            for (std::uint32_t i = 0; i < c.written_blocks; ++i) {
                const std::string a = hex(at + i * block);
                blocks += joined(
                    {"\rE:0x", a, ",0x", hex(block, 1), ":W:0x", a, ",0x", hex(block, 1), " "});
            }
            const std::string stop =
                c.stops ? joined({"Image ", file, " changed since its Check: Block 0x",
                                  hex(at + c.written_blocks * block), " not written\n\r"})
                        : joined({"\n\r Wrote ", std::to_string(image.size()), " [0x",
                                  hex(static_cast<std::uint32_t>(image.size())), "] Bytes"});
            EXPECT_EQ(result.exit_code, c.stops ? (c.written_blocks == 0 ? 1 : 3) : 0);
            const std::string header_lines =
                c.with_header ? joined({"Bootheader Type 8\n\rDirectAdr:0x", hex(at), "\n\rRead ",
                                        std::to_string(512 + block), " Bytes..\n\r"})
                              : "";
            EXPECT_EQ(from(result.out, "Update "),
                      joined({"Update ", file, " Adr: 0x", hex(at, 1), "\n\r", header_lines, blocks,
                              stop, "\n\r Press 'e'to Exit !"}));
            EXPECT_TRUE(board.flash() == expected);
        }
    }
}

// A device, a FIFO or a directory is refused before anything is read or
// erased: /dev/zero would otherwise be written to the end of flash.
TEST(UpdateAsChecked, FileThatIsNotARegularFileIsRefused) {
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::string fifo = board.path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string flash = board.flash();
        for (const std::string& path : {std::string("/dev/zero"), fifo, board.path("")}) {
            SCOPED_TRACE(path);
            const auto result =
                test::run_romwarden(board.dir(), {"/UO", "/F" + path, "/Q"}, {}, 20);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(board.after_startup(result),
                      joined({"Checking Image....\n\rImage ", path,
                              " is not a regular File\n\rNo Valid Image found: ", path, "\n\r"}));
            EXPECT_TRUE(board.flash() == flash);
        }
    }
}

// ---------------------------------------------------------------------------
// Erase.

TEST(Erase, ReservedAreaErasesNothingAndTheRegistryItsRange) {
    sim_board board(pair_16mb);
    const std::string flash = board.flash();
    auto result = board.run({"/EX", "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(board.after_startup(result), "Please Wait...Erased !\n\r");
    EXPECT_TRUE(board.flash() == flash);

    result = board.run({"/Y", "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(board.after_startup(result),
              "Erase Registry 0x01f80000...0x00080000. Please Wait...Registry Erased !\n\r");
    std::string expected = flash;
    expected.replace(0x1F80000, 0x80000, std::string(0x80000, '\xFF'));
    EXPECT_TRUE(board.flash() == expected);
}

TEST(Erase, RangePastTheEndOfFlashIsRefused) {
    sim_board board(chip16_16mb);
    const std::string flash = board.flash();
    const auto result = board.run({"/ESFE0000,40000", "/Q"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(board.after_startup(result),
              "Please Wait...Erase 0x00fe0000 Size 0x40000 exceeds Flash Size 0x01000000\n\r");
    EXPECT_TRUE(board.flash() == flash);
}

// Every block that holds a byte of the range is erased whole and read back
// whole; a block that keeps its data fails the erase, wherever the range's
// own bytes lie in it.
TEST(Erase, EveryBlockHoldingAByteOfTheRangeIsErasedWholeAndReadBack) {
    const board_kind chip16_boot{"chip16_boot", "bus_width = 16\ndevice_code = 0x8821\n", 0x1000000,
                                 0x20000};
    struct range_case {
        const char* what;
        const board_kind* kind;
        std::string faults; // [faults] lines
        std::string option; // the /E word
        std::uint32_t from; // the blocks that must read erased afterwards
        std::uint32_t to;   // (0, 0: the run fails and changes nothing else)
        std::string report; // after "Please Wait..."
    };
    const range_case cases[] = {
        {"16 bytes of a block that refuses", &chip16_16mb, "erase_fails = [0]", "/ES0,10", 0, 0,
         "Erase failed at 0x00000000 (erase error)\n\r"},
        {"one byte, the high chip never ready", &pair_16mb, "never_ready = \"high\"", "/ES0,1", 0,
         0, "Erase failed at 0x00000000 (high chip: no ready status)\n\r"},
        {"last byte the first of a block, 16-bit", &chip16_16mb, "", "/ES0,20001", 0, 0x40000,
         "Erased !\n\r"},
        {"last byte the first of a block, pair", &pair_16mb, "", "/ES40000,40001", 0x40000, 0xC0000,
         "Erased !\n\r"},
        {"one byte erases its block alone", &chip16_16mb, "", "/ES3FFFF,1", 0x20000, 0x40000,
         "Erased !\n\r"},
        {"ends on a block boundary", &pair_16mb, "", "/ES40010,3FFF0", 0x40000, 0x80000,
         "Erased !\n\r"},
        {"one byte of a boot block", &chip16_boot, "", "/ES8000,1", 0x8000, 0x10000,
         "Erased !\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_board board(*c.kind, c.faults.empty() ? "" : "[faults]\n" + c.faults + "\n");
        // The range's own bytes read erased already.
        board.put(0, std::string(0x10, '\xFF'));
        const std::string before = board.flash();
        const auto result = board.run({c.option, "/Q"});
        const bool fails = c.to == 0;
        EXPECT_EQ(result.exit_code, fails ? 3 : 0);
        EXPECT_EQ(board.after_startup(result), "Please Wait..." + c.report);
        const std::string after = board.flash();
        if (fails) {
            // Only the failing block may have changed.
            const std::uint32_t next = c.kind->block;
            EXPECT_TRUE(after.substr(next) == before.substr(next));
            continue;
        }
        std::string expected = before;
        expected.replace(c.from, c.to - c.from, std::string(c.to - c.from, '\xFF'));
        EXPECT_TRUE(after == expected);
    }
}

// A range after S that cannot be read must not aim the update or the erase
// at address 0, the boot loader: nothing is done, the word is named.
TEST(Erase, UnreadableRangeAfterSDoesNothingAndNamesTheWord) {
    struct typo_case {
        std::vector<std::string> words;
        std::string report;
    };
    const typo_case cases[] = {
        {{"/US", "80000"}, "Cannot read Address in /US\n\r"},
        {{"/ES,80000"}, "Cannot read Address in /ES,80000\n\r"},
        {{"/ESF80000.80000"}, "Cannot read Size in /ESF80000.80000\n\r"},
        {{"/ES80000"}, "Cannot read Size in /ES80000\n\r"},
    };
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        sim_board board(*kind);
        const std::string file = board.path("image.dat");
        test::write_file(file, random_bytes(0x1000, 12));
        const std::string flash = board.flash();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind->name) + " " + c.words[0]);
            std::vector<std::string> args = c.words;
            args.insert(args.end(), {"/F" + file, "/Q"});
            const auto result = board.run(args);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(board.after_startup(result), c.report);
            EXPECT_TRUE(board.flash() == flash);
        }
        // Without /Q the run still ends at the exit prompt, nothing asked.
        const auto asked = board.run({"/ES,80000"}, "yyye");
        EXPECT_EQ(asked.exit_code, 1);
        EXPECT_EQ(board.after_startup(asked),
                  "Cannot read Address in /ES,80000\n\r\n\r Press 'e'to Exit !");
        EXPECT_TRUE(board.flash() == flash);
    }
}

// Chips smaller than the layout, or of a size the driver does not know: no
// address at or above what they hold is erased, programmed or dumped (the
// windows above them alias the boot loader), and the start-up says so once.
TEST(Erase, NothingPastTheChipsTheBoardHas) {
    struct small_case {
        board_kind kind;
        std::string line; // of the start-up
        std::uint32_t usable;
        std::uint32_t reg_base;
    };
    const small_case boards[] = {
        {{"chip16_8mb", "bus_width = 16\ndevice_code = 0x8820\n", 0x800000, 0x20000},
         " Found 8MByte Flash, the 16MByte Layout is used up to it....\n\r",
         0x800000,
         0xF80000},
        {{"pair_8mb_chips", "bus_width = 32\ndevice_code = 0x0017\n", 0x1000000, 0x40000},
         " Found 16MByte Flash, the 32MByte Layout is used up to it....\n\r",
         0x1000000,
         0x1F80000},
        {{"pair_unknown", "bus_width = 32\ndevice_code = 0x0015\n", 0x1000000, 0x40000},
         " Found Flash of unknown Size, no Flash access....\n\r",
         0,
         0x1F80000},
    };
    for (const auto& b : boards) {
        SCOPED_TRACE(b.kind.name);
        sim_board board(b.kind);
        const std::string before = board.flash();
        const std::string& startup = board.startup();
        EXPECT_NE(startup.find(b.line), std::string::npos) << startup;
        EXPECT_EQ(startup.find(b.line), startup.rfind(b.line)) << "said once";

        const std::string limit = " exceeds Flash Size 0x" + hex(b.usable) + "\n\r";
        auto result = board.run({"/ER", "/Q"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(board.after_startup(result),
                  joined({"Please Wait...Erase 0x", hex(b.reg_base), " Size 0x80000", limit}));
        result = board.run({"/Y", "/Q"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(board.after_startup(result), joined({"Erase Registry 0x", hex(b.reg_base),
                                                       "...0x00080000. Please Wait...Erase 0x",
                                                       hex(b.reg_base), " Size 0x80000", limit}));
        const std::string file = board.path("image.dat");
        test::write_file(file, random_bytes(std::size_t{2} * b.kind.block, 25));
        const std::string last = hex(b.kind.flash_size - b.kind.block, 1);
        result = board.run({"/US" + last, "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.out.find(joined({"Update 0x", hex(b.kind.flash_size - b.kind.block),
                                          " Size 0x", hex(2 * b.kind.block, 1), limit})),
                  std::string::npos)
            << result.out;
        result = board.run({"/DA", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.out.find("Dump 0x00000000 Size 0x" + hex(b.kind.flash_size * 2, 1)),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(board.flash() == before);
        if (b.usable == 0) {
            continue;
        }
        // The chips' last block is theirs to erase.
        result = board.run({"/ES" + last + "," + hex(b.kind.block, 1), "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(board.after_startup(result), "Please Wait...Erased !\n\r");
        std::string expected = before;
        expected.replace(b.kind.flash_size - b.kind.block, b.kind.block,
                         std::string(b.kind.block, '\xFF'));
        EXPECT_TRUE(board.flash() == expected);
    }
}

// The smallest chips (64 KB, of a code the driver does not know) repeat
// hundreds of times through the windows: the board still starts, and the
// utility refuses every flash access as for any chip of unknown size.
TEST(Erase, SmallestUnknownChipsStartAndAreLeftAlone) {
    const board_kind boards[] = {
        {"chip16_64kb",
         "bus_width = 16\ndevice_code = 0x1234\nchip_size = 0x10000\nblock_size = 0x1000\n",
         0x10000, 0x1000},
        {"pair_64kb",
         "bus_width = 32\ndevice_code = 0x1234\nchip_size = 0x10000\nblock_size = 0x1000\n",
         0x20000, 0x2000},
    };
    for (const auto& kind : boards) {
        SCOPED_TRACE(kind.name);
        sim_board board(kind);
        const std::string before = board.flash();
        EXPECT_NE(board.startup().find(" Found Flash of unknown Size, no Flash access....\n\r"),
                  std::string::npos)
            << board.startup();
        const auto result = board.run({"/ES0,1000", "/Q"});
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(board.after_startup(result),
                  "Please Wait...Erase 0x00000000 Size 0x1000 exceeds Flash Size 0x00000000\n\r");
        EXPECT_TRUE(board.flash() == before);
    }
}

// ---------------------------------------------------------------------------
// A failing board: the update stops at the first block that does not erase,
// program or read back, and nothing outside what was to be written changes.

struct fault_case {
    const char* what;
    const board_kind* kind;
    std::string faults;    // [faults] lines of board.toml
    std::uint32_t failing; // the block the update stops at
    std::string report;    // the output from that block's "\rE:" on
};

void run_fault_case(const fault_case& c) {
    SCOPED_TRACE(c.what);
    sim_board board(*c.kind, "[faults]\n" + c.faults + "\n");
    const std::uint32_t start = c.kind->block * 4;
    const std::string data = random_bytes(std::size_t{c.kind->block} * 3, 8);
    const std::string file = board.path("image.dat");
    test::write_file(file, data);
    const std::string before = board.flash();

    const auto result = board.run({"/US" + hex(start, 1), "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(from(result.out, "\rE:0x" + hex(c.failing)), c.report);
    EXPECT_EQ(result.out.find("Wrote"), std::string::npos);
    const std::string after = board.flash();
    EXPECT_TRUE(after.substr(0, start) == before.substr(0, start)) << "below the image";
    EXPECT_TRUE(after.substr(start, c.failing - start) == data.substr(0, c.failing - start))
        << "the blocks before the failing one are written";
    const std::uint32_t next = c.failing + c.kind->block;
    EXPECT_TRUE(after.substr(next) == before.substr(next)) << "nothing after the failing block";
}

TEST(Faults, UpdateStopsAtTheFirstFailingBlock) {
    const fault_case cases[] = {
        {"erase fails", &pair_16mb, "erase_fails = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:Erase failed at 0x00140000 (erase error)\n\r"},
        {"program fails", &pair_16mb, "program_fails = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:W:0x00140000,0x40000 Write failed at 0x00140000 (program "
         "error)\n\r"},
        {"program fails, 16-bit chip", &chip16_16mb, "program_fails = [0xA0000]", 0xA0000,
         "\rE:0x000a0000,0x20000:W:0x000a0000,0x20000 Write failed at 0x000a0000 (program "
         "error)\n\r"},
        {"high chip never ready", &pair_16mb, "never_ready = \"high\"", 0x100000,
         "\rE:0x00100000,0x40000:Erase failed at 0x00100000 (high chip: no ready status)\n\r"},
        {"chip never ready, 16-bit chip", &chip16_32mb, "never_ready = \"low\"", 0x80000,
         "\rE:0x00080000,0x20000:Erase failed at 0x00080000 (no ready status)\n\r"},
        // Each chip of the pair named by its own cause.
        {"low chip never ready, high chip refuses", &pair_16mb,
         "never_ready = \"low\"\nerase_fails = [0x100000]", 0x100000,
         "\rE:0x00100000,0x40000:Erase failed at 0x00100000 (low chip: no ready status, high "
         "chip: erase error)\n\r"},
        // The phrases of the status's other error bits.
        {"VPP low", &pair_16mb, "vpp_low = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:Erase failed at 0x00140000 (VPP low)\n\r"},
        {"VPP low, 16-bit chip", &chip16_16mb, "vpp_low = [0xA0000]", 0xA0000,
         "\rE:0x000a0000,0x20000:Erase failed at 0x000a0000 (VPP low)\n\r"},
        {"block locked down", &pair_16mb, "locked_down = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:Erase failed at 0x00140000 (block locked)\n\r"},
        {"block locked down, 16-bit chip", &chip16_16mb, "locked_down = [0xA0000]", 0xA0000,
         "\rE:0x000a0000,0x20000:Erase failed at 0x000a0000 (block locked)\n\r"},
        {"command sequence error", &pair_16mb, "sequence_errors = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:Erase failed at 0x00140000 (command sequence error)\n\r"},
        {"command sequence error, 16-bit chip", &chip16_16mb, "sequence_errors = [0xA0000]",
         0xA0000, "\rE:0x000a0000,0x20000:Erase failed at 0x000a0000 (command sequence error)\n\r"},
    };
    for (const auto& c : cases) {
        run_fault_case(c);
    }
}

// A worn cell keeps a bit at 1 while the chips report the program done: only
// the read-back finds it, and names the block, the byte and both values.
// Data that has the bit at 1 anyway writes as on a sound board.
TEST(Faults, WornCellFailsTheVerifyWithItsAddressAndBytes) {
    struct worn_case {
        const char* what;
        const board_kind* kind;
        std::uint32_t stuck; // flash address of the worn byte
        char data;           // what the image holds there
        std::string report;  // from the failing block's "\rE:" on; empty: the update succeeds
    };
    const worn_case cases[] = {
        {"pair, high chip", &pair_16mb, 0x140006, '\x5A',
         "\rE:0x00140000,0x40000:W:0x00140000,0x40000 Verify failed at 0x00140000 (0x00140006: "
         "expected 0x5a, found 0x5b)\n\r"},
        {"pair, low chip, odd byte", &pair_16mb, 0x17FFF9, '\x00',
         "\rE:0x00140000,0x40000:W:0x00140000,0x40000 Verify failed at 0x00140000 (0x0017fff9: "
         "expected 0x00, found 0x01)\n\r"},
        {"16-bit chip", &chip16_16mb, 0xA0003, '\xFE',
         "\rE:0x000a0000,0x20000:W:0x000a0000,0x20000 Verify failed at 0x000a0000 (0x000a0003: "
         "expected 0xfe, found 0xff)\n\r"},
        {"the image has the bit at 1", &pair_16mb, 0x140006, '\x5B', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_board board(*c.kind, "[faults]\nstuck_bits = [0x" + hex(c.stuck, 1) + "]\n");
        const std::uint32_t start = c.kind->block * 4;
        std::string data = random_bytes(std::size_t{c.kind->block} * 3, 8);
        data[c.stuck - start] = c.data;
        const std::string file = board.path("image.dat");
        test::write_file(file, data);
        const auto result = board.run({"/US" + hex(start, 1), "/F" + file, "/Q"});
        if (c.report.empty()) {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_NE(result.out.find(" Wrote 786432 [0x000c0000] Bytes"), std::string::npos);
            EXPECT_TRUE(board.flash().substr(start, data.size()) == data);
            continue;
        }
        EXPECT_EQ(result.exit_code, 3);
        const std::uint32_t block = c.stuck - c.stuck % c.kind->block;
        EXPECT_EQ(from(result.out, "\rE:0x" + hex(block)), c.report);
        EXPECT_EQ(result.out.find("Wrote"), std::string::npos);
    }
}

// The cause comes from the status register, read after the failure: a part
// without a write buffer ignores the driver's buffer request and leaves every
// read of it the array's data, whose erased 0xFFFF once read as "VPP low".
// Its status shows no error, so the failure names no cause.
TEST(Faults, CauseIsTheStatusRegisterNotTheDataAFailingPollRead) {
    const board_kind no_buffer16{"no_buffer16",
                                 "bus_width = 16\ndevice_code = 0x0018\nbuffer_code = 0\n"
                                 "lock_model = \"none\"\n",
                                 0x1000000, 0x20000};
    const board_kind no_buffer32{"no_buffer32",
                                 "bus_width = 32\ndevice_code = 0x0018\nbuffer_code = 0\n"
                                 "lock_model = \"none\"\n",
                                 0x2000000, 0x40000};
    for (const board_kind* kind : {&no_buffer16, &no_buffer32}) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        // Zero units: no byte of the data is a command the chips decode.
        const std::string file = board.path("image.dat");
        test::write_file(file, std::string(kind->block, '\0'));
        const auto result = board.run({"/US" + hex(kind->block, 1), "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(from(result.out, "\rE:"), "\rE:0x" + hex(kind->block) + ",0x" +
                                                hex(kind->block, 4) + ":W:0x" + hex(kind->block) +
                                                ",0x" + hex(kind->block, 4) +
                                                " Write failed at 0x" + hex(kind->block) + "\n\r");
    }
}

// The driver clears a lock that only the high chip of a pair holds; the
// read-back then confirms that the block took the data.
TEST(Faults, BlockLockedOnTheHighChipIsUnlockedAndVerified) {
    sim_board board(pair_16mb);
    const auto lock =
        test::run_program(test::program_path("romwarden-board"),
                          {"lock", board.dir().string(), "0x140000", "--chip", "high"});
    ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
    const std::string data = random_bytes(0xC0000, 8);
    const std::string file = board.path("image.dat");
    test::write_file(file, data);
    std::string expected = board.flash();
    expected.replace(0x100000, data.size(), data);
    const auto result = board.run({"/US100000", "/F" + file, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(" Wrote 786432 [0x000c0000] Bytes"), std::string::npos);
    EXPECT_TRUE(board.flash() == expected);
}

TEST(Faults, EraseThatLeavesABlockUnerasedIsNotReportedDone) {
    sim_board board(pair_16mb, "[faults]\nerase_fails = [0x1FC0000]\n");
    const std::string before = board.flash();
    auto result = board.run({"/Y", "/Q"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(board.after_startup(result), "Erase Registry 0x01f80000...0x00080000. Please "
                                           "Wait...Erase failed at 0x01fc0000 (erase error)\n\r");
    std::string expected = before;
    expected.replace(0x1F80000, 0x40000, std::string(0x40000, '\xFF'));
    EXPECT_TRUE(board.flash() == expected);

    result = board.run({"/ES1FC0000,40000", "/Q"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(board.after_startup(result),
              "Please Wait...Erase failed at 0x01fc0000 (erase error)\n\r");
    EXPECT_TRUE(board.flash() == expected);
}

// A block whose erase the chips report as failed is not erased, even when it
// happened to read 0xFF already: the erase, the registry erase and the
// update's erase all say so (the update before it programs the block).
TEST(Faults, EraseTheChipsRefuseFailsAlsoOnABlockThatReadsErased) {
    struct refused_case {
        const char* what;
        const board_kind* kind;
        std::string faults;
        std::vector<std::string> words;
        std::string report; // after the start-up
    };
    const refused_case cases[] = {
        {"erase of a range",
         &chip16_16mb,
         "erase_fails = [0x20000]",
         {"/ES20000,10"},
         "Please Wait...Erase failed at 0x00020000 (erase error)\n\r"},
        {"erase over several blocks",
         &pair_16mb,
         "erase_fails = [0x80000]",
         {"/ES40000,80000"},
         "Please Wait...Erase failed at 0x00080000 (erase error)\n\r"},
        {"high chip never ready",
         &pair_16mb,
         "never_ready = \"high\"",
         {"/ES40000,1"},
         "Please Wait...Erase failed at 0x00040000 (high chip: no ready status)\n\r"},
        {"registry erase",
         &pair_16mb,
         "erase_fails = [0x1FC0000]",
         {"/Y"},
         "Erase Registry 0x01f80000...0x00080000. Please Wait...Erase failed at 0x01fc0000 "
         "(erase error)\n\r"},
        {"update",
         &chip16_16mb,
         "erase_fails = [0x20000]",
         {"/US20000"},
         "\rE:0x00020000,0x20000:Erase failed at 0x00020000 (erase error)\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_board board(*c.kind, "[faults]\n" + c.faults + "\n");
        const std::uint32_t blank = c.kind->flash_size - 0x80000;
        board.set_flash(std::string(c.kind->flash_size, '\xFF'));
        board.put(0, random_bytes(blank, 3));
        const std::string file = board.path("image.dat");
        test::write_file(file, random_bytes(c.kind->block, 4));
        // The failing block reads erased before the run.
        board.put(0x20000, std::string(0x80000, '\xFF'));
        const std::string before = board.flash();
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"/F" + file, "/Q", "/V3"});
        const auto result = board.run(words);
        EXPECT_EQ(result.exit_code, 3);
        const std::string out = board.after_startup(result);
        const std::size_t report = out.find(c.report);
        EXPECT_NE(report, std::string::npos) << out;
        EXPECT_EQ(out.find("Erased !"), std::string::npos) << out;
        EXPECT_EQ(out.find("Wrote"), std::string::npos) << out;
        EXPECT_TRUE(board.flash() == before) << "the blocks read erased and keep doing so";
    }
}

// The whole flash of the largest board, read in place through the windows:
// byte for byte what flash.bin holds, raw and behind a header.
TEST(Dump, WholeFlashOfA64MBPairIsFlashBinByteForByte) {
    sim_board board(pair_32mb);
    const std::string flash = board.flash();
    ASSERT_EQ(flash.size(), 0x4000000u);

    const std::string raw = board.path("raw.bin");
    ASSERT_EQ(board.run({"/dA", "/F" + raw, "/Q"}).exit_code, 0);
    EXPECT_TRUE(test::read_file(raw) == flash);

    const std::string with_header = board.path("whole.dat");
    const auto dump = board.run({"/DA", "/F" + with_header, "/Q"});
    ASSERT_EQ(dump.exit_code, 0);
    const std::string file = test::read_file(with_header);
    ASSERT_EQ(file.size(), 512 + flash.size());
    EXPECT_TRUE(file.compare(512, std::string::npos, flash) == 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (i < 320 || i >= 324) {
            sum += static_cast<unsigned char>(file[i]);
        }
    }
    EXPECT_EQ(read_le32(reinterpret_cast<const std::uint8_t*>(file.data()) + 320), sum);
    EXPECT_TRUE(board.flash() == flash);
}

// ---------------------------------------------------------------------------
// The board's clock: timing.txt gives the time the run took on it, the
// chips' operations as [timing] of board.toml times them and the polls that
// waited for them.

// The seconds of timing.txt's last line, "simulated <seconds> s"; -1 without it.
double simulated_seconds(const sim_board& board) {
    static const std::regex line(R"(\nsimulated (\d+\.\d{3}) s\n$)");
    const std::string text = test::read_file(board.dir() / "timing.txt");
    std::smatch match;
    return std::regex_search(text, match, line) ? std::stod(match[1]) : -1;
}

// timing.txt's first line, "total <seconds> s": the datasheet estimate.
double estimated_seconds(const sim_board& board) {
    static const std::regex line(R"(^total (\d+\.\d{3}) s\n)");
    const std::string text = test::read_file(board.dir() / "timing.txt");
    std::smatch match;
    return std::regex_search(text, match, line) ? std::stod(match[1]) : -1;
}

// Every part with datasheet times, on both bus widths, takes a whole-flash
// update at the default clock: no poll gives up before the part is done,
// and the board's clock shows the datasheet's time, polls included.
class WholeFlashAtTypicalTimes : public ::testing::TestWithParam<board_kind> {};

TEST_P(WholeFlashAtTypicalTimes, SucceedsInTheDatasheetTime) {
    const board_kind& kind = GetParam();
    sim_board board(kind);
    const std::string image = random_bytes(kind.flash_size, 31);
    const std::string file = board.path("whole.bin");
    test::write_file(file, image);
    // The chips' own time passes in spin_delay's countdown, which spins on the
    // host too: a 32 MB P30 pair takes about 14 s, several times that under
    // the sanitizers.
    const auto result = test::run_romwarden(board.dir(), {"/US0", "/F" + file, "/Q"}, {}, 500);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(board.flash() == image);
    const double estimate = estimated_seconds(board);
    const double simulated = simulated_seconds(board);
    ASSERT_GT(estimate, 10.0);
    EXPECT_NEAR(simulated / estimate, 1.0, 0.05) << simulated << " s against " << estimate;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WholeFlashAtTypicalTimes,
    ::testing::Values(
        board_kind{"j3_chip16", "bus_width = 16\ndevice_code = 0x0016\n", 0x400000, 0x20000},
        board_kind{"j3_pair", "bus_width = 32\ndevice_code = 0x0016\n", 0x800000, 0x40000},
        board_kind{"p30_chip16", "bus_width = 16\ndevice_code = 0x8820\n", 0x800000, 0x20000},
        board_kind{"p30_pair", "bus_width = 32\ndevice_code = 0x881B\n", 0x2000000, 0x40000}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(Timing, TimingTxtGivesTheTimeTheRunTookOnTheBoardsClock) {
    struct row {
        const char* toml;
        double min_s, max_s; // of one block erase
    };
    const row rows[] = {
        {"", 1.0, 1.002},                     // a J3 erase at its typical time, by default
        {"[timing]\nfactor = 0\n", 0, 0.001}, // instant chips: bus accesses only
        {"[timing]\nerase_us = 200000\n", 0.2, 0.202},
        {"[timing]\nerase_us = 5000000\n", 5.0, 5.002}, // a J3 erase at its datasheet maximum
        {"[timing]\nfactor = 1\n", 1.0, 1.002},
        {"[timing]\nfactor = 2\nerase_us = 300000\n", 0.3, 0.302},
        // 100 polls of 1,000 spin_delay units, at 250 ns and at 1 us a unit
        {"[faults]\nbusy_polls = 100\n[timing]\nfactor = 0\n", 0.024, 0.027},
        {"[faults]\nbusy_polls = 100\n[timing]\nfactor = 0\nspin_unit_ns = 1000\n", 0.099, 0.104},
    };
    for (const board_kind* kind : {&chip16_16mb, &pair_16mb}) {
        for (const row& c : rows) {
            SCOPED_TRACE(std::string(kind->name) + "\n" + c.toml);
            sim_board board(*kind, c.toml);
            const std::string range = "/ES40000," + hex(kind->block, 1);
            const auto result = board.run({range, "/Q"});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_NE(result.out.find("Erased !"), std::string::npos) << result.out;
            EXPECT_EQ(board.flash().substr(0x40000, kind->block), std::string(kind->block, '\xFF'));
            const double seconds = simulated_seconds(board);
            EXPECT_GE(seconds, c.min_s);
            EXPECT_LE(seconds, c.max_s);
        }
    }
}

// timing.txt's card line, "card <bytes> bytes read at <speed> KB/s = <seconds> s":
// the bytes the run read from the image file, priced at the storage card's
// speed. The chips' lines and "total" do not count them; "simulated" stays
// last.
TEST(Timing, TheCardLineCountsTheImageFilesReadsAtTheCardsSpeed) {
    const std::string data = random_bytes(3 * 0x40000 + 1000, 17);
    const std::string valid = image_file(8, 0, data, 0x00400000);
    std::string damaged = valid;
    damaged[5000] = static_cast<char>(damaged[5000] ^ 0xFF);
    const std::string raw = data.substr(0, std::size_t{2} * 0x40000);
    const std::string boot_record = image_file(3, 0, data);
    struct row {
        const char* name;
        const std::string* file; // null: a dump
        std::vector<std::string> args;
        const char* toml;
        std::uint64_t readings; // of the whole file
        unsigned kb_s;
        std::uint64_t again = 0; // bytes read once more
    };
    const row rows[] = {
        // The check sums the file and takes its pieces' fingerprints in one
        // reading, and the update reads it block by block, the header
        // (compared with the check's) included.
        {"update", &valid, {"/UA", "/Q"}, "", 2, 4096},
        {"update at 1 MB/s", &valid, {"/UA", "/Q"}, "card_kb_s = 1024\n", 2, 1024},
        // Without a header there is no sum: the fingerprints, then the
        // update, whose header comparison reads the first 512 bytes again.
        {"raw update", &raw, {"/UO", "/Q"}, "", 2, 4096, 512},
        // The plan that /K shows before its question takes the pieces from
        // the check's reading: it reads only the header (512 bytes) once
        // more, and the first block behind a boot record, whose signature
        // it compares.
        {"update /K", &valid, {"/UA", "/Q", "/K"}, "", 2, 4096, 512},
        {"raw update /K", &raw, {"/UO", "/Q", "/K"}, "", 2, 4096, 1024},
        {"type 3 update /K",
         &boot_record,
         {"/UO", "/Q", "/K"},
         "",
         2,
         4096,
         512 + 0x40000 - boot_record_size},
        // A failing check reads the file once, for its sum, and stops.
        {"failing check", &damaged, {"/UA", "/Q"}, "", 1, 4096},
        {"dump", nullptr, {"/DS0,1000", "/Q"}, "", 0, 4096},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        sim_board board(pair_16mb, std::string("[timing]\nfactor = 0\n") + c.toml);
        const std::string file = board.path("image.dat");
        if (c.file != nullptr) {
            test::write_file(file, *c.file);
        }
        std::vector<std::string> args = c.args;
        args.push_back("/F" + file);
        (void)board.run(args);
        const std::uint64_t bytes = c.file == nullptr ? 0 : c.readings * c.file->size() + c.again;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f",
                      static_cast<double>(bytes) / 1024.0 / c.kb_s);
        const std::string line = "\ncard " + std::to_string(bytes) + " bytes read at " +
                                 std::to_string(c.kb_s) + " KB/s = " + seconds + " s\nsimulated ";
        const std::string text = test::read_file(board.dir() / "timing.txt");
        EXPECT_NE(text.find(line), std::string::npos) << text << "\nmissing:" << line;
        EXPECT_GE(simulated_seconds(board), 0) << text;
    }
}

// A card speed the board cannot have is refused like every other key.
TEST(Timing, ACardSpeedOfNothingIsRefused) {
    sim_board board(pair_16mb, "[timing]\ncard_kb_s = 0\n");
    const auto result = board.run({"/Q"});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("card_kb_s"), std::string::npos) << result.err;
}

// ---------------------------------------------------------------------------
// Keep (/K): only the blocks that differ are erased and programmed. What
// reached the chips is read from timing.txt, which counts every erase,
// buffer program, unit program and clear-lock the chips carried out.

struct chip_counts {
    unsigned long erases = 0, buffers = 0, words = 0, clear_locks = 0;
    bool operator==(const chip_counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const chip_counts& c) {
    return out << "{" << c.erases << " erases, " << c.buffers << " buffers, " << c.words
               << " words, " << c.clear_locks << " clear-locks}";
}

// The counts of every chip of the board's last run.
std::vector<chip_counts> counts_of(const sim_board& board) {
    static const std::regex line(
        R"((\d+) block erases, (\d+) buffer programs, (\d+) word programs, (\d+) clear-locks)");
    const std::string text = test::read_file(board.dir() / "timing.txt");
    std::vector<chip_counts> chips;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        chips.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3]),
                         std::stoul((*it)[4])});
    }
    return chips;
}

std::size_t chips_of(const board_kind& kind) {
    return kind.block == 0x40000 ? 2 : 1;
}

// Both boards' chips take 16 units of 16 bits per write buffer.
constexpr std::uint32_t chip_buffer_bytes = 32;

// The same counts on every chip of the board.
std::vector<chip_counts> on_every_chip(const board_kind& kind, const chip_counts& each) {
    return std::vector<chip_counts>(chips_of(kind), each);
}

unsigned long buffers_per_block(const board_kind& kind) {
    return kind.block / chips_of(kind) / chip_buffer_bytes;
}

std::string kept_line(std::uint32_t at, std::uint32_t block) {
    return "\rK:0x" + hex(at) + ",0x" + hex(block, 4) + " ";
}
std::string erase_write_line(std::uint32_t at, std::uint32_t block) {
    return "\rE:0x" + hex(at) + ",0x" + hex(block, 4) + ":W:0x" + hex(at) + ",0x" + hex(block, 4) +
           " ";
}

const board_kind* const keep_kinds[] = {&chip16_16mb, &pair_16mb};

TEST(Keep, ImageEqualToTheFlashIsKeptWholeAndNothingReachesTheChips) {
    for (const board_kind* kind : keep_kinds) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::uint32_t start = 4 * kind->block;
        // A short last block: the flash behind the image must read erased.
        const std::uint32_t length = 3 * kind->block + 0x1001;
        std::string flash = board.flash();
        flash.replace(start + length, kind->block - 0x1001, kind->block - 0x1001, '\xFF');
        board.set_flash(flash);
        const std::string file = board.path("same.dat");
        test::write_file(file, flash.substr(start, length));

        const auto result = board.run({"/US" + hex(start, 1), "/K", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        std::string lines;
        for (std::uint32_t b = 0; b < 4; ++b) {
            lines += kept_line(start + b * kind->block, kind->block);
        }
        EXPECT_EQ(from(result.out, "Update "),
                  joined({"Update ", file, " Adr: 0x", hex(start, 1), "\n\r", lines,
                          "\n\rKept 4 of 4 Blocks\n\r Wrote ", std::to_string(length), " [0x",
                          hex(length), "] Bytes"}));
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {}));
        EXPECT_TRUE(board.flash() == flash);

        // The block lines are transfer detail, the tally progress.
        const auto progress = board.run({"/US" + hex(start, 1), "/K", "/F" + file, "/Q", "/V2"});
        EXPECT_EQ(from(progress.out, "Update "),
                  joined({"Update ", file, " Adr: 0x", hex(start, 1),
                          "\n\r\n\rKept 4 of 4 Blocks\n\r Wrote ", std::to_string(length), " [0x",
                          hex(length), "] Bytes"}));
        EXPECT_EQ(
            board.run({"/US" + hex(start, 1), "/K", "/F" + file, "/Q", "/V1"}).out.find("Kept"),
            std::string::npos);

        // Data behind a short end is no match: that block is written again.
        flash[start + length + 7] = '\x5A';
        board.set_flash(flash);
        const auto rewritten = board.run({"/US" + hex(start, 1), "/K", "/F" + file, "/Q"});
        EXPECT_EQ(rewritten.exit_code, 0);
        EXPECT_NE(rewritten.out.find(erase_write_line(start + 3 * kind->block, kind->block) +
                                     "\n\rKept 3 of 4 Blocks\n\r Wrote"),
                  std::string::npos);
        flash[start + length + 7] = '\xFF';
        EXPECT_TRUE(board.flash() == flash);
    }
}

// Of four blocks, one differs in a single byte (erased and programmed whole,
// then read back) and one holds new data with a run of 0xFF (no buffer
// program for the run); the two others are kept.
TEST(Keep, OnlyTheBlocksThatDifferAreErasedAndProgrammed) {
    for (const board_kind* kind : keep_kinds) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::uint32_t start = 8 * kind->block;
        const std::string before = board.flash();
        std::string image = before.substr(start, std::size_t{4} * kind->block);
        image[kind->block + 0x1234] ^= 0x01;
        const std::uint32_t changed = 3 * kind->block;
        image.replace(changed, kind->block, random_bytes(kind->block, 11));
        const std::uint32_t ff_at = 0x2000;
        const std::uint32_t ff_length = 0x3000;
        image.replace(changed + ff_at, ff_length, ff_length, '\xFF');
        const std::string file = board.path("new.dat");
        test::write_file(file, image);

        const auto result = board.run({"/US" + hex(start, 1), "/F" + file, "/K", "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(between(result.out, "\rK:", "\n\r Wrote"),
                  kept_line(start, kind->block) +
                      erase_write_line(start + kind->block, kind->block) +
                      kept_line(start + 2 * kind->block, kind->block) +
                      erase_write_line(start + changed, kind->block) + "\n\rKept 2 of 4 Blocks");
        const unsigned long per_block = buffers_per_block(*kind);
        const unsigned long ff_buffers = ff_length / chips_of(*kind) / chip_buffer_bytes;
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {2, 2 * per_block - ff_buffers, 0, 0}));
        std::string expected = before;
        expected.replace(start, image.size(), image);
        EXPECT_TRUE(board.flash() == expected);

        // Without /K every block is erased and every buffer sent, 0xFF or not.
        board.set_flash(before);
        ASSERT_EQ(board.run({"/US" + hex(start, 1), "/F" + file, "/Q"}).exit_code, 0);
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {4, 4 * per_block, 0, 0}));
        EXPECT_TRUE(board.flash() == expected);
    }
}

// A kept block is not even unlocked: its lock bit survives the update.
TEST(Keep, LockedBlockThatNeedsNoChangeStaysLocked) {
    for (const board_kind* kind : keep_kinds) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        const std::uint32_t start = 4 * kind->block;
        const std::uint32_t locked = start + kind->block;
        const auto lock = test::run_program(test::program_path("romwarden-board"),
                                            {"lock", board.dir().string(), "0x" + hex(locked)});
        ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
        std::string image = board.flash().substr(start, std::size_t{2} * kind->block);
        image[5] ^= 0x10; // the first block differs, the locked one does not
        const std::string file = board.path("image.dat");
        test::write_file(file, image);

        const auto result = board.run({"/US" + hex(start, 1), "/F" + file, "/K", "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find(erase_write_line(start, kind->block) +
                                  kept_line(locked, kind->block) +
                                  "\n\rKept 1 of 2 Blocks\n\r Wrote"),
                  std::string::npos);
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {1, buffers_per_block(*kind), 0, 0}));
        const auto show = test::run_program(test::program_path("romwarden-board"),
                                            {"show", board.dir().string()});
        EXPECT_NE(show.out.find("1 of "), std::string::npos) << show.out;
        char range[32];
        std::snprintf(range, sizeof range, "0x%08X-", locked);
        EXPECT_NE(show.out.find(range), std::string::npos) << show.out;
    }
}

// A block that fails under /K fails as without it.
TEST(Keep, FailingBlockStopsTheUpdateAsWithoutIt) {
    const fault_case cases[] = {
        {"erase fails", &pair_16mb, "erase_fails = [0x140000]", 0x140000,
         "\rE:0x00140000,0x40000:Erase failed at 0x00140000 (erase error)\n\r"},
        {"program fails, 16-bit chip", &chip16_16mb, "program_fails = [0xA0000]", 0xA0000,
         "\rE:0x000a0000,0x20000:W:0x000a0000,0x20000 Write failed at 0x000a0000 (program "
         "error)\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_board board(*c.kind, "[faults]\n" + c.faults + "\n");
        const std::uint32_t start = c.kind->block * 4;
        // The first block is kept, the others differ.
        std::string data = random_bytes(std::size_t{c.kind->block} * 3, 8);
        data.replace(0, c.kind->block, board.flash().substr(start, c.kind->block));
        const std::string file = board.path("image.dat");
        test::write_file(file, data);
        const std::string before = board.flash();

        const auto result = board.run({"/US" + hex(start, 1), "/K", "/F" + file, "/Q"});
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(from(result.out, "\rK:"),
                  kept_line(start, c.kind->block) +
                      (c.failing > start + c.kind->block
                           ? erase_write_line(start + c.kind->block, c.kind->block)
                           : "") +
                      c.report);
        EXPECT_EQ(result.out.find("Kept "), std::string::npos);
        EXPECT_EQ(result.out.find("Wrote"), std::string::npos);
        const std::uint32_t next = c.failing + c.kind->block;
        std::string expected = before;
        expected.replace(start, c.failing - start, data.substr(0, c.failing - start));
        const std::string after = board.flash();
        EXPECT_TRUE(after.substr(0, c.failing) == expected.substr(0, c.failing));
        EXPECT_TRUE(after.substr(next) == before.substr(next));
    }
}

// The erase and the registry erase leave alone the blocks that read erased.
TEST(Keep, EraseSkipsBlocksThatReadErased) {
    for (const board_kind* kind : keep_kinds) {
        SCOPED_TRACE(kind->name);
        sim_board board(*kind);
        (void)board.startup(); // its run leaves a timing.txt of its own
        const std::uint32_t start = 8 * kind->block;
        std::string flash = board.flash();
        flash.replace(start + kind->block, kind->block, kind->block, '\xFF');
        flash.replace(start + 3 * kind->block, kind->block, kind->block, '\xFF');
        // One byte of data at the very end of a block is data all the same.
        flash.replace(start + 2 * kind->block, kind->block, kind->block, '\xFF');
        flash[start + 3 * kind->block - 1] = '\0';
        board.set_flash(flash);

        // From the middle of the first block into the last one: four blocks.
        const std::string range = "/ES" + hex(start + 0x100, 1) + "," + hex(3 * kind->block, 1);
        auto result = board.run({range, "/K", "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        // The plan's summary comes first, where the question would be.
        EXPECT_EQ(board.after_startup(result),
                  "\n\rPlan: erase 2, keep 2 of 4 Blocks (2 differ from the Flash), program 0 "
                  "Bytes, about 2.0 s on the Chips (at most 11.4 s)\n\rPlease Wait...Kept 2 of 4 "
                  "Blocks\n\rErased !\n\r");
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {2, 0, 0, 0}));
        flash.replace(start, std::size_t{4} * kind->block, std::size_t{4} * kind->block, '\xFF');
        EXPECT_TRUE(board.flash() == flash);

        // The registry: its first block erased already, the rest not.
        const std::uint32_t reg = kind->flash_size - 0x80000;
        flash.replace(reg, kind->block, kind->block, '\xFF');
        board.set_flash(flash);
        result = board.run({"/Y", "/K", "/Q"});
        EXPECT_EQ(result.exit_code, 0);
        const unsigned blocks = 0x80000 / kind->block;
        EXPECT_EQ(board.after_startup(result),
                  "Erase Registry 0x" + hex(reg) + "...0x00080000. Please Wait...Kept 1 of " +
                      std::to_string(blocks) + " Blocks\n\rRegistry Erased !\n\r");
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {blocks - 1, 0, 0, 0}));
        flash.replace(reg, 0x80000, 0x80000, '\xFF');
        EXPECT_TRUE(board.flash() == flash);

        // All of it erased already: nothing reaches the chips.
        result = board.run({"/Y", "/K", "/Q"});
        EXPECT_NE(result.out.find("Kept " + std::to_string(blocks) + " of "), std::string::npos);
        EXPECT_EQ(counts_of(board), on_every_chip(*kind, {}));
    }
}

// The boot blocks of a bottom-boot chip count one by one, at their own size.
TEST(Keep, EraseGoesByTheBootBlocksOfTheChip) {
    const board_kind boot16{"boot16", "bus_width = 16\ndevice_code = 0x881C\n", 0x2000000, 0x20000};
    sim_board board(boot16);
    (void)board.startup();
    std::string flash = board.flash();
    flash.replace(0x8000, 0x8000, 0x8000, '\xFF'); // the second boot block
    board.set_flash(flash);
    const auto result = board.run({"/ES0,30000", "/K", "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    // Four boot blocks of 32 KB and the first main block.
    // Three parameter blocks at 0.4 s and a main block at 1.2 s (at most 2.5 s
    // and 4 s, and a lock-bit clear of 0.7 s before each).
    EXPECT_EQ(board.after_startup(result),
              "\n\rPlan: erase 4, keep 1 of 5 Blocks (4 differ from the Flash), program 0 Bytes, "
              "about 2.4 s on the Chips (at most 14.3 s)\n\rPlease Wait...Kept 1 of 5 "
              "Blocks\n\rErased !\n\r");
    const std::vector<chip_counts> counts = counts_of(board);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].erases, 4u);
    flash.replace(0, 0x40000, 0x40000, '\xFF');
    EXPECT_TRUE(board.flash() == flash);
}

// A block under /K that refuses to erase is reported as without /K.
TEST(Keep, EraseOfABlockThatRefusesFails) {
    sim_board board(pair_16mb, "[faults]\nerase_fails = [0x1FC0000]\n");
    const auto result = board.run({"/Y", "/K", "/Q"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(board.after_startup(result), "Erase Registry 0x01f80000...0x00080000. Please "
                                           "Wait...Erase failed at 0x01fc0000 (erase error)\n\r");
}

// ---------------------------------------------------------------------------
// Round trip on every board kind: dump, check and update, dump again.

TEST(RoundTrip, DumpCheckUpdateDumpGivesTheSameFile) {
    struct trip_case {
        const board_kind* kind;
        std::uint32_t address;
        std::uint32_t size;
    };
    const trip_case cases[] = {
        {&chip16_16mb, 0xF00000, 0x100000},
        {&chip16_32mb, 0xF00000, 0x200000},
        {&pair_16mb, 0xF00000, 0x200000},
        {&pair_32mb, 0x1F00000, 0x200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind->name);
        sim_board board(*c.kind);
        const std::string range = "/DS" + hex(c.address, 1) + "," + hex(c.size, 1);
        const std::string first = board.path("first.dat");
        const std::string second = board.path("second.dat");
        ASSERT_EQ(board.run({range, "/F" + first, "/Q"}).exit_code, 0);
        const std::string original = board.flash();
        std::string scrambled = original;
        scrambled.replace(c.address, c.size, random_bytes(c.size, 9));
        board.set_flash(scrambled);

        const auto update = board.run({"/UA", "/F" + first}, "y");
        EXPECT_EQ(update.exit_code, 0);
        EXPECT_NE(update.out.find("Image File " + first + " Ok."), std::string::npos);
        EXPECT_NE(update.out.find(" Wrote " + std::to_string(512 + c.size)), std::string::npos);
        EXPECT_TRUE(board.flash() == original);

        ASSERT_EQ(board.run({range, "/F" + second, "/Q"}).exit_code, 0);
        EXPECT_TRUE(test::read_file(second) == test::read_file(first));
    }
}

} // namespace
