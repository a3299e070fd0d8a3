// romwarden-board: creates, shows and changes the simulated boards that
// romwarden runs against.
#include "tools/romwarden-board/report.h"

#include "sim/board.h"
#include "sim/flash_bank.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A number as scripts write it: decimal or 0x hexadecimal, with an optional
// K or M (binary kilo and mega) after it.
std::optional<std::uint64_t> parse_number(const std::string& text) {
    if (text.empty() || text[0] == '-') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    std::uint64_t value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) {
        return std::nullopt;
    }
    const std::string suffix(end);
    if (suffix == "K" || suffix == "k") {
        value *= 1024;
    } else if (suffix == "M" || suffix == "m") {
        value *= std::uint64_t{1024} * 1024;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    return value;
}

// A CLI11 validator-and-converter for numbers up to max.
template <typename T>
T number_option(const std::string& name, const std::string& text, std::uint64_t max) {
    const auto value = parse_number(text);
    if (!value || *value > max) {
        throw CLI::ValidationError(name,
                                   "'" + text + "' is not a number up to " + std::to_string(max));
    }
    return static_cast<T>(*value);
}

struct create_options {
    std::string dir;
    std::string bus_width, device_code, device_code_high, manufacturer_code, buffer_code;
    std::string chip_size, block_size, boot_blocks, boot_block_size;
    std::string lock_model, family, serial_iobase, boot_width_register, sdram_config;
    bool board_library = true, reset_export = true, hal_reboot = true;
    CLI::Option* board_library_opt = nullptr;
    CLI::Option* reset_export_opt = nullptr;
    CLI::Option* hal_reboot_opt = nullptr;
    std::string never_ready;
    std::vector<std::string> erase_fails, program_fails;
    std::string busy_polls;
};

template <typename T>
void set_number(std::optional<T>& field, const std::string& name, const std::string& text,
                std::uint64_t max) {
    if (!text.empty()) {
        field = number_option<T>(name, text, max);
    }
}

std::vector<std::uint32_t> address_list(const std::string& name,
                                        const std::vector<std::string>& texts) {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(texts.size());
    for (const std::string& text : texts) {
        addresses.push_back(number_option<std::uint32_t>(name, text, 0xFFFFFFFF));
    }
    return addresses;
}

sim::board_config config_from(const create_options& o) {
    sim::board_config c;
    set_number(c.bus_width, "--bus-width", o.bus_width, 0xFFFFFFFF);
    set_number(c.device_code, "--device-code", o.device_code, 0xFFFF);
    // The two keys that say what the board is are always written out.
    c.bus_width = c.bus_width.value_or(32);
    c.device_code = c.device_code.value_or(0x0018);
    set_number(c.device_code_high, "--device-code-high", o.device_code_high, 0xFFFF);
    set_number(c.manufacturer_code, "--manufacturer-code", o.manufacturer_code, 0xFFFF);
    set_number(c.buffer_code, "--buffer-code", o.buffer_code, 0xFF);
    set_number(c.chip_size, "--chip-size", o.chip_size, 0xFFFFFFFF);
    set_number(c.block_size, "--block-size", o.block_size, 0xFFFFFFFF);
    set_number(c.boot_blocks, "--boot-blocks", o.boot_blocks, 0xFFFFFFFF);
    set_number(c.boot_block_size, "--boot-block-size", o.boot_block_size, 0xFFFFFFFF);
    set_number(c.serial_iobase, "--serial-iobase", o.serial_iobase, 0xFFFFFFFF);
    set_number(c.boot_width_register, "--boot-width-register", o.boot_width_register, 0xFFFFFFFF);
    set_number(c.sdram_config, "--sdram-config", o.sdram_config, 0xFFFFFFFF);
    if (!o.lock_model.empty()) {
        c.locks = o.lock_model == "none"         ? sim::lock_model::none
                  : o.lock_model == "persistent" ? sim::lock_model::persistent
                                                 : sim::lock_model::power_on_locked;
    }
    if (o.family == "sa1110") {
        if (c.serial_iobase && *c.serial_iobase != sim::sa1110_serial_iobase) {
            throw CLI::ValidationError("--family", "sa1110 needs --serial-iobase 0xA8050000");
        }
        c.serial_iobase = sim::sa1110_serial_iobase;
    } else if (o.family == "xscale" && c.serial_iobase == sim::sa1110_serial_iobase) {
        throw CLI::ValidationError("--family", "xscale contradicts --serial-iobase 0xA8050000");
    }
    if (o.board_library_opt->count() > 0) {
        c.board_library = o.board_library;
    }
    if (o.reset_export_opt->count() > 0) {
        c.reset_export = o.reset_export;
    }
    if (o.hal_reboot_opt->count() > 0) {
        c.hal_reboot = o.hal_reboot;
    }
    if (!o.never_ready.empty()) {
        c.faults.never_ready = o.never_ready == "low"    ? sim::chip_select::low
                               : o.never_ready == "high" ? sim::chip_select::high
                                                         : sim::chip_select::both;
    }
    c.faults.erase_fails = address_list("--erase-fails", o.erase_fails);
    c.faults.program_fails = address_list("--program-fails", o.program_fails);
    if (!o.busy_polls.empty()) {
        c.faults.busy_polls =
            number_option<std::uint32_t>("--busy-polls", o.busy_polls, 0xFFFFFFFF);
    }
    return c;
}

void add_create(CLI::App& app, create_options& o) {
    CLI::App* create =
        app.add_subcommand("create", "Create a board: board.toml and an erased flash.bin");
    create->add_option("DIR", o.dir, "Board directory")->required();
    create->add_option("--bus-width", o.bus_width, "16 (one chip) or 32 (a pair)")
        ->type_name("NUMBER");
    create
        ->add_option("--device-code", o.device_code, "Device code of the chip (low chip of a pair)")
        ->type_name("NUMBER");
    create->add_option("--device-code-high", o.device_code_high, "Device code of the high chip")
        ->type_name("NUMBER");
    create->add_option("--manufacturer-code", o.manufacturer_code, "Manufacturer code")
        ->type_name("NUMBER");
    create
        ->add_option("--buffer-code", o.buffer_code,
                     "Write buffer of 2^n bytes (identifier unit 0x2A)")
        ->type_name("NUMBER");
    create->add_option("--chip-size", o.chip_size, "Bytes of one chip (e.g. 16M)")
        ->type_name("NUMBER");
    create->add_option("--block-size", o.block_size, "Main block of one chip (e.g. 128K)")
        ->type_name("NUMBER");
    create->add_option("--boot-blocks", o.boot_blocks, "Number of boot (parameter) blocks")
        ->type_name("NUMBER");
    create->add_option("--boot-block-size", o.boot_block_size, "Size of one boot block")
        ->type_name("NUMBER");
    create->add_option("--lock-model", o.lock_model, "none, persistent or power-on-locked")
        ->check(CLI::IsMember({"none", "persistent", "power-on-locked"}));
    create->add_option("--family", o.family, "Processor family: xscale or sa1110")
        ->check(CLI::IsMember({"xscale", "sa1110"}));
    create
        ->add_option("--serial-iobase", o.serial_iobase,
                     "Registry value Drivers\\BuiltIn\\Serial IoBase")
        ->type_name("NUMBER");
    create
        ->add_option("--boot-width-register", o.boot_width_register,
                     "Boot-width register word (default: from the bus width and family)")
        ->type_name("NUMBER");
    create->add_option("--sdram-config", o.sdram_config, "SDRAM configuration word (0xC9: 64 MB)")
        ->type_name("NUMBER");
    o.board_library_opt = create->add_flag("--board-library,!--no-board-library", o.board_library,
                                           "Board library mtxsvc_app.dll present");
    o.reset_export_opt = create->add_flag("--reset-export,!--no-reset-export", o.reset_export,
                                          "The library exports ResetAfter_us");
    o.hal_reboot_opt = create->add_flag("--hal-reboot,!--no-hal-reboot", o.hal_reboot,
                                        "The kernel honours the reboot request");
    create
        ->add_option("--never-ready", o.never_ready, "Fault: chip never ready (low, high or both)")
        ->check(CLI::IsMember({"low", "high", "both"}));
    create
        ->add_option("--erase-fails", o.erase_fails,
                     "Fault: flash addresses whose blocks refuse to erase")
        ->type_name("ADDR");
    create
        ->add_option("--program-fails", o.program_fails,
                     "Fault: flash addresses whose blocks refuse to program")
        ->type_name("ADDR");
    create->add_option("--busy-polls", o.busy_polls, "Fault: status reads an operation stays busy")
        ->type_name("NUMBER");
}

// The board tool changes the flash and lock bits only while it holds the
// board's "Flash Control" lock, as the utility does.
class board_lock {
  public:
    explicit board_lock(const std::filesystem::path& dir)
        : fd_(::open((dir / "Flash Control.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~board_lock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    board_lock(const board_lock&) = delete;
    board_lock& operator=(const board_lock&) = delete;

  private:
    int fd_;
};

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "romwarden-board: %s\n", text.c_str());
    std::exit(1);
}

sim::board_desc load(const std::string& dir) {
    sim::board_desc desc;
    std::string error;
    if (!sim::load_board_desc(dir, desc, error)) {
        fail(error);
    }
    return desc;
}

void run_load(const std::string& dir, const std::string& file, const std::string& at_text) {
    const sim::board_desc desc = load(dir);
    const std::uint32_t at = number_option<std::uint32_t>("--at", at_text, 0xFFFFFFFF);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fail("cannot read " + file);
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (std::uint64_t{at} + bytes.size() > desc.flash_size()) {
        fail(file + " (" + std::to_string(bytes.size()) + " bytes) does not fit the flash at " +
             std::to_string(at) + " (flash of " + std::to_string(desc.flash_size()) + " bytes)");
    }
    const board_lock lock(dir);
    const std::filesystem::path flash = std::filesystem::path(dir) / "flash.bin";
    const int fd = ::open(flash.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot write " + flash.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n <= 0 && errno != EINTR) {
            fail("cannot write " + flash.string() + ": " + std::strerror(errno));
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    std::printf("loaded %zu bytes at 0x%08X\n", bytes.size(), at);
}

void run_lock(const std::string& dir, const std::string& address_text, const std::string& chip_text,
              bool set) {
    const sim::board_desc desc = load(dir);
    const std::uint32_t address = number_option<std::uint32_t>("ADDR", address_text, 0xFFFFFFFF);
    if (address >= desc.flash_size()) {
        fail("address " + address_text + " lies beyond the flash");
    }
    std::vector<int> chips;
    if (chip_text == "low" || (chip_text.empty() && desc.chips == 1)) {
        chips = {0};
    } else if (chip_text == "high") {
        if (desc.chips == 1) {
            fail("--chip high: a 16-bit board has one chip");
        }
        chips = {1};
    } else if (chip_text == "both" || chip_text.empty()) {
        chips = desc.chips == 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
    }
    for (const int chip : chips) {
        const sim::chip_config& c = chip == 0 ? desc.low : desc.high;
        if (c.locks == sim::lock_model::none) {
            fail("the chip has no block locking (lock model none)");
        }
        if (c.locks == sim::lock_model::power_on_locked) {
            fail("the chip locks every block at power-on (lock model power-on-locked); its lock "
                 "bits do not persist");
        }
    }
    const std::filesystem::path flash = std::filesystem::path(dir) / "flash.bin";
    const board_lock lock(dir);
    const int fd = ::open(flash.c_str(), O_RDONLY | O_CLOEXEC);
    void* storage =
        fd < 0 ? MAP_FAILED
               : ::mmap(nullptr, desc.flash_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (storage == MAP_FAILED) {
        fail("cannot read " + flash.string());
    }
    ::close(fd);
    const sim::flash_bank bank(static_cast<std::uint8_t*>(storage), desc.chips, desc.low,
                               desc.high);
    const std::filesystem::path locks_path = std::filesystem::path(dir) / "locks.bin";
    std::vector<std::uint8_t> bits = bank.lock_bits();
    std::ifstream in(locks_path, std::ios::binary);
    if (in) {
        const std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        if (saved.size() != bits.size()) {
            fail(locks_path.string() + " does not match the board (" +
                 std::to_string(saved.size()) + " bytes for " + std::to_string(bits.size()) +
                 " blocks)");
        }
        bits = saved;
    }
    const std::uint32_t offset = sim::chip_offset(desc, address);
    for (const int chip : chips) {
        bits.at(bank.lock_index(chip, offset)) = set ? 1 : 0;
    }
    ::munmap(storage, desc.flash_size());
    std::ofstream out(locks_path.string() + ".new", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bits.data()),
              static_cast<std::streamsize>(bits.size()));
    out.close();
    if (!out || std::rename((locks_path.string() + ".new").c_str(), locks_path.c_str()) != 0) {
        fail("cannot write " + locks_path.string());
    }
}

} // namespace

namespace {

int run(int argc, char** argv) {
    CLI::App app{"romwarden-board: simulated boards for romwarden"};
    app.require_subcommand(1);

    create_options create;
    add_create(app, create);

    std::string show_dir;
    CLI::App* show =
        app.add_subcommand("show", "Show a board, its partition table, lock bits and events");
    show->add_option("DIR", show_dir, "Board directory")->required();

    std::string load_dir, load_file, load_at = "0";
    CLI::App* load_cmd = app.add_subcommand("load", "Put the bytes of a file into flash.bin");
    load_cmd->add_option("DIR", load_dir, "Board directory")->required();
    load_cmd->add_option("FILE", load_file, "File to load")->required();
    load_cmd->add_option("--at", load_at, "Flash address of the first byte (default 0)")
        ->type_name("ADDR");

    std::string lock_dir, lock_address, lock_chip;
    const auto add_lock = [&](const char* name, const char* help) {
        CLI::App* cmd = app.add_subcommand(name, help);
        cmd->add_option("DIR", lock_dir, "Board directory")->required();
        cmd->add_option("ADDR", lock_address, "Flash address inside the block")
            ->required()
            ->type_name("ADDR");
        cmd->add_option("--chip", lock_chip, "low, high or both (a pair's default: both)")
            ->check(CLI::IsMember({"low", "high", "both"}));
        return cmd;
    };
    CLI::App* lock_cmd = add_lock("lock", "Set the lock bit of the block holding ADDR");
    CLI::App* unlock_cmd = add_lock("unlock", "Clear the lock bit of the block holding ADDR");

    try {
        app.parse(argc, argv);
        if (app.got_subcommand("create")) {
            std::string error;
            if (!sim::create_board(create.dir, config_from(create), error)) {
                fail(error);
            }
        } else if (*show) {
            std::fputs(board_report(show_dir, load(show_dir)).c_str(), stdout);
        } else if (*load_cmd) {
            run_load(load_dir, load_file, load_at);
        } else if (*lock_cmd || *unlock_cmd) {
            run_lock(lock_dir, lock_address, lock_chip, lock_cmd->parsed());
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "romwarden-board: %s\n", e.what());
        return 1;
    }
}
