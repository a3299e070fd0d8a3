// romwarden-image: inspects, verifies, packs and unpacks the image files that
// romwarden dumps and writes.
#include "platform/host/host.h"
#include "tools/romwarden-image/image_tool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace image_tool;

// A value on the command line that the tool cannot use.
class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Turns an option's text into 32 bits or throws usage_error, which run catches and reports. The
// option's name is passed in only so that the message can say which value was wrong.
std::uint32_t number32(const std::string& name, const std::string& text) {
    const auto value = parse_number(text);
    // The range test has to come before the cast. 4294967295 passes; 4294967296 is refused here,
    // where the cast alone would turn it into 0, a value that several callers take as not given.
    if (!value || *value > UINT32_MAX) {
        throw usage_error(name + ": '" + text + "' is not a number that fits 32 bits");
    }
    return static_cast<std::uint32_t>(*value);
}

// An option left off the command line keeps its empty string, so empty text means not given and
// yields nullopt. Any other text has to be a number, and a bad one throws instead of falling back
// to a default.
std::optional<std::uint32_t> optional32(const std::string& name, const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return number32(name, text);
}

// Combines the bits of all the letters by OR, so order and repeats don't matter: "CC" gives the
// same bits as "C", and empty text gives 0. Letters are compared exactly as typed against
// boot_flag_names, so a new flag needs an entry in that table and in the message below.
std::uint16_t flag_bits(const std::string& letters) {
    std::uint16_t bits = 0;
    for (const char c : letters) {
        bool known = false;
        for (const boot_flag_name& flag : boot_flag_names) {
            if (flag.letter == c) {
                bits = static_cast<std::uint16_t>(bits | flag.bit);
                known = true;
            }
        }
        // The first letter missing from the table ends the whole conversion, so no partly built
        // set of flags gets out.
        if (!known) {
            throw usage_error(std::string("--flags: '") + c +
                              "' is not a boot flag letter (C, P or R)");
        }
    }
    return bits;
}

// Sizes and addresses stay text here, since board_from must tell an option that was not given from
// one given as 0. The bus width can be a plain int because the parser itself limits it to 16 or
// 32.
struct info_options {
    std::vector<std::string> files;
    int bus = 32;
    std::string flash_size, ram, block_size, address, bitmap;
    bool json = false;
};

// Converts the texts into the board that plan_update works with. A size of 0 stands for not given,
// while address and bitmap_size stay optional, so that 0 remains a usable value for them.
board_kind board_from(const info_options& o) {
    board_kind board;
    board.bus_width = o.bus;
    board.flash_size = optional32("--flash-size", o.flash_size).value_or(0);
    board.ram_size = optional32("--ram", o.ram).value_or(0);
    board.block_size = optional32("--block-size", o.block_size).value_or(0);
    board.address = optional32("--address", o.address);
    board.bitmap_size = optional32("--bitmap", o.bitmap);
    // Tests the text as well as the number: without the option both are empty or 0 and that is
    // fine, but a typed 0 would otherwise pass silently as not given. RAM and block size follow
    // the same rule.
    if (!o.flash_size.empty() && board.flash_size == 0) {
        throw usage_error("--flash-size: a flash has more than 0 bytes");
    }
    if (!o.ram.empty() && board.ram_size == 0) {
        throw usage_error("--ram: a board has more than 0 bytes of RAM");
    }
    // A power of two has a single bit set, so clearing the bits below it leaves nothing: 0x20000 &
    // 0x1FFFF is 0 and passes, 0x30000 & 0x2FFFF is 0x20000 and is refused. Zero also passes this
    // test, which is why it has its own check next.
    if (!o.block_size.empty() && (board.block_size & (board.block_size - 1)) != 0) {
        throw usage_error("--block-size: '" + o.block_size + "' is not a power of two");
    }
    if (!o.block_size.empty() && board.block_size == 0) {
        throw usage_error("--block-size: a block has more than 0 bytes");
    }
    return board;
}

// The worse of two exit states.
int worse(int a, int b) {
    // The larger number wins, so this depends on the exit states being numbered by rising
    // severity, with exit_ok the lowest.
    return a > b ? a : b;
}

// Builds the board once, before any file is read, so a bad option ends the command with no report
// printed. After that, each file is handled by itself and only the exit status is carried from one
// to the next.
int run_info(const info_options& o) {
    const board_kind board = board_from(o);
    int status = exit_ok;
    bool first = true;
    for (const std::string& path : o.files) {
        file_facts facts;
        std::string error;
        if (!read_facts(path, facts, error)) {
            complain(error);
            // An unreadable file raises the status but doesn't stop the loop; the files after it
            // are still reported.
            status = worse(status, exit_usage);
            continue;
        }
        const update_plan plan = plan_update(facts, board);
        if (o.json) {
            std::fputs(info_json(facts, plan).c_str(), stdout);
        } else {
            // Puts an empty line between text reports. JSON output gets none, as it is meant to be
            // one object a line.
            std::fputs(((first ? "" : "\n") + info_text(facts, plan)).c_str(), stdout);
        }
        // Cleared only once a report has been printed. If the first file can't be read, the second
        // still starts without an empty line above it.
        first = false;
        // A file that fails trustworthy has already been printed in full by now; the failure shows
        // up in the exit status.
        status = worse(status, trustworthy(facts) ? exit_ok : exit_failed);
    }
    return status;
}

// Folds the status as run_info does, but needs no board, because nothing is placed. A script can
// rely on the exit status alone: it stays exit_ok only if every file was read and found
// trustworthy.
int run_verify(const std::vector<std::string>& files) {
    int status = exit_ok;
    for (const std::string& path : files) {
        file_facts facts;
        std::string error;
        if (!read_facts(path, facts, error)) {
            complain(error);
            status = worse(status, exit_usage);
            continue;
        }
        std::fputs(verify_line(facts).c_str(), stdout);
        status = worse(status, trustworthy(facts) ? exit_ok : exit_failed);
    }
    return status;
}

// Holds the pack values that the parser can't convert itself. finish_pack moves them into
// pack_options after parsing.
struct pack_texts {
    std::string entry, base, ram_reserve, flags;
};

// The parser keeps references to the fields of o and fills them during app.parse, so o has to
// outlive that call. The defaults named in the help texts are not set here: an omitted size or
// address stays empty.
void add_info(CLI::App& app, info_options& o) {
    CLI::App* info = app.add_subcommand(
        "info", "Show every header field, the checksum, and where the update would place the "
                "image and which boot record it would write");
    info->add_option("FILE", o.files, "Image files")->required();
    info->add_option("--bus", o.bus, "Board kind: 16 (one chip) or 32 (a pair); default 32")
        ->check(CLI::IsMember({16, 32}));
    info->add_option("--flash-size", o.flash_size,
                     "Flash size the chip driver reports (e.g. 32M); default: 16M on the 16-bit "
                     "bus, 32M on the pair");
    info->add_option("--ram", o.ram, "RAM size of the board (default 64M)");
    info->add_option("--block-size", o.block_size,
                     "Erase block (default 128K on the 16-bit bus, 256K on the pair)");
    info->add_option("--address", o.address,
                     "Flash address given to the update (default: the operating-system partition, "
                     "as /UO gives)");
    info->add_option("--bitmap", o.bitmap,
                     "A bitmap record of this length stands at the address (type 3 below the top "
                     "of RAM moves past it)");
    info->add_flag("--json", o.json, "One JSON object per file, one a line");
}

// Fills two objects: o directly with paths, type, name and the switch, and t with the texts that
// still need converting. The parser checks that payload, output and type are present and that the
// type is 3, 4, 7 or 8.
void add_pack(CLI::App& app, pack_options& o, pack_texts& t) {
    CLI::App* pack = app.add_subcommand("pack", "Write a header, the payload and the checksum");
    pack->add_option("PAYLOAD", o.payload, "The data behind the header")->required();
    pack->add_option("-o,--output", o.output, "Image file to write")->required();
    pack->add_option("--type", o.type,
                     "3 operating system with boot record, 4 boot loader, 7 boot record at a "
                     "fixed load address, 8 direct at the base address")
        ->required()
        ->check(CLI::IsMember({3, 4, 7, 8}));
    pack->add_option("--entry", t.entry,
                     "Execution address (type 3 below the top of RAM: offset from the load "
                     "address); default 0");
    pack->add_option("--base", t.base,
                     "Load address (types 3 and 7) or flash address (type 8, required)");
    pack->add_flag("--below-ram-top", o.below_ram_top,
                   "Type 3: load below the top of RAM (load flag bit 0)");
    pack->add_option("--ram-reserve", t.ram_reserve,
                     "Type 3 below the top of RAM: bytes kept below the top (default: the "
                     "payload's size)");
    pack->add_option("--flags", t.flags,
                     "Boot flags by letter: C continue with the next file, "
                     "P erase the PSM, R erase the registry");
    pack->add_option("--name", o.name, "Image name, at most 32 characters");
}

struct plan_texts {
    std::string device_code, address, ram;
};

// Unlike info, this has no default for the bus width: it is required, because run_plan looks up
// the chips by device code and width together.
void add_plan(CLI::App& app, plan_options& o, plan_texts& t) {
    CLI::App* plan = app.add_subcommand(
        "plan", "The utility's block plan of the update over a dump of the whole flash: which "
                "blocks it keeps and writes, the bytes it programs, the time on the chips");
    plan->add_option("IMAGE", o.image, "Image file")->required();
    plan->add_option("--flash", o.flash, "Raw dump of the whole flash (as /dA gives)")->required();
    plan->add_option("--device-code", t.device_code,
                     "Device code of the chips, as romwarden-board create names it")
        ->required();
    plan->add_option("--bus-width", o.bus_width, "16 (one chip) or 32 (a pair)")
        ->required()
        ->check(CLI::IsMember({16, 32}));
    plan->add_option("--address", t.address,
                     "Flash address given to the update (default: the operating-system partition, "
                     "as /UO gives)");
    plan->add_option("--ram", t.ram, "RAM size of the board (default 64M)");
    plan->add_flag("--keep", o.keep_unchanged, "Plan as /K: keep the blocks that need no change");
    plan->add_flag("--json", o.json, "One JSON object");
}

// Has to run after app.parse and before run_plan, since until then the device code, address and
// RAM size exist only as text.
void finish_plan(plan_options& o, const plan_texts& t) {
    const std::uint32_t code = number32("--device-code", t.device_code);
    // number32 lets through anything up to 32 bits, so the narrower limit is tested before the
    // cast below. Without it 65537 would become device code 1 and the plan would be made for
    // another chip.
    if (code > 0xFFFF) {
        throw usage_error("--device-code: '" + t.device_code + "' is not a 16-bit code");
    }
    o.device_code = static_cast<std::uint16_t>(code);
    o.address = optional32("--address", t.address);
    o.ram_size = optional32("--ram", t.ram).value_or(0);
    if (!t.ram.empty() && o.ram_size == 0) {
        throw usage_error("--ram: a board has more than 0 bytes of RAM");
    }
}

// The entry point falls back to 0, as its help text says. Base and reserve stay optional, so
// run_pack can tell an omitted value from 0. A bad text throws here, before run_pack is called.
void finish_pack(pack_options& o, const pack_texts& t) {
    o.entry_point = optional32("--entry", t.entry).value_or(0);
    o.base_address = optional32("--base", t.base);
    o.ram_reserve = optional32("--ram-reserve", t.ram_reserve);
    o.boot_flags = flag_bits(t.flags);
}

int run(int argc, char** argv) {
    CLI::App app{"romwarden-image: inspect, verify, pack and unpack romwarden image files"};
    // Exactly one subcommand has to be given. The last return below relies on this when it runs
    // unpack without asking.
    app.require_subcommand(1);

    info_options info;
    add_info(app, info);

    std::vector<std::string> verify_files;
    CLI::App* verify = app.add_subcommand("verify", "The utility's image check, one line per file");
    verify->add_option("FILE", verify_files, "Image files")->required();

    pack_options pack;
    pack_texts pack_text;
    add_pack(app, pack, pack_text);

    plan_options plan;
    plan_texts plan_text;
    add_plan(app, plan, plan_text);

    std::string unpack_file, unpack_payload;
    CLI::App* unpack = app.add_subcommand("unpack", "Write the data after the header");
    unpack->add_option("FILE", unpack_file, "Image file")->required();
    unpack->add_option("-o,--output", unpack_payload, "Payload file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as a ParseError, with code 0, and counts as success.
        // app.exit prints the help or the message; the parser's other codes are folded into
        // exit_usage so that callers see only this tool's exit states.
        const int code = app.exit(e);
        return code == 0 ? exit_ok : exit_usage;
    }
    // The texts are converted only after parsing has succeeded, so usage_error comes from this
    // block and not from the one above.
    try {
        if (app.got_subcommand("info")) {
            return run_info(info);
        }
        if (*verify) {
            return run_verify(verify_files);
        }
        if (app.got_subcommand("plan")) {
            finish_plan(plan, plan_text);
            return run_plan(plan);
        }
        if (app.got_subcommand("pack")) {
            finish_pack(pack, pack_text);
            return run_pack(pack);
        }
        // The other four subcommands have returned by now, so this one must be unpack.
        return run_unpack(unpack_file, unpack_payload);
    } catch (const usage_error& e) {
        complain(e.what());
        return exit_usage;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: no file may take a closed stream's place.
    if (!host_open_standard_streams()) {
        return image_tool::exit_usage;
    }
    // Last stop for standard exceptions that run doesn't handle, such as a failed allocation. They
    // end with a message and exit_usage instead of terminating the process.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        complain(e.what());
        return exit_usage;
    }
}
