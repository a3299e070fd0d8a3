// The utility built for the emulated board (QEMU's virt machine, a real
// 32-bit ARM CPU, QEMU's own CFI flash model) against the host simulator, run
// by run on the same inputs: the same console output, exit status, dump files
// and flash contents. The simulated board is a 32 MB pair of 0x0018 chips;
// QEMU's bank is 64 MB, so its first 32 MB must match the simulated flash and
// the rest must stay as it was.
#include "image/header.h"
#include "platform/host/host.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t pair_bytes = 0x2000000;
constexpr std::size_t bank_bytes = 0x4000000;
constexpr const char* pair_board = "bus_width = 32\ndevice_code = 0x0018\n";
constexpr int run_limit_s = 100;

std::string qemu_program(const std::string& name) {
    return std::string(ROMWARDEN_QEMU_BIN_DIR) + "/" + name;
}

std::string random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; i += 4) {
        const auto word = static_cast<std::uint32_t>(generator());
        for (std::size_t k = 0; k < 4 && i + k < length; ++k) {
            bytes[i + k] = static_cast<char>(word >> (8 * k));
        }
    }
    return bytes;
}

// What both boards hold before each test: data everywhere, so that a block
// that is not erased before it is programmed, or a chunk that is lost, shows.
const std::string& pair_contents() {
    static const std::string bytes = random_bytes(pair_bytes, 1);
    return bytes;
}
// QEMU's bank above the simulated pair.
const std::string& bank_rest() {
    static const std::string bytes = random_bytes(bank_bytes - pair_bytes, 2);
    return bytes;
}

// The window pointers that the transfer lines show are the platform's own.
std::string masked(const std::string& console) {
    static const std::regex mapped("(Read|Readptr):[0-9A-F]{8,16} ");
    return std::regex_replace(console, mapped, "$1:<mapped> ");
}

std::string first_difference(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "first difference at 0x%zx: 0x%02x here, 0x%02x there",
                          i, static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
            return text;
        }
    }
    return a.size() == b.size()
               ? "equal"
               : "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// An image file with its header and the checksum over header and data.
std::string image_file(const image_header& header, const std::string& data) {
    std::string file(image_header_size, '\0');
    encode_header(header, reinterpret_cast<std::uint8_t*>(file.data()));
    file += data;
    const std::uint32_t sum =
        checksum_add(0, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), 0);
    write_le32(reinterpret_cast<std::uint8_t*>(file.data()) + header_offset::checksum, sum);
    return file;
}

// What a dump of [address, address + data.size()) writes.
std::string type8_dump(std::uint32_t address, const std::string& data) {
    return image_file(dump_header(address, static_cast<std::uint32_t>(data.size()), 0), data);
}

struct both_runs {
    test::run_result host;
    test::run_result qemu;
};

class qemu_vs_host : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(host_ / "Storage Card");
        fs::create_directories(qemu_ / "Storage Card");
        test::write_file(host_ / "board.toml", pair_board);
        test::write_file(host_ / "flash.bin", pair_contents());
        test::write_file(qemu_ / "flash.bin", pair_contents() + bank_rest());
    }

    // Puts the same file on both storage cards.
    void put_file(const std::string& name, const std::string& bytes) {
        test::write_file(host_ / "Storage Card" / name, bytes);
        test::write_file(qemu_ / "Storage Card" / name, bytes);
    }

    both_runs run(const std::vector<std::string>& words, const std::string& keys = {}) {
        both_runs runs;
        runs.host = test::run_romwarden(host_, words, keys, run_limit_s + 20);
        std::vector<std::string> args = {"-t",
                                         std::to_string(run_limit_s),
                                         "-e",
                                         qemu_program("romwarden.elf"),
                                         "-C",
                                         qemu_.string(),
                                         (qemu_ / "flash.bin").string()};
        args.insert(args.end(), words.begin(), words.end());
        runs.qemu = test::run_program(ROMWARDEN_QEMU_RUN, args, keys, {}, run_limit_s + 20);
        return runs;
    }

    // Same console, same status, same flash; QEMU's bank above 32 MB untouched.
    void expect_same(const both_runs& runs) {
        EXPECT_EQ(runs.qemu.exit_code, runs.host.exit_code) << "QEMU's errors: " << runs.qemu.err;
        EXPECT_EQ(masked(runs.qemu.out), masked(runs.host.out));
        const std::string bank = test::read_file(qemu_ / "flash.bin");
        ASSERT_EQ(bank.size(), bank_bytes);
        const std::string pair = test::read_file(host_ / "flash.bin");
        EXPECT_TRUE(bank.compare(0, pair_bytes, pair) == 0)
            << "flash: " << first_difference(bank.substr(0, pair_bytes), pair);
        EXPECT_TRUE(bank.compare(pair_bytes, std::string::npos, bank_rest()) == 0)
            << "bank above 32 MB: " << first_difference(bank.substr(pair_bytes), bank_rest());
    }

    void expect_same_file(const std::string& name) {
        const std::string host = test::read_file(host_ / "Storage Card" / name);
        const std::string qemu = test::read_file(qemu_ / "Storage Card" / name);
        EXPECT_TRUE(host == qemu) << name << ": " << first_difference(qemu, host);
    }

    std::string host_flash() const { return test::read_file(host_ / "flash.bin"); }

    // Both sides agreeing is not enough where the run must succeed.
    static void expect_written(const both_runs& runs) {
        EXPECT_EQ(runs.host.exit_code, 0);
        EXPECT_NE(runs.host.out.find(" Wrote "), std::string::npos) << runs.host.out;
    }

    test::temp_dir dir_;
    fs::path host_ = dir_ / "host";
    fs::path qemu_ = dir_ / "qemu";
};

TEST_F(qemu_vs_host, start_up_lines_and_exit_prompt) {
    expect_same(run({"/Q"}));
    // Keys from standard input: the exit prompt ignores x and ends at e.
    const both_runs prompt = run({}, "xe");
    expect_same(prompt);
    EXPECT_NE(prompt.qemu.out.find("Press 'e'to Exit !"), std::string::npos);
}

TEST_F(qemu_vs_host, dumps_of_the_whole_flash_and_every_partition_letter) {
    const std::vector<std::string> dumps = {"/DA", "/dA", "/DB", "/DO", "/DP", "/DR", "/DX"};
    for (const std::string& dump : dumps) {
        SCOPED_TRACE(dump);
        const std::string name = dump.substr(1) + ".bin";
        expect_same(run({"/Q", "/F\\Storage Card\\" + name, dump}));
        expect_same_file(name);
    }
    // The whole-flash dump with header holds the flash as it is.
    const std::string whole = test::read_file(host_ / "Storage Card" / "DA.bin");
    ASSERT_EQ(whole.size(), image_header_size + pair_bytes);
    EXPECT_TRUE(whole.compare(image_header_size, pair_bytes, pair_contents()) == 0);
}

TEST_F(qemu_vs_host, update_from_a_type8_dump_goes_back_to_its_address) {
    // Across the end of window 0 and into window 1, the last block partly.
    const std::string data = random_bytes(0x90123, 3);
    put_file("dump.img", type8_dump(0xFC0000, data));
    const both_runs runs = run({"/Q", "/F\\Storage Card\\dump.img", "/UP"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_EQ(host_flash().substr(0xFC0000, data.size()), data);
}

TEST_F(qemu_vs_host, update_from_a_raw_file) {
    const std::string data = random_bytes(0x60005, 4);
    put_file("raw.bin", data);
    const both_runs runs = run({"/Q", "/F\\Storage Card\\raw.bin", "/US1F40000"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_EQ(host_flash().substr(0x1F40000, data.size()), data);
}

TEST_F(qemu_vs_host, update_from_a_type7_image_confirmed_by_key) {
    image_header header{};
    header.entry_point = 0xA0201000;
    header.base_address = 0xA0200000;
    header.image_size = 0x4A0F1;
    header.type_word = image_type_fixed;
    std::snprintf(header.image_name, sizeof header.image_name, "%s", "qemu comparison image");
    const std::string data = random_bytes(header.image_size, 5);
    put_file("os.img", image_file(header, data));
    // y answers the question, e the exit prompt.
    const both_runs runs = run({"/F\\Storage Card\\os.img", "/UO"}, "ye");
    expect_same(runs);
    expect_written(runs);
    const std::string flash = host_flash();
    EXPECT_EQ(read_le32(reinterpret_cast<const std::uint8_t*>(flash.data()) + 0x80000 + 4),
              boot_record_signature);
    EXPECT_EQ(flash.substr(0x80000 + boot_record_size, data.size()), data);
}

// /K: of six blocks, two hold other data (one with a run of 0xFF, one in a
// single byte); only those are erased and programmed, the rest kept.
TEST_F(qemu_vs_host, update_under_keep_writes_only_the_blocks_that_differ) {
    constexpr std::size_t block = 0x40000;
    constexpr std::size_t start = 0xF40000; // over the end of window 0
    std::string data = pair_contents().substr(start, 6 * block);
    data.replace(block, block, random_bytes(block, 8));
    data.replace(block + 0x1000, 0x2000, 0x2000, '\xFF');
    data[4 * block + 0x777] ^= 0x40;
    put_file("keep.bin", data);
    const both_runs runs = run({"/Q", "/K", "/F\\Storage Card\\keep.bin", "/USF40000"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_NE(runs.host.out.find("\rK:0x00f40000,0x40000 \rE:0x00f80000,0x40000:"),
              std::string::npos);
    EXPECT_NE(runs.host.out.find("Kept 4 of 6 Blocks\n\r"), std::string::npos);
    EXPECT_EQ(host_flash().substr(start, data.size()), data);
}

TEST_F(qemu_vs_host, update_declined_with_n_writes_nothing) {
    put_file("dump.img", type8_dump(0x1100000, random_bytes(0x40000, 6)));
    expect_same(run({"/F\\Storage Card\\dump.img", "/UP"}, "n"));
    EXPECT_TRUE(host_flash() == pair_contents());
}

TEST_F(qemu_vs_host, erases_of_a_partition_a_range_and_the_registry) {
    expect_same(run({"/Q", "/EP"}));
    // A range from inside a block of window 0 into window 1.
    expect_same(run({"/Q", "/ESFE0000,50000"}));
    // The registry erase, confirmed by key, then the exit prompt.
    expect_same(run({"/Y"}, "ye"));
    const std::string flash = host_flash();
    ASSERT_EQ(flash.size(), pair_bytes);
    // The flash address of the first byte in the range that is not erased.
    const auto not_erased = [&flash](std::size_t begin, std::size_t length) {
        const std::size_t at = flash.substr(begin, length).find_first_not_of('\xFF');
        return at == std::string::npos ? at : begin + at;
    };
    EXPECT_EQ(not_erased(0x1100000, 0xE80000), std::string::npos);
    EXPECT_EQ(not_erased(0xFC0000, 0x80000), std::string::npos);
    EXPECT_EQ(not_erased(0x1F80000, 0x80000), std::string::npos);
}

TEST_F(qemu_vs_host, check_fails_on_a_changed_byte) {
    std::string image = type8_dump(0x1100000, random_bytes(0x50000, 7));
    image[image_header_size + 0x12345] ^= 0x01;
    put_file("changed.img", image);
    const both_runs runs = run({"/Q", "/F\\Storage Card\\changed.img", "/UP"});
    expect_same(runs);
    EXPECT_NE(runs.qemu.out.find("No Valid Image found"), std::string::npos);
    EXPECT_TRUE(host_flash() == pair_contents());
}

// The command line at the utility's limit of 255 characters, with backslashes,
// a run of spaces and a comma in a quoted word: QEMU's program gets the same
// line as the host's, so the same line is accepted (and one more character
// refused) on both.
TEST_F(qemu_vs_host, command_lines_at_the_limit_mean_the_same_on_both) {
    fs::create_directories(host_ / "Storage Card" / "a" / "b");
    fs::create_directories(qemu_ / "Storage Card" / "a" / "b");
    const std::string folder = "/F\\Storage Card\\a\\b\\";
    const std::size_t around = 2 + std::string(" /DB /Q").size(); // the quotes, the other words
    std::string name = "two  spaces, a comma ";
    name += std::string(255 - around - folder.size() - name.size(), 'x');
    const std::string word = folder + name;
    const std::vector<std::string> words = {word, "/DB", "/Q"};
    ASSERT_EQ(quote_command_line(words).size(), 255u);
    const both_runs runs = run(words);
    expect_same(runs);
    EXPECT_EQ(runs.host.exit_code, 0);
    EXPECT_NE(runs.host.out.find("CheckSum: 0x"), std::string::npos) << runs.host.out;
    expect_same_file("a/b/" + name);

    const both_runs longer = run({word + "x", "/DB", "/Q"});
    expect_same(longer);
    EXPECT_EQ(longer.qemu.out, "Command Line too long: 256 characters, at most 255\n\r");
}

// The emulated board itself: the start-up code's alignment check and fault
// report, and the behaviour of QEMU's flash model that the comparisons above
// rely on to catch a driver fault (its 4 KB write-buffer window above all).
class qemu_board : public ::testing::Test {
  protected:
    test::run_result probe(const std::string& mode) {
        test::write_file(flash_, std::string(bank_bytes, '\xFF'));
        return test::run_program(ROMWARDEN_QEMU_RUN,
                                 {"-t", std::to_string(run_limit_s), "-e",
                                  qemu_program("romwarden-probe.elf"), flash_.string(), mode},
                                 {}, {}, run_limit_s + 20);
    }

    test::temp_dir dir_;
    fs::path flash_ = dir_ / "flash.bin";
};

TEST_F(qemu_board, processor_exceptions_are_reported_and_end_the_run) {
    struct fault_case {
        const char* mode;
        const char* report;
    };
    const fault_case cases[] = {
        {"unaligned", "Data abort at 0x"},
        {"undefined", "Undefined instruction at 0x"},
        {"prefetch", "Prefetch abort at 0xc0000000: address 0xc0000000"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.mode);
        const test::run_result run = probe(c.mode);
        EXPECT_EQ(run.exit_code, 134);
        // The faulting instruction never completes.
        EXPECT_EQ(run.out.find("after start-up"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("executed"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("returned"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    }
    // Strict alignment checking is what turns the unaligned load into a fault.
    EXPECT_NE(probe("unaligned").err.find("(alignment)"), std::string::npos);
}

TEST_F(qemu_board, flash_model_behaves_as_the_comparisons_assume) {
    const test::run_result run = probe("flash");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok   data outside the 4 KB window"), std::string::npos) << run.out;
}

} // namespace
