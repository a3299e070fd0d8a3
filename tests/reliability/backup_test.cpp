// The backup before the first erase (/W), end to end: what it saves, that
// updating from it puts the flash back, that a backup which cannot be
// written stops the run before anything is erased, and that a block which
// changed after the backup is not erased.
#include "image/header.h"
#include "tests/reliability/rig.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using rel::board;
using rel::hex;

namespace {

const std::string instant = "[timing]\nfactor = 0\n";

// The file a dump with header (boot flags 0) writes for these flash bytes.
std::string dump_file(std::uint32_t address, const std::string& data) {
    return test::type8_dump(address, data);
}

// A type-3 image (boot record in front of its data) of these data bytes.
std::string os_image(const std::string& data) {
    image_header fields{};
    fields.entry_point = 0x8C001000;
    fields.image_size = static_cast<std::uint32_t>(data.size());
    fields.type_word = static_cast<std::int16_t>(image_type_os);
    std::memcpy(fields.image_name, "Backup test image               ", image_name_length + 1);
    return test::image_file(fields, data);
}

// The boot record the update writes in front of os_image(data) at destination.
std::string record_of(const std::string& data, std::uint32_t destination, std::uint32_t block) {
    const std::string file = os_image(data);
    const image_header fields =
        decode_header(reinterpret_cast<const std::uint8_t*>(file.data()), image_header_size);
    std::string record(boot_record_size, '\0');
    encode_boot_record(plan_placement(fields, destination, 0, nullptr, block).record,
                       reinterpret_cast<std::uint8_t*>(record.data()));
    return record;
}

std::string backup_line(std::uint32_t start, std::uint32_t size, const std::string& path) {
    return "Backup 0x" + hex(start) + " Size 0x" + hex(size, 1) + " to " + path + "\n\r";
}

// The output after the start-up lines.
std::string after_startup(board& b, const test::run_result& result) {
    const std::string& head = b.startup();
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    return result.out.substr(head.size());
}

std::string erased(std::size_t length) {
    return std::string(length, '\xFF');
}

// What a run is to do, on a board whose flash is random but for the blocks
// the case sets; the span (in blocks of the board) that its backup covers.
struct rollback_case {
    const char* what;
    std::vector<std::string> words; // the action; the image goes to "/F"
    std::uint32_t image_blocks;     // 0: no image; else blocks of it, the last one short
    bool boot_record;               // a type-3 image, whose record adds a block here
    // Blocks that need no change: they read erased, or (for an update of a
    // raw image from block 8) hold the image's bytes already.
    std::vector<std::uint32_t> unchanged_blocks;
    std::uint32_t start; // the span, in blocks
    std::uint32_t blocks;
    const char* followed_by; // what comes right after the Backup line
};

// @ stands for the address of block 8, # for the registry's.
std::string with_block_address(const std::string& word, const rel::board_kind& kind) {
    std::string text = word;
    const std::size_t at = text.find_first_of("@#");
    if (at != std::string::npos) {
        text.replace(at, 1, hex(text[at] == '@' ? 8 * kind.block : kind.reg_base, 1));
    }
    return text;
}

} // namespace

// On both widths, for an update and an erase, with and without /K and with
// the registry erase: the backup is the dump of the span, printed before the
// action's own lines, and updating from it with /K gives back the flash from
// before, byte for byte.
TEST(Backup, UpdatingFromTheBackupPutsTheFlashBack) {
    // Every span is given in blocks; with the registry erase it ends with the
    // registry.
    const rollback_case cases[] = {
        {"update", {"/US@"}, 3, false, {}, 8, 3, "Update "},
        {"update /K", {"/US@", "/K"}, 3, false, {8, 10}, 9, 1, "Update "},
        {"update /K, nothing kept", {"/US@", "/K"}, 3, false, {}, 8, 3, "Update "},
        // The data end 10 bytes short of two blocks; the record takes 20.
        {"update of a type-3 image", {"/US@"}, 2, true, {}, 8, 3, "Update "},
        {"update /K of a type-3 image", {"/US@", "/K"}, 2, true, {8}, 8, 3, "Update "},
        {"erase", {"/ES@,1"}, 0, false, {}, 8, 1, "Please Wait..."},
        {"erase of three blocks", {"/ES@,3"}, 0, false, {}, 8, 3, "Please Wait..."},
        {"erase /K", {"/ES@,3", "/K"}, 0, false, {8, 10}, 9, 1, "Please Wait..."},
        {"erase and registry", {"/ES@,1", "/Y"}, 0, false, {}, 8, 0, "Please Wait..."},
        {"registry alone", {"/Y"}, 0, false, {}, 0, 0, "Erase Registry "},
        // The registry erase erases again the blocks the action erased.
        {"erase in the registry, and the registry",
         {"/ES#,2", "/Y"},
         0,
         false,
         {},
         0,
         0,
         "Please Wait..."},
    };
    for (const auto* kind : {&rel::chip16, &rel::pair}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind->name) + ", " + c.what);
            board b(*kind, instant);
            const std::uint32_t block = kind->block;
            std::string before = b.flash();
            const std::string data =
                c.image_blocks == 0
                    ? std::string()
                    : rel::random_bytes(
                          std::size_t{c.image_blocks} * block - (c.boot_record ? 10 : 100), 7);
            for (const std::uint32_t index : c.unchanged_blocks) {
                std::string held = erased(block);
                if (c.image_blocks != 0) {
                    // The first block of a type-3 image starts with its record.
                    const std::string front =
                        index == 8 && c.boot_record ? record_of(data, 8 * block, block) : "";
                    const std::size_t offset = index == 8
                                                   ? 0
                                                   : std::size_t{index - 8} * block -
                                                         (c.boot_record ? boot_record_size : 0);
                    const std::string piece = front + data.substr(offset, block - front.size());
                    held.replace(0, piece.size(), piece);
                }
                before.replace(std::size_t{index} * block, block, held);
            }
            b.set_flash(before);
            std::vector<std::string> words;
            for (const auto& word : c.words) {
                // "/ES@,3": three blocks from block 8, the size in bytes.
                std::string text = with_block_address(word, *kind);
                const std::size_t comma = text.find(',');
                if (comma != std::string::npos) {
                    const auto count =
                        static_cast<std::uint32_t>(std::stoul(text.substr(comma + 1)));
                    text = text.substr(0, comma + 1) + hex(count * block - 1, 1);
                }
                words.push_back(text);
            }
            if (c.image_blocks != 0) {
                test::write_file(b.path("image.bin"), c.boot_record ? os_image(data) : data);
                words.push_back("/F" + b.path("image.bin"));
            }
            // The registry erase spans from the action's blocks to the registry's.
            const bool registry = std::find(words.begin(), words.end(), "/Y") != words.end();
            std::uint32_t start = c.start * block;
            std::uint32_t size = c.blocks * block;
            if (registry) {
                const bool in_registry =
                    words.size() == 1 || words[0].starts_with("/ES" + hex(kind->reg_base, 1));
                start = in_registry ? kind->reg_base : start;
                size = kind->reg_base + kind->reg_size - start;
            }
            const std::string backup = b.path("backup.img");
            words.insert(words.end(), {"/W" + backup, "/Q"});
            const auto result = b.run(words);
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
            const std::string out = after_startup(b, result);
            const std::string line = backup_line(start, size, backup);
            const std::size_t at = out.find(line);
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.substr(at + line.size(), std::strlen(c.followed_by)), c.followed_by);
            EXPECT_TRUE(test::read_file(backup) == dump_file(start, before.substr(start, size)))
                << "the backup is not the dump of its span";
            EXPECT_FALSE(b.flash() == before) << "the run changed nothing";

            const auto back = b.run({"/UA", "/F" + backup, "/K", "/Q"});
            EXPECT_EQ(back.exit_code, 0) << back.out;
            EXPECT_TRUE(b.flash() == before) << "the rollback did not give the flash back";
        }
    }
}

// Under /N the backup is only named, once, before the first plan line of
// the run (one file covers an erase and the registry), and no file is made.
TEST(Backup, ADryRunNamesTheBackupAndWritesNone) {
    board b(rel::chip16, instant);
    const std::uint32_t block = rel::chip16.block;
    const std::string backup = b.path("backup.img");
    const std::string before = b.flash();
    const std::uint32_t start = 0x100000;
    const std::uint32_t end = rel::chip16.reg_base + rel::chip16.reg_size;
    const auto result = b.run({"/ES100000," + hex(2 * block, 1), "/Y", "/N", "/W" + backup});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    const std::string out = after_startup(b, result);
    const std::string line = "Backup 0x" + hex(start) + " Size 0x" + hex(end - start, 1) + " to " +
                             backup + " not written: dry Run\n\r";
    EXPECT_EQ(out.substr(0, line.size() + 3), line + "\rN:") << out;
    EXPECT_EQ(out.find("Backup", line.size()), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(b.flash() == before);
}

// A run whose plan changes no block makes no backup and says so where the
// Backup line would stand; an older file of that name stays.
TEST(Backup, NoBlockChangesNoFile) {
    board b(rel::pair, instant);
    const std::size_t block = rel::pair.block;
    std::string flash = b.flash();
    flash.replace(8 * block, 2 * block, erased(2 * block));
    b.set_flash(flash);
    const std::string backup = b.path("backup.img");
    test::write_file(backup, "older");
    const auto address = static_cast<std::uint32_t>(8 * block);
    const auto size = static_cast<std::uint32_t>(2 * block);
    const auto result =
        b.run({"/ES" + hex(address, 1) + "," + hex(size, 1), "/K", "/W" + backup, "/Q"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(after_startup(b, result),
              "\n\rPlan: erase 0, keep 2 of 2 Blocks (0 differ from the Flash), program 0 Bytes, "
              "about 0.0 s on the Chips (at most 0.0 s)\n\r"
              "Backup not needed: no Block changes\n\rPlease Wait...Kept 2 of 2 Blocks\n\r"
              "Erased !\n\r");
    EXPECT_EQ(test::read_file(backup), "older");
}

namespace {

// Runs the utility with its words inside a new user and mount namespace in
// which a tmpfs with the given mount options lies at mount_point; nullopt
// where no such namespace can be made here.
std::optional<test::run_result> run_with_mount(board& b, const fs::path& mount_point,
                                               const std::string& mount_options,
                                               const std::vector<std::string>& words) {
    if (!fs::exists("/usr/bin/unshare")) {
        return std::nullopt;
    }
    fs::create_directories(mount_point);
    std::vector<std::string> args{"-rm",
                                  "/bin/sh",
                                  "-c",
                                  "mount -t tmpfs -o " + mount_options +
                                      " tmpfs \"$1\" || exit 99\nshift\nexec \"$@\"",
                                  "sh",
                                  mount_point.string(),
                                  test::program_path("romwarden")};
    args.insert(args.end(), words.begin(), words.end());
    auto result =
        test::run_program("/usr/bin/unshare", args, {}, {{"ROMWARDEN_BOARD", b.dir().string()}});
    if (result.exit_code == 99) {
        return std::nullopt;
    }
    return result;
}

// The same under a file size limit (SIGXFSZ ignored, so that the write fails).
test::run_result run_with_size_limit(board& b, const std::string& limit,
                                     const std::vector<std::string>& words) {
    std::vector<std::string> args{"-c", "trap '' XFSZ; exec /usr/bin/prlimit \"$@\"", "sh",
                                  "--fsize=" + limit, test::program_path("romwarden")};
    args.insert(args.end(), words.begin(), words.end());
    return test::run_program("/bin/sh", args, {}, {{"ROMWARDEN_BOARD", b.dir().string()}});
}

} // namespace

// A backup that cannot be written, for every reason the system gives, stops
// the run before anything is erased: the failure line follows the Backup
// line, nothing of the update or erase is printed, no registry erase
// follows, and an older backup of that name is as it was.
TEST(Backup, AFailedBackupErasesNothing) {
    enum class how { directory, size_limit, full, read_only, null_device };
    struct failure_case {
        const char* what;
        how way;
        const char* why;
    };
    const failure_case cases[] = {
        {"a directory in its place", how::directory, "cannot open"},
        {"a file size limit", how::size_limit, "File too large"},
        {"a full file system", how::full, "no space"},
        {"a read-only folder", how::read_only, "cannot open"},
        {"the null device", how::null_device, "read back differs"},
    };
    for (const auto* kind : {&rel::chip16, &rel::pair}) {
        for (const auto& c : cases) {
            for (const bool update : {true, false}) {
                SCOPED_TRACE(std::string(kind->name) + ", " + c.what +
                             (update ? ", update" : ", erase"));
                board b(*kind, instant);
                const std::uint32_t block = kind->block;
                const std::string image = rel::random_bytes(std::size_t{2} * block, 3);
                test::write_file(b.path("image.bin"), image);
                const fs::path folder = b.path("card");
                fs::create_directories(folder);
                std::string backup = (folder / "backup.img").string();
                if (c.way == how::directory) {
                    fs::create_directories(backup);
                } else if (c.way == how::null_device) {
                    backup = "/dev/null";
                } else if (c.way != how::full && c.way != how::read_only) {
                    test::write_file(backup, "older");
                }
                std::vector<std::string> words{
                    update ? "/US" + hex(4 * block, 1)
                           : "/ES" + hex(4 * block, 1) + "," + hex(2 * block, 1),
                    "/F" + b.path("image.bin"), "/Y", "/W" + backup, "/Q"};
                const std::string before = b.flash();
                test::run_result result;
                if (c.way == how::size_limit) {
                    result = run_with_size_limit(b, "100000", words);
                } else if (c.way == how::full || c.way == how::read_only) {
                    const auto run = run_with_mount(
                        b, folder, c.way == how::full ? "size=64k" : "ro,size=64k", words);
                    if (!run) {
                        GTEST_SKIP() << "no user and mount namespace here";
                    }
                    result = *run;
                } else {
                    result = b.run(words);
                }
                EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
                const std::string out = after_startup(b, result);
                const std::uint32_t span = kind->reg_base + kind->reg_size - 4 * block;
                const std::string line = backup_line(4 * block, span, backup);
                const std::size_t at = out.find(line);
                ASSERT_NE(at, std::string::npos) << out;
                EXPECT_EQ(out.substr(at + line.size()),
                          "Backup to " + backup + " failed: " + c.why + "\n\r");
                EXPECT_TRUE(b.flash() == before) << "a failed backup let the run erase";
                if (c.way == how::size_limit || c.way == how::directory) {
                    EXPECT_EQ(fs::is_directory(backup) ? "" : test::read_file(backup),
                              c.way == how::directory ? "" : "older");
                }
                // No temporary stays beside the destination.
                if (c.way != how::null_device) {
                    std::size_t entries = 0;
                    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
                        ++entries;
                    }
                    EXPECT_LE(entries, 1U);
                }
            }
        }
    }
}

// A backup path that is the image itself, or one of the board's own files,
// by any name, is refused before anything is done: not even the check runs.
TEST(Backup, APathThatIsTheImageOrABoardFileIsRefusedFirst) {
    board b(rel::chip16, instant);
    const std::string image_path = b.path("image.bin");
    const std::string image = rel::random_bytes(rel::chip16.block, 4);
    test::write_file(image_path, image);
    const std::string link = b.path("link.img");
    fs::create_symlink(image_path, link);
    const std::string hard = b.path("hard.img");
    fs::create_hard_link(b.dir() / "flash.bin", hard);
    fs::create_directories(b.dir() / "Storage Card");
    struct refusal_case {
        const char* what;
        std::string action;
        std::string backup;
    };
    const refusal_case cases[] = {
        {"the image by its name", "/US100000", image_path},
        {"the image through a link", "/US100000", link},
        {"flash.bin by its path", "/US100000", (b.dir() / "flash.bin").string()},
        {"flash.bin through a hard link, for an erase", "/ES100000,1", hard},
        {"board.toml through the card, for the registry", "/Y", "\\Storage Card\\..\\board.toml"},
        {"an empty path", "/ES100000,1", ""},
    };
    const std::string before = b.flash();
    const std::string toml = test::read_file(b.dir() / "board.toml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = b.run({c.action, "/F" + image_path, "/W" + c.backup, "/Q"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(after_startup(b, result), "Backup to " + c.backup + " failed: cannot open\n\r");
        EXPECT_TRUE(b.flash() == before);
        EXPECT_EQ(test::read_file(image_path), image);
        EXPECT_EQ(test::read_file(b.dir() / "board.toml"), toml);
    }
    // The same image named as a backup of a dump is no concern of /W.
    const auto dump = b.run({"/dS0,10", "/F" + b.path("dump.bin"), "/W" + image_path, "/Q"});
    EXPECT_EQ(dump.exit_code, 0);
}

// A block that another process changed after the backup was taken is not
// erased: the run stops before it with the line that names it, and the
// block keeps what that process wrote.
TEST(Backup, ABlockThatChangedSinceItsBackupIsNotErased) {
    board b(rel::pair, "[faults]\nbusy_polls = 100\n");
    const std::uint32_t block = rel::pair.block;
    const std::uint32_t at = 8 * block;
    const std::string image = rel::random_bytes(std::size_t{8} * block, 5);
    test::write_file(b.path("image.bin"), image);
    const std::string backup = b.path("backup.img");
    const std::uint32_t last = at + 7 * block;
    const std::string changed = rel::random_bytes(block, 6);

    rel::flash_lock lock(b.dir());
    auto update = b.spawn({"/US" + hex(at, 1), "/F" + b.path("image.bin"), "/W" + backup, "/Q"});
    rel::lower_priority(update);
    ASSERT_TRUE(rel::take_between_blocks(lock, update, 60)) << "the update was not seen midway";
    // Between two blocks, with the update held at the lock: another writer.
    const int fd = open((b.dir() / "flash.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, changed.data(), block, last), static_cast<ssize_t>(block));
    close(fd);
    lock.release();
    const auto result = test::finish_program(update);
    EXPECT_EQ(result.exit_code, 3);
    const std::string line = "Flash at 0x" + hex(last) + " changed since its Backup\n\r";
    EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(" Wrote"), std::string::npos);
    EXPECT_TRUE(b.flash().substr(last, block) == changed) << "the changed block was erased";
}

// The same for the registry erase after an erase: the registry block that
// changed while the registry question waited stays as it was changed.
TEST(Backup, TheRegistryEraseChecksItsBlocksToo) {
    board b(rel::chip16, instant);
    const std::uint32_t block = rel::chip16.block;
    const std::string backup = b.path("backup.img");
    const std::string go = b.path("go");
    const std::string changed = rel::random_bytes(block, 8);
    const std::string script = "(printf y; while [ ! -e \"$1\" ]; do sleep 0.05; done; printf y) | "
                               "exec \"$2\" /ES100000,1 /Y \"/W$3\"";
    auto run = test::spawn_program(
        "/bin/sh", {"-c", script, "sh", go, test::program_path("romwarden"), backup}, {},
        {{"ROMWARDEN_BOARD", b.dir().string()}});
    // Once the erase is done (its block reads erased), the run waits at the
    // registry question; another writer changes a registry block then.
    rel::flash_view view(b.dir());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!view.equals(0x100000, erased(block), 0, block)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the erase did not happen";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = open((b.dir() / "flash.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint32_t reg = rel::chip16.reg_base + block;
    ASSERT_EQ(pwrite(fd, changed.data(), block, reg), static_cast<ssize_t>(block));
    close(fd);
    test::write_file(go, "");
    const auto result = test::finish_program(run);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(
        result.out.find("Please Wait...Flash at 0x" + hex(reg) + " changed since its Backup\n\r"),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Registry Erased !"), std::string::npos);
    EXPECT_TRUE(b.flash().substr(reg, block) == changed);
    // The registry's first block, before the changed one, was erased.
    EXPECT_TRUE(b.flash().substr(rel::chip16.reg_base, block) == erased(block));
}

// After a failed backup the run asks nothing more: no registry question,
// only the exit prompt.
TEST(Backup, AfterAFailedBackupNoQuestionFollows) {
    board b(rel::chip16, instant);
    const std::string backup = b.path("backup.img");
    fs::create_directories(backup);
    const std::string before = b.flash();
    const auto result = test::run_romwarden(b.dir(), {"/ES100000,1", "/Y", "/W" + backup}, "yyy");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(
        after_startup(b, result),
        "\n\rContinue With Erase? (y/n)" +
            backup_line(0x100000, rel::chip16.reg_base + rel::chip16.reg_size - 0x100000, backup) +
            "Backup to " + backup + " failed: cannot open\n\r\n\r Press 'e'to Exit !");
    EXPECT_TRUE(b.flash() == before);
}
