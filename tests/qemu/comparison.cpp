#include "tests/qemu/comparison.h"

#include "image/header.h"

#include <map>
#include <random>
#include <regex>

namespace qemu_test {

namespace fs = std::filesystem;

namespace {

std::string program(const emulated_board& board, const std::string& name) {
    return std::string(board.bin_dir) + "/" + name;
}

// The same bytes for every test of a run: made once per size and seed.
const std::string& cached_random(std::size_t length, std::uint32_t seed) {
    static std::map<std::pair<std::size_t, std::uint32_t>, std::string> made;
    auto [at, fresh] = made.try_emplace({length, seed});
    if (fresh) {
        at->second = random_bytes(length, seed);
    }
    return at->second;
}

// The window pointers that the transfer lines show are the platform's own.
std::string masked(const std::string& console) {
    static const std::regex mapped("(Read|Readptr):[0-9A-F]{8,16} ");
    return std::regex_replace(console, mapped, "$1:<mapped> ");
}

} // namespace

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

void comparison::SetUp() {
    fs::create_directories(host_ / "Storage Card");
    fs::create_directories(qemu_ / "Storage Card");
    test::write_file(host_ / "board.toml", board_.host_board);
    test::write_file(host_ / "flash.bin", contents());
    test::write_file(qemu_ / "flash.bin", contents() + bank_rest());
}

const std::string& comparison::contents() const {
    return cached_random(board_.flash_bytes, 1);
}

const std::string& comparison::bank_rest() const {
    return cached_random(board_.bank_bytes - board_.flash_bytes, 2);
}

void comparison::put_file(const std::string& name, const std::string& bytes) {
    test::write_file(host_ / "Storage Card" / name, bytes);
    test::write_file(qemu_ / "Storage Card" / name, bytes);
}

both_runs comparison::run(const std::vector<std::string>& words, const std::string& keys) {
    both_runs runs;
    runs.host = test::run_romwarden(host_, words, keys, run_limit_s + 20);
    std::vector<std::string> args = {"-M",
                                     board_.machine,
                                     "-t",
                                     std::to_string(run_limit_s),
                                     "-e",
                                     program(board_, "romwarden.elf"),
                                     "-C",
                                     qemu_.string(),
                                     (qemu_ / "flash.bin").string()};
    args.insert(args.end(), words.begin(), words.end());
    runs.qemu = test::run_program(ROMWARDEN_QEMU_RUN, args, keys, {}, run_limit_s + 20);
    return runs;
}

void comparison::expect_same(const both_runs& runs) {
    EXPECT_EQ(runs.qemu.exit_code, runs.host.exit_code) << "QEMU's errors: " << runs.qemu.err;
    EXPECT_EQ(masked(runs.qemu.out), masked(runs.host.out));
    const std::string bank = test::read_file(qemu_ / "flash.bin");
    ASSERT_EQ(bank.size(), board_.bank_bytes);
    const std::string flash = test::read_file(host_ / "flash.bin");
    const std::size_t size = board_.flash_bytes;
    EXPECT_TRUE(bank.compare(0, size, flash) == 0)
        << "flash: " << first_difference(bank.substr(0, size), flash);
    EXPECT_TRUE(bank.compare(size, std::string::npos, bank_rest()) == 0)
        << "bank above the flash: " << first_difference(bank.substr(size), bank_rest());
}

void comparison::expect_same_file(const std::string& name) {
    const std::string host = test::read_file(host_ / "Storage Card" / name);
    const std::string qemu = test::read_file(qemu_ / "Storage Card" / name);
    EXPECT_TRUE(host == qemu) << name << ": " << first_difference(qemu, host);
}

std::string comparison::host_flash() const {
    return test::read_file(host_ / "flash.bin");
}

void comparison::expect_written(const both_runs& runs) {
    EXPECT_EQ(runs.host.exit_code, 0);
    EXPECT_NE(runs.host.out.find(" Wrote "), std::string::npos) << runs.host.out;
}

void comparison::expect_boot_record_then(std::uint32_t os_base, const std::string& data) const {
    const std::string flash = host_flash();
    EXPECT_EQ(read_le32(reinterpret_cast<const std::uint8_t*>(flash.data()) + os_base + 4),
              boot_record_signature);
    EXPECT_TRUE(flash.substr(os_base + boot_record_size, data.size()) == data);
}

void comparison::expect_check_refuses_a_changed_byte(std::uint32_t address) {
    std::string image = type8_dump(address, random_bytes(0x50000, 7));
    image[image_header_size + 0x12345] ^= 0x01;
    put_file("changed.img", image);
    const both_runs runs = run({"/Q", "/F\\Storage Card\\changed.img", "/UP"});
    expect_same(runs);
    EXPECT_NE(runs.qemu.out.find("No Valid Image found"), std::string::npos);
    EXPECT_TRUE(host_flash() == contents());
}

test::run_result board_probe::probe(const std::string& mode) {
    test::write_file(flash_, std::string(board_.bank_bytes, '\xFF'));
    return test::run_program(ROMWARDEN_QEMU_RUN,
                             {"-M", board_.machine, "-t", std::to_string(run_limit_s), "-e",
                              program(board_, "romwarden-probe.elf"), flash_.string(), mode},
                             {}, {}, run_limit_s + 20);
}

void board_probe::expect_exceptions_reported(const char* prefetch_report) {
    struct fault_case {
        const char* mode;
        const char* report;
    };
    const fault_case cases[] = {
        // Strict alignment checking is what turns the unaligned load into a fault.
        {"unaligned", "(alignment)"},
        {"undefined", "Undefined instruction at 0x"},
        {"prefetch", prefetch_report},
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
}

} // namespace qemu_test
