// romwarden-board: creates, shows and changes the simulated boards that
// romwarden runs against.
#include "platform/host/host.h"
#include "tools/romwarden-board/report.h"

#include "sim/board.h"
#include "sim/board_keys.h"
#include "sim/flash_bank.h"

#include <CLI/CLI.hpp>

#include <algorithm>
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

// The option of one board.toml key: --bus-width for bus_width; a boolean
// also has its --no- form.
struct key_option {
    const sim::board_key* key = nullptr;
    std::string name;
    std::string text;               // an integer or a name
    std::vector<std::string> texts; // an address list
    bool flag = false;              // a boolean
    CLI::Option* option = nullptr;
};

struct create_options {
    std::string dir;
    std::string family;
    std::vector<key_option> keys;
};

std::string option_name(const sim::board_key& key) {
    std::string name = std::string("--") + key.name;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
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

// Puts what the option was given into c; range checks are left to the board
// description, which reports them as the utility would.
void set_key(const key_option& o, sim::board_config& c) {
    const sim::board_key& key = *o.key;
    switch (key.type.kind) {
    case sim::key_kind::integer:
        if (!o.text.empty()) {
            sim::set_key_value(
                key, c, number_option<std::int64_t>(o.name, o.text, sim::key_value_max(key)));
        }
        break;
    case sim::key_kind::boolean:
        if (o.option->count() > 0) {
            sim::set_key_value(key, c, o.flag ? 1 : 0);
        }
        break;
    case sim::key_kind::one_of:
        for (const sim::key_name& choice : key.type.names) {
            if (o.text == choice.name) {
                sim::set_key_value(key, c, choice.value);
            }
        }
        break;
    case sim::key_kind::address_list:
        *sim::key_addresses(key, c) = address_list(o.name, o.texts);
        break;
    }
}

sim::board_config config_from(const create_options& o) {
    sim::board_config c;
    for (const key_option& key : o.keys) {
        set_key(key, c);
    }
    // The keys that say what the board is are always written out.
    c = sim::named_on_new_board(c, false);
    if (o.family == "sa1110") {
        if (c.serial_iobase && *c.serial_iobase != sim::sa1110_serial_iobase) {
            throw CLI::ValidationError("--family", "sa1110 needs --serial-iobase 0xA8050000");
        }
        c.serial_iobase = sim::sa1110_serial_iobase;
    } else if (o.family == "xscale" && c.serial_iobase == sim::sa1110_serial_iobase) {
        throw CLI::ValidationError("--family", "xscale contradicts --serial-iobase 0xA8050000");
    }
    return c;
}

void add_key_option(CLI::App& create, key_option& o) {
    const sim::board_key& key = *o.key;
    switch (key.type.kind) {
    case sim::key_kind::integer:
        o.option = create.add_option(o.name, o.text, key.help)->type_name("NUMBER");
        break;
    case sim::key_kind::boolean:
        o.option = create.add_flag(o.name + ",!--no-" + o.name.substr(2), o.flag, key.help);
        break;
    case sim::key_kind::one_of: {
        std::vector<std::string> names;
        for (const sim::key_name& choice : key.type.names) {
            names.emplace_back(choice.name);
        }
        o.option = create.add_option(o.name, o.text, key.help)->check(CLI::IsMember(names));
        break;
    }
    case sim::key_kind::address_list:
        o.option = create.add_option(o.name, o.texts, key.help)->type_name("ADDR");
        break;
    }
}

void add_create(CLI::App& app, create_options& o) {
    CLI::App* create =
        app.add_subcommand("create", "Create a board: board.toml and an erased flash.bin");
    create->add_option("DIR", o.dir, "Board directory")->required();
    // Every option is bound to its entry: the list is filled before any is added.
    for (const sim::board_key& key : sim::board_keys()) {
        o.keys.push_back({&key, option_name(key), {}, {}, false, nullptr});
    }
    for (key_option& key : o.keys) {
        add_key_option(*create, key);
    }
    create->add_option("--family", o.family, "Processor family: xscale or sa1110")
        ->check(CLI::IsMember({"xscale", "sa1110"}));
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
    // Read no further than the flash holds: a source without end (a device,
    // a pipe) is refused once it passes that.
    const std::uint64_t room = at < desc.flash_size() ? desc.flash_size() - at : 0;
    std::vector<char> bytes(static_cast<std::size_t>(room) + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        fail("cannot read " + file);
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > room) {
        fail(file + " (more than " + std::to_string(room) + " bytes) does not fit the flash at " +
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
    std::string error;
    std::string saved;
    if (std::filesystem::exists(std::filesystem::symlink_status(locks_path))) {
        if (!sim::read_board_file(locks_path, bits.size(), saved, error)) {
            fail(error);
        }
        if (saved.size() != bits.size()) {
            fail(locks_path.string() + " does not match the board (" +
                 (saved.size() > bits.size() ? "more than " + std::to_string(bits.size())
                                             : std::to_string(saved.size())) +
                 " bytes for " + std::to_string(bits.size()) + " blocks)");
        }
        bits.assign(saved.begin(), saved.end());
    }
    const std::uint32_t offset = sim::chip_offset(desc, address);
    for (const int chip : chips) {
        bits.at(bank.lock_index(chip, offset)) = set ? 1 : 0;
    }
    ::munmap(storage, desc.flash_size());
    if (!sim::replace_file(locks_path, bits.data(), bits.size(), error)) {
        fail(error);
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
    // Before anything is opened: no file may take a closed stream's place.
    if (!host_open_standard_streams()) {
        return 1;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "romwarden-board: %s\n", e.what());
        return 1;
    }
}
