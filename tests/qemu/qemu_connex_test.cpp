// The utility built for the emulated 16-bit board (QEMU's connex machine, a
// PXA255 with one 16-bit flash device that the patched QEMU identifies as a
// 0x0018 chip) against a simulated 16-bit board of one 16 MB 0x0018 chip
// without a board library, run by run on the same inputs: the 16-bit driver,
// the XScale's memory-controller probing and the 16-bit layout meet a model
// that others wrote.
#include "tests/qemu/comparison.h"

#include "image/header.h"

namespace {

using namespace qemu_test;

constexpr std::size_t flash_bytes = 0x1000000;

const emulated_board connex = {"connex", ROMWARDEN_QEMU_BIN_DIR,
                               "bus_width = 16\ndevice_code = 0x0018\nboard_library = false\n",
                               flash_bytes, flash_bytes};

// A fixture on connex; only the patched QEMU (scripts/qemu-build) identifies
// its flash, so without it the test is skipped.
template <class fixture> class on_connex : public fixture {
  protected:
    on_connex() : fixture(connex) {}
    void SetUp() override {
        if (!std::filesystem::exists(ROMWARDEN_QEMU_PATCHED)) {
            GTEST_SKIP() << "no patched QEMU at " ROMWARDEN_QEMU_PATCHED
                            " (scripts/qemu-build builds it)";
        }
        fixture::SetUp();
    }
};

using ConnexVsHost = on_connex<comparison>;

TEST_F(ConnexVsHost, StartUpLinesAndExitPrompt) {
    const both_runs quiet = run({"/Q"});
    expect_same(quiet);
    // The boot width comes from the memory controller that the start-up set.
    EXPECT_NE(quiet.qemu.out.find("16Bit Bootwidth"), std::string::npos) << quiet.qemu.out;
    EXPECT_NE(quiet.qemu.out.find("Flash16 Id:0x18 Size:0x1000000"), std::string::npos);
    const both_runs prompt = run({}, "xe");
    expect_same(prompt);
    EXPECT_NE(prompt.qemu.out.find("Press 'e'to Exit !"), std::string::npos);
}

TEST_F(ConnexVsHost, DumpsOfEveryLetterRawAndWithHeader) {
    const std::vector<std::string> letters = {"A", "B", "O", "P", "R", "X", "SFDF0E,2A013"};
    for (const std::string& letter : letters) {
        for (const std::string dump : {"/D", "/d"}) {
            SCOPED_TRACE(dump + letter);
            const std::string name = dump.substr(1) + letter.substr(0, 1) + ".bin";
            expect_same(run({"/Q", "/F\\Storage Card\\" + name, dump + letter}));
            expect_same_file(name);
        }
    }
    // The whole-flash raw dump is the flash as it is.
    EXPECT_TRUE(test::read_file(host_ / "Storage Card" / "dA.bin") == contents());
}

TEST_F(ConnexVsHost, UpdateFromAType8DumpGoesBackToItsAddress) {
    // Several blocks of the PSM partition, the last one partly.
    const std::string data = random_bytes(0x61235, 3);
    put_file("dump.img", type8_dump(0xA20000, data));
    const both_runs runs = run({"/Q", "/F\\Storage Card\\dump.img", "/UP"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_TRUE(host_flash().substr(0xA20000, data.size()) == data);
}

TEST_F(ConnexVsHost, UpdateFromARawFile) {
    // Up to the end of the flash, the last unit half filled.
    const std::string data = random_bytes(0x3FFFF, 4);
    put_file("raw.bin", data);
    const both_runs runs = run({"/Q", "/F\\Storage Card\\raw.bin", "/USFC0000"});
    expect_same(runs);
    expect_written(runs);
    EXPECT_TRUE(host_flash().substr(0xFC0000, data.size()) == data);
}

TEST_F(ConnexVsHost, UpdateFromAType3ImagePlacedBelowTheTopOfRam) {
    image_header header{};
    header.entry_point = 0xA0301000;
    header.base_address = 0xA0300000;
    header.image_size = 0x3A0F1;
    header.ram_reserve = 0x100000;
    header.load_flags = load_flag_below_ram_top; // from the RAM size that MDCNFG gives
    header.type_word = image_type_os;
    std::snprintf(header.image_name, sizeof header.image_name, "%s", "connex comparison image");
    const std::string data = random_bytes(header.image_size, 5);
    put_file("os.img", image_file(header, data));
    // y answers the question, e the exit prompt.
    const both_runs runs = run({"/F\\Storage Card\\os.img", "/UO"}, "ye");
    expect_same(runs);
    expect_written(runs);
    expect_boot_record_then(0x60000, data);
}

TEST_F(ConnexVsHost, ErasesOfLettersRangesAndTheRegistry) {
    expect_same(run({"/Q", "/EB"}));
    expect_same(run({"/Q", "/EP"}));
    // A range from inside one block to inside another.
    expect_same(run({"/Q", "/ES9F1234,45678"}));
    // The registry erase, confirmed by key, then the exit prompt.
    expect_same(run({"/Y"}, "ye"));
    const std::string flash = host_flash();
    EXPECT_TRUE(flash.substr(0, 0x60000) == std::string(0x60000, '\xFF'));
    EXPECT_TRUE(flash.substr(0x9E0000, 0x5A0000) == std::string(0x5A0000, '\xFF'));
    EXPECT_TRUE(flash.substr(0xF80000) == std::string(0x80000, '\xFF'));
    EXPECT_TRUE(flash.substr(0x60000, 0x980000) == contents().substr(0x60000, 0x980000));
}

TEST_F(ConnexVsHost, CheckFailsOnAChangedByte) {
    expect_check_refuses_a_changed_byte(0xA00000);
}

// The emulated 16-bit board itself: the patched model answers as the
// comparisons assume (ids, query, its 2 KB write-buffer window), the memory
// controller keeps what the start-up wrote, and exceptions are reported.
using ConnexBoard = on_connex<board_probe>;

TEST_F(ConnexBoard, FlashModelAndMemoryControllerBehaveAsTheComparisonsAssume) {
    const test::run_result run = probe("flash");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok   identifier unit 1 is the device 0x0018"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("ok   data outside the 2 KB window"), std::string::npos) << run.out;
}

TEST_F(ConnexBoard, ProcessorExceptionsAreReportedAndEndTheRun) {
    // The PXA255 has no instruction fault registers: the report names the
    // address alone.
    expect_exceptions_reported("Prefetch abort at 0xc0000000\n");
}

} // namespace
