// The utility built for the emulated board (QEMU's virt machine, a real
// 32-bit ARM CPU, QEMU's own CFI flash model) against the host simulator, run
// by run on the same inputs: the same console output, exit status, dump files
// and flash contents. The simulated board is a 32 MB pair of 0x0018 chips;
// QEMU's bank is 64 MB, so its first 32 MB must match the simulated flash and
// the rest must stay as it was.
#include "tests/qemu/comparison.h"

#include "image/header.h"
#include "platform/host/host.h"

namespace {

using namespace qemu_test;
namespace fs = std::filesystem;

constexpr std::size_t pair_bytes = 0x2000000;
constexpr std::size_t bank_bytes = 0x4000000;

const emulated_board virt = {"virt", ROMWARDEN_QEMU_BIN_DIR,
                             "bus_width = 32\ndevice_code = 0x0018\n", pair_bytes, bank_bytes};

class QemuVsHost : public comparison {
  protected:
    QemuVsHost() : comparison(virt) {}
};

TEST_F(QemuVsHost, StartUpLinesAndExitPrompt) {
    expect_same(run({"/Q"}));
    // Keys from standard input: the exit prompt ignores x and ends at e.
    const both_runs prompt = run({}, "xe");
    expect_same(prompt);
    EXPECT_NE(prompt.qemu.out.find("Press 'e'to Exit !"), std::string::npos);
}

TEST_F(QemuVsHost, DumpsOfTheWholeFlashAndEveryPartitionLetter) {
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
    EXPECT_TRUE(whole.compare(image_header_size, pair_bytes, contents()) == 0);
}

TEST_F(QemuVsHost, UpdateFromAType8DumpGoesBackToItsAddress) {
    // Across the end of window 0 and into window 1, the last block partly.
    const std::string data = random_bytes(0x90123, 3);
    put_file("dump.img", type8_dump(0xFC0000, data));
    const both_runs runs = run({"/Q", "/F\\Storage Card\\dump.img", "/UP"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_EQ(host_flash().substr(0xFC0000, data.size()), data);
}

TEST_F(QemuVsHost, UpdateFromARawFile) {
    const std::string data = random_bytes(0x60005, 4);
    put_file("raw.bin", data);
    const both_runs runs = run({"/Q", "/F\\Storage Card\\raw.bin", "/US1F40000"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_EQ(host_flash().substr(0x1F40000, data.size()), data);
}

TEST_F(QemuVsHost, UpdateFromAType7ImageConfirmedByKey) {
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
    expect_boot_record_then(0x80000, data);
}

// A header without data: the boot record alone goes in through the write
// buffer, its signature after it, on QEMU's flash as on the host's.
TEST_F(QemuVsHost, UpdateFromAHeaderOnlyType7Image) {
    image_header header{};
    header.entry_point = 0xA0201000;
    header.base_address = 0xA0200000;
    header.type_word = image_type_fixed;
    put_file("record.img", image_file(header, ""));
    const both_runs runs = run({"/Q", "/F\\Storage Card\\record.img", "/UO"});
    expect_same(runs);
    expect_written(runs);
    expect_boot_record_then(0x80000, "");
}

// /K: of six blocks, two hold other data (one with a run of 0xFF, one in a
// single byte); only those are erased and programmed, the rest kept.
TEST_F(QemuVsHost, UpdateUnderKeepWritesOnlyTheBlocksThatDiffer) {
    constexpr std::size_t block = 0x40000;
    constexpr std::size_t start = 0xF40000; // over the end of window 0
    std::string data = contents().substr(start, 6 * block);
    data.replace(block, block, random_bytes(block, 8));
    data.replace(block + 0x1000, 0x2000, 0x2000, '\xFF');
    data[4 * block + 0x777] ^= 0x40;
    put_file("keep.bin", data);
    const both_runs runs = run({"/Q", "/K", "/F\\Storage Card\\keep.bin", "/USF40000"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_NE(runs.host.out.find("\rK:0x00f40000,0x40000 \rE:0x00f80000,0x40000:"),
              std::string::npos);
    EXPECT_NE(runs.host.out.find("\n\rKept 4 of 6 Blocks\n\r Wrote "), std::string::npos);
    EXPECT_EQ(host_flash().substr(start, data.size()), data);
}

TEST_F(QemuVsHost, UpdateDeclinedWithNWritesNothing) {
    put_file("dump.img", type8_dump(0x1100000, random_bytes(0x40000, 6)));
    expect_same(run({"/F\\Storage Card\\dump.img", "/UP"}, "n"));
    EXPECT_TRUE(host_flash() == contents());
}

TEST_F(QemuVsHost, ErasesOfAPartitionARangeAndTheRegistry) {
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

TEST_F(QemuVsHost, CheckFailsOnAChangedByte) {
    expect_check_refuses_a_changed_byte(0x1100000);
}

// The command line at the utility's limit of 255 characters, with backslashes,
// a run of spaces and a comma in a quoted word: QEMU's program gets the same
// line as the host's, so the same line is accepted (and one more character
// refused) on both.
TEST_F(QemuVsHost, CommandLinesAtTheLimitMeanTheSameOnBoth) {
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
class QemuBoard : public board_probe {
  protected:
    QemuBoard() : board_probe(virt) {}
};

TEST_F(QemuBoard, ProcessorExceptionsAreReportedAndEndTheRun) {
    expect_exceptions_reported("Prefetch abort at 0xc0000000: address 0xc0000000");
}

TEST_F(QemuBoard, FlashModelBehavesAsTheComparisonsAssume) {
    const test::run_result run = probe("flash");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok   data outside the 4 KB window"), std::string::npos) << run.out;
}

} // namespace
