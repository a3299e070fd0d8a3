// The board directory of a run: the default board, refusals of a board that
// cannot be used, paths on the storage card, and the services answered from
// board.toml (registry, board library, HAL request, events.log).
#include "tests/host/fixture.h"

#include "flashdrv/bus.h"
#include "platform/host/host.h"
#include "platform/services.h"
#include "sim/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using host_test::open_board;

class BoardOpen : public ::testing::Test {
  protected:
    void TearDown() override {
        host_power_on();
        sim::board_power_on();
    }
    test::temp_dir tmp;
};

TEST_F(BoardOpen, CreatesTheDefaultBoardOnceWhereNoneIs) {
    const auto dir = tmp / "state" / "romwarden" / "board";
    std::string error;
    bool created = false;
    ASSERT_TRUE(sim::board_open(dir, error, &created)) << error;
    EXPECT_TRUE(created);
    EXPECT_EQ(sim::board().chips, 2);
    EXPECT_EQ(sim::board().low.device_code, 0x0018);
    EXPECT_EQ(sim::board().family, sim::cpu_family::xscale);
    EXPECT_EQ(sim::board().sdram_config, 0xC9u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Storage Card"));
    const std::string flash = test::read_file(dir / "flash.bin");
    EXPECT_EQ(flash.size(), 0x2000000u);
    EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos);

    sim::board_power_on();
    ASSERT_TRUE(sim::board_open(dir, error, &created)) << error;
    EXPECT_FALSE(created);
}

TEST_F(BoardOpen, KeepsAFlashImageFoundWithoutBoardToml) {
    // A flash.bin of another size is never replaced by the default board's.
    test::write_file(tmp / "flash.bin", std::string(0x1000, 'x'));
    std::string error;
    EXPECT_FALSE(sim::board_open(tmp.path(), error));
    EXPECT_NE(error.find("flash.bin"), std::string::npos) << error;
    EXPECT_EQ(test::read_file(tmp / "flash.bin"), std::string(0x1000, 'x'));
}

struct open_failure {
    const char* name;
    const char* board_toml;
    std::uint32_t flash_size;
    const char* message;
};

TEST_F(BoardOpen, RefusesBoardsThatCannotRun) {
    const open_failure cases[] = {
        {"flash of the wrong size", "bus_width = 16\n", 0x2000000, "holds 33554432 bytes"},
        {"bad key", "bus_width = 8\n", 0x1000000, "board.toml: key 'bus_width'"},
        {"no flash", "", 0, "flash.bin"},
    };
    for (const open_failure& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = tmp / c.name;
        test::make_board(dir, c.board_toml, c.flash_size);
        if (c.flash_size == 0) {
            std::filesystem::remove(dir / "flash.bin");
        }
        std::string error;
        EXPECT_FALSE(sim::board_open(dir, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(sim::board_is_open());
    }
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Text nested far deeper than the parser's stack holds, within the size of a
// board.toml, behind every form of string that might hide it from the
// nesting guard: each is refused with the guard's message, on the line where
// the nesting starts, and the board stays closed.
TEST_F(BoardOpen, RefusesDeepNestingBehindEveryFormOfString) {
    const std::string deep_key = repeated("a.", 32000) + "a = 1\n";
    const std::string deep_array = "y = " + repeated("[", 30000) + repeated("]", 30000) + "\n";
    const std::string deep_table =
        "y = " + repeated("{a=", 12000) + "1" + repeated("}", 12000) + "\n";
    const std::string deep_header = "[" + repeated("a.", 32000) + "a]\n";
    struct deep_case {
        std::string text;
        const char* line;
    };
    const deep_case cases[] = {
        {"x = '''a''''\n" + deep_key, ":2:"},
        {"x = '''a'''''\n" + deep_key, ":2:"},
        {"x = \"\"\"a\"\"\"\"\n" + deep_key, ":2:"},
        {"x = \"\"\"a\"\"\"\"\"\n" + deep_key, ":2:"},
        {"x = '''a''''\n" + deep_array, ":2:"},
        {"x = \"\"\"a\"\"\"\"\"\n" + deep_table, ":2:"},
        {"x = '''a'''''\n" + deep_header, ":2:"},
        {"x = \"\"\"a\\\\\"\"\"\n" + deep_key, ":2:"},
        {"x = \"\"\"a\\\"\"\"\n\"\"\"\n" + deep_key, ":3:"},
        {"x = '''a\\'''\n" + deep_key, ":2:"},
        {"x = 'a\\'\n" + deep_key, ":2:"},
        {"x = \"a\\\\\"\n" + deep_key, ":2:"},
        {"x = \"'''\"\n" + deep_key, ":2:"},
        {"\xEF\xBB\xBF"
         "x = '''a''''\n" +
             deep_key,
         ":2:"},
        {deep_key, ":1:"},
        {deep_array, ":1:"},
        {deep_table, ":1:"},
    };
    for (const deep_case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 24));
        ASSERT_LE(c.text.size(), sim::max_board_toml_bytes);
        const auto dir = tmp / "deep";
        test::make_board(dir, c.text, 0x1000000);
        std::string error;
        EXPECT_FALSE(sim::board_open(dir, error));
        EXPECT_NE(error.find("board.toml" + std::string(c.line) +
                             " nested deeper than 8 levels; a board description has two"),
                  std::string::npos)
            << error.substr(0, 200);
        EXPECT_FALSE(sim::board_is_open());
        std::filesystem::remove_all(dir);
    }
}

TEST_F(BoardOpen, RefusesLockBitsOfAnotherBoard) {
    test::make_board(tmp.path(), "bus_width = 16\n", 0x1000000);
    test::write_file(tmp / "locks.bin", std::string(3, '\1'));
    std::string error;
    EXPECT_FALSE(sim::board_open(tmp.path(), error));
    EXPECT_NE(error.find("locks.bin"), std::string::npos) << error;
}

// What the process holds: its open descriptors and its mappings of a
// flash.bin.
struct held {
    std::size_t descriptors = 0;
    std::size_t flash_mappings = 0;
    bool operator==(const held&) const = default;
};

void PrintTo(const held& h, std::ostream* out) {
    *out << h.descriptors << " descriptors, " << h.flash_mappings << " mappings of flash.bin";
}

held held_now() {
    held h;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++h.descriptors;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        h.flash_mappings += line.ends_with("/flash.bin") ? 1 : 0;
    }
    return h;
}

// A board that is refused once flash.bin is open, or mapped, leaves nothing
// open behind; nor does a board that was opened and closed.
TEST_F(BoardOpen, LeavesNoDescriptorOrMappingBehind) {
    struct late_failure {
        const char* name;
        std::uint32_t flash_size;
        void (*spoil)(const std::filesystem::path& dir);
        const char* message;
    };
    const late_failure cases[] = {
        {"flash of the wrong size", 0x2000000, [](const std::filesystem::path&) {},
         "holds 33554432 bytes"},
        {"flash.bin a FIFO", 0x1000000,
         [](const std::filesystem::path& dir) {
             std::filesystem::remove(dir / "flash.bin");
             ASSERT_EQ(mkfifo((dir / "flash.bin").c_str(), 0600), 0);
         },
         "flash.bin is not a regular file"},
        {"lock bits of another board", 0x1000000,
         [](const std::filesystem::path& dir) {
             test::write_file(dir / "locks.bin", std::string(3, '\1'));
         },
         "locks.bin holds 3 bytes"},
    };
    const held before = held_now();
    for (const late_failure& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = tmp / c.name;
        test::make_board(dir, "bus_width = 16\n", c.flash_size);
        c.spoil(dir);
        std::string error;
        EXPECT_FALSE(sim::board_open(dir, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(held_now(), before);
    }
    test::make_board(tmp / "good", "bus_width = 16\n", 0x1000000);
    std::string error;
    ASSERT_TRUE(sim::board_open(tmp / "good", error)) << error;
    EXPECT_NE(held_now(), before);
    sim::board_close();
    EXPECT_EQ(held_now(), before);
}

TEST_F(BoardOpen, RefusesReadOnlyFlashAndDirectory) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the superuser";
    }
    test::make_board(tmp.path(), "bus_width = 16\n", 0x1000000);
    chmod((tmp / "flash.bin").c_str(), 0444);
    std::string error;
    EXPECT_FALSE(sim::board_open(tmp.path(), error));
    EXPECT_NE(error.find("read-only"), std::string::npos) << error;
    chmod(tmp.path().c_str(), 0);
    EXPECT_FALSE(sim::board_open(tmp.path(), error));
    EXPECT_NE(error.find(tmp.path().string()), std::string::npos) << error;
    chmod(tmp.path().c_str(), 0700);
}

TEST_F(BoardOpen, LockBitsPersistAcrossRuns) {
    test::make_board(tmp.path(), "bus_width = 16\n", 0x1000000);
    std::string error;
    ASSERT_TRUE(sim::board_open(tmp.path(), error)) << error;
    std::vector<std::uint8_t> bits = sim::board_flash().lock_bits();
    ASSERT_EQ(bits.size(), 128u);
    bits[5] = 1;
    sim::board_flash().set_lock_bits(bits);
    ASSERT_TRUE(sim::board_save_state());
    sim::board_power_on();

    const std::string saved = test::read_file(tmp / "locks.bin");
    ASSERT_EQ(saved.size(), 128u);
    EXPECT_EQ(saved[5], 1);
    ASSERT_TRUE(sim::board_open(tmp.path(), error)) << error;
    EXPECT_EQ(sim::board_flash().lock_bits(), bits);
}

TEST(StoragePaths, BackslashPathsLieInTheBoardDirectory) {
    const open_board board("", 0x2000000);
    EXPECT_EQ(host_resolve_path("\\Storage Card\\Image.Dat"),
              board.dir() / "Storage Card/Image.Dat");
    EXPECT_EQ(host_resolve_path("\\dump.bin"), board.dir() / "dump.bin");
    EXPECT_EQ(host_resolve_path("relative\\name.bin"), "relative\\name.bin");
    EXPECT_EQ(host_resolve_path("/tmp/x.bin"), "/tmp/x.bin");
    EXPECT_EQ(host_resolve_path("Image.Dat"), "Image.Dat");

    std::filesystem::create_directories(board.dir() / "Storage Card");
    std::FILE* file = file_create("\\Storage Card\\Image.Dat");
    ASSERT_NE(file, nullptr);
    std::fputs("card", file);
    ASSERT_TRUE(file_commit(file));
    EXPECT_EQ(test::read_file(board.dir() / "Storage Card" / "Image.Dat"), "card");
    EXPECT_EQ(file_open("\\No Card\\Image.Dat", "rb"), nullptr);
}

TEST(Registry, SerialIoBaseFromBoardToml) {
    {
        const open_board board("serial_iobase = 0xA8050000\n", 0x2000000);
        registry_key key = nullptr;
        std::uint32_t value = 0;
        ASSERT_EQ(registry_open("Drivers\\BuiltIn\\Serial", &key), 0);
        ASSERT_EQ(registry_query_dword(key, "IoBase", &value), 0);
        EXPECT_EQ(value, 0xA8050000u);
        EXPECT_NE(registry_query_dword(key, "IrqBase", &value), 0);
        EXPECT_NE(registry_open("Drivers\\BuiltIn\\Audio", &key), 0);
    }
    {
        const open_board board("", 0x2000000);
        registry_key key = nullptr;
        EXPECT_NE(registry_open("Drivers\\BuiltIn\\Serial", &key), 0);
    }
}

struct library_case {
    const char* board_toml;
    bool library;
    bool reset_entry;
};

TEST(BoardLibrary, PresentAndExportedAsBoardTomlSays) {
    const library_case cases[] = {
        {"", true, true},
        {"reset_export = false\n", true, false},
        {"board_library = false\n", false, false},
    };
    for (const library_case& c : cases) {
        SCOPED_TRACE(c.board_toml);
        const open_board board(c.board_toml, 0x2000000);
        library_handle library = library_load(L"mtxsvc_app.dll");
        EXPECT_EQ(library != nullptr, c.library);
        EXPECT_EQ(symbol_lookup(library, L"ResetAfter_us") != nullptr, c.reset_entry);
        // File names are compared without regard to case, export names exactly.
        EXPECT_EQ(library_load(L"MTXSVC_APP.DLL") != nullptr, c.library);
        EXPECT_EQ(library_load(L"other.dll"), nullptr);
        EXPECT_EQ(symbol_lookup(library, L"resetafter_us"), nullptr);
    }
}

TEST(Events, ResetEntryWritesItsArguments) {
    const open_board board("", 0x2000000);
    auto* entry = reinterpret_cast<reset_after_us_fn>(
        symbol_lookup(library_load(L"mtxsvc_app.dll"), L"ResetAfter_us"));
    ASSERT_NE(entry, nullptr);
    entry(1000, 0);
    entry(250, 1);
    // The scheduled restart would end this process at the next console output.
    host_power_on();
    EXPECT_EQ(board.events(), "reset warm after 1000 us\nreset cold after 250 us\n");
}

TEST(Events, RefusedRebootRequestReturnsAndLogsTheResetRegister) {
    const open_board board("hal_reboot = false\n", 0x2000000);
    hal_request(hal_request_reboot);
    EXPECT_EQ(board.events(), "reboot request 0x0101003C refused\n");

    void* page = reserve_virtual(0x8008);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(bind_physical(page, 0x40F00000 >> 8, 0x8008, page_readwrite_physical_nocache));
    bus_write32(static_cast<std::uint8_t*>(page) + 8, 0x1234ABCD);
    hal_request(hal_request_reboot);
    const std::string expected = "reboot request 0x0101003C refused\n"
                                 "register 0x40F00008 = 0x1234ABCD\n"
                                 "reboot request 0x0101003C refused\n";
    EXPECT_EQ(board.events(), expected);
    // Other requests are not the reboot request: nothing happens.
    hal_request(0x01010000);
    EXPECT_EQ(board.events(), expected);
}

} // namespace
