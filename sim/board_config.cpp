// board.toml: read through the key table, resolved against the parts table,
// and written back.
#include "sim/board_config.h"

#include "sim/board_keys.h"
#include "sim/flash_bank.h"
#include "sim/parts.h"
#include "sim/toml_prescan.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

namespace sim {
namespace {

// The tables under the top level, in the order board.toml writes them.
constexpr std::array<const char*, 2> sub_tables{"faults", "timing"};
// Text from board.toml that a message quotes.
constexpr std::size_t max_quoted_chars = 40;

std::string hex(std::uint64_t v) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%llX", static_cast<unsigned long long>(v));
    return text.data();
}

// Text from the file as one line of a message: control characters escaped, and
// no more than a short prefix of a long text.
std::string quote_text(std::string_view text, std::size_t max_chars = max_quoted_chars) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < max_chars; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", c);
            out += escaped.data();
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max_chars) {
        out += "...";
    }
    return out;
}

const char* toml_type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// One key of board.toml: its reader takes the node and reports through error.
struct parse_context {
    const std::string& source;
    std::string& error;
    bool fail(const std::string& key, const std::string& text) {
        error = source + ": key '" + key + "': " + text;
        return false;
    }
};

bool read_integer(parse_context& ctx, const std::string& key, const toml::node& node,
                  std::int64_t min, std::int64_t max, std::int64_t& out) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
        return ctx.fail(key, std::string("must be an integer, not ") + toml_type_name(node));
    }
    const std::int64_t v = value->get();
    if (v < min || v > max) {
        const auto bound = [&](std::int64_t b) {
            return max < 0x100 ? std::to_string(b) : hex(static_cast<std::uint64_t>(b));
        };
        return ctx.fail(key, std::to_string(v) + " is out of range (" + bound(min) + " to " +
                                 bound(max) + ")");
    }
    out = v;
    return true;
}

// "16 or 32", "a, b or c".
std::string values_text(std::span<const std::int64_t> values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::to_string(values[i]);
    }
    return text;
}

bool read_number(parse_context& ctx, const board_key& key, const std::string& path,
                 const toml::node& node, board_config& config) {
    std::int64_t v = 0;
    if (!read_integer(ctx, path, node, key.type.min, key.type.max, v)) {
        return false;
    }
    const auto& only = key.type.only;
    if (!only.empty() && std::find(only.begin(), only.end(), v) == only.end()) {
        return ctx.fail(path, std::to_string(v) + " is out of range (" + values_text(only) + ")");
    }
    set_key_value(key, config, v);
    return true;
}

bool read_bool(parse_context& ctx, const board_key& key, const std::string& path,
               const toml::node& node, board_config& config) {
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        return ctx.fail(path, std::string("must be true or false, not ") + toml_type_name(node));
    }
    set_key_value(key, config, value->get() ? 1 : 0);
    return true;
}

bool read_name(parse_context& ctx, const board_key& key, const std::string& path,
               const toml::node& node, board_config& config) {
    std::string choices;
    for (const key_name& entry : key.type.names) {
        choices += choices.empty() ? "" : ", ";
        choices += std::string("\"") + entry.name + "\"";
    }
    const auto* value = node.as_string();
    if (value == nullptr) {
        return ctx.fail(path, "must be one of " + choices + ", not " + toml_type_name(node));
    }
    for (const key_name& entry : key.type.names) {
        if (value->get() == entry.name) {
            set_key_value(key, config, entry.value);
            return true;
        }
    }
    return ctx.fail(path, "\"" + quote_text(value->get()) + "\" is not one of " + choices);
}

bool read_address_list(parse_context& ctx, const board_key& key, const std::string& path,
                       const toml::node& node, board_config& config) {
    const auto* list = node.as_array();
    if (list == nullptr) {
        return ctx.fail(path, std::string("must be an array of flash addresses, not ") +
                                  toml_type_name(node));
    }
    std::vector<std::uint32_t>& out = *key_addresses(key, config);
    out.clear();
    for (const auto& element : *list) {
        std::int64_t v = 0;
        if (!read_integer(ctx, path, element, key.type.min, key.type.max, v)) {
            return false;
        }
        out.push_back(static_cast<std::uint32_t>(v));
    }
    return true;
}

bool read_key(parse_context& ctx, const board_key& key, const std::string& path,
              const toml::node& node, board_config& config) {
    switch (key.type.kind) {
    case key_kind::integer:
        return read_number(ctx, key, path, node, config);
    case key_kind::boolean:
        return read_bool(ctx, key, path, node, config);
    case key_kind::one_of:
        return read_name(ctx, key, path, node, config);
    case key_kind::address_list:
        return read_address_list(ctx, key, path, node, config);
    }
    return false;
}

// The key of that name in a table (null: the top level).
const board_key* find_key(std::string_view name, const char* table) {
    const auto keys = board_keys();
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const board_key& key) {
        const char* its = table_of(key);
        const bool same_table = its == nullptr || table == nullptr
                                    ? its == table
                                    : std::string_view(its) == std::string_view(table);
        return same_table && name == key.name;
    });
    return it == keys.end() ? nullptr : &*it;
}

const char* sub_table_named(std::string_view name) {
    const auto it = std::find_if(sub_tables.begin(), sub_tables.end(),
                                 [&](const char* table) { return name == table; });
    return it == sub_tables.end() ? nullptr : *it;
}

// The keys of the top level (table null) or of [faults] or [timing].
bool read_table(parse_context& ctx, const toml::table& table, const char* table_name,
                board_config& config) {
    const std::string prefix = table_name == nullptr ? "" : std::string(table_name) + ".";
    for (const auto& [name, node] : table) {
        const std::string path = prefix + std::string(name.str());
        const char* sub_table = table_name == nullptr ? sub_table_named(name.str()) : nullptr;
        if (sub_table != nullptr) {
            const auto* keys = node.as_table();
            if (keys == nullptr) {
                return ctx.fail(path, std::string("must be a table, not ") + toml_type_name(node));
            }
            if (!read_table(ctx, *keys, sub_table, config)) {
                return false;
            }
            continue;
        }
        const board_key* key = find_key(name.str(), table_name);
        if (key == nullptr) {
            ctx.error = ctx.source + ": unknown key '" + quote_text(path) + "'";
            return false;
        }
        if (!read_key(ctx, *key, path, node, config)) {
            return false;
        }
    }
    return true;
}

// The value of a key as board.toml writes it; empty while the key is unset.
std::string key_text(const board_key& key, const board_config& config) {
    if (key.type.kind == key_kind::address_list) {
        const std::vector<std::uint32_t>& addresses = *key_addresses(key, config);
        if (addresses.empty()) {
            return "";
        }
        std::string value = "[";
        for (const std::uint32_t address : addresses) {
            value += (value.size() > 1 ? ", " : "") + hex(address);
        }
        return value + "]";
    }
    const std::optional<std::int64_t> value = key_value(key, config);
    if (!value) {
        return "";
    }
    switch (key.type.kind) {
    case key_kind::boolean:
        return *value != 0 ? "true" : "false";
    case key_kind::one_of:
        return std::string("\"") + name_of(key.type.names, *value) + "\"";
    default:
        return key.written.form == key_form::hex ? hex(static_cast<std::uint64_t>(*value))
                                                 : std::to_string(*value);
    }
}

void apply_chip_overrides(const board_config& config, chip_config& chip) {
    chip.manufacturer_code = config.manufacturer_code.value_or(chip.manufacturer_code);
    chip.buffer_code = config.buffer_code.value_or(chip.buffer_code);
    chip.chip_size = config.chip_size.value_or(chip.chip_size);
    chip.block_size = config.block_size.value_or(chip.block_size);
    chip.boot_blocks = config.boot_blocks.value_or(chip.boot_blocks);
    chip.boot_block_size = config.boot_block_size.value_or(chip.boot_block_size);
    chip.locks = config.locks.value_or(chip.locks);
}

bool resolve_chip(parse_context& ctx, const board_config& config, const char* code_key,
                  std::uint16_t code, chip_config& chip) {
    chip = chip_config{};
    chip.device_code = code;
    const bool known = chip_defaults(code, chip);
    const std::uint32_t part_size = chip.chip_size; // 0: a part the model does not know
    apply_chip_overrides(config, chip);
    if (!known && (chip.chip_size == 0 || chip.block_size == 0)) {
        return ctx.fail(code_key, hex(code) +
                                      " is not a part with known geometry: give chip_size and "
                                      "block_size");
    }
    if (!std::has_single_bit(chip.chip_size) || chip.chip_size < 0x10000) {
        return ctx.fail("chip_size",
                        hex(chip.chip_size) + " is out of range (a power of two of 64 KB or more)");
    }
    // The drivers size the chip by its device code: on fewer address lines
    // than the part has, every address past them would reach the start of
    // the chip again.
    if (chip.chip_size < part_size) {
        return ctx.fail("chip_size", hex(chip.chip_size) + " is smaller than " + code_key + " " +
                                         hex(code) + ", a part of " + hex(part_size) + " bytes");
    }
    if (!std::has_single_bit(chip.block_size) || chip.block_size < 0x1000 ||
        chip.block_size > chip.chip_size) {
        return ctx.fail("block_size",
                        hex(chip.block_size) +
                            " is out of range (a power of two from 4 KB up to chip_size)");
    }
    if (chip.boot_blocks != 0) {
        if (!std::has_single_bit(chip.boot_block_size) || chip.boot_block_size > chip.block_size) {
            return ctx.fail("boot_block_size",
                            hex(chip.boot_block_size) +
                                " is out of range (a power of two up to block_size)");
        }
        if (std::uint64_t{chip.boot_blocks} * chip.boot_block_size % chip.block_size != 0 ||
            std::uint64_t{chip.boot_blocks} * chip.boot_block_size >= chip.chip_size) {
            return ctx.fail("boot_blocks", std::to_string(chip.boot_blocks) +
                                               " boot blocks do not fill whole main blocks "
                                               "of the chip");
        }
    }
    return true;
}

bool resolve_faults(parse_context& ctx, const board_faults& faults, board_desc& desc) {
    if (faults.never_ready) {
        const chip_select chip = *faults.never_ready;
        if (desc.chips == 1 && chip == chip_select::high) {
            return ctx.fail("faults.never_ready",
                            "\"high\" names the high chip of a pair; a 16-bit board has one chip");
        }
        desc.low.never_ready = chip != chip_select::high;
        desc.high.never_ready = desc.chips == 2 && chip != chip_select::low;
    }
    const std::uint32_t size = desc.flash_size();
    const auto convert = [&](const char* key, const std::vector<std::uint32_t>& addresses,
                             std::vector<std::uint32_t> chip_config::*field) {
        for (const std::uint32_t address : addresses) {
            if (address >= size) {
                return ctx.fail(key,
                                hex(address) + " lies beyond the flash (" + hex(size) + " bytes)");
            }
            const std::uint32_t offset = chip_offset(desc, address);
            (desc.low.*field).push_back(offset);
            if (desc.chips == 2) {
                (desc.high.*field).push_back(offset);
            }
        }
        return true;
    };
    desc.low.busy_polls = faults.busy_polls;
    desc.high.busy_polls = faults.busy_polls;
    desc.power_cut_after = faults.power_cut_after;
    desc.power_cut_seed = faults.power_cut_seed.value_or(faults.power_cut_after);
    // A worn cell is one byte of one chip: on a pair bit 1 of the address
    // selects the chip, and the chip's unit holds bytes 0 and 1 of it.
    for (const std::uint32_t address : faults.stuck_bits) {
        if (address >= size) {
            return ctx.fail("faults.stuck_bits",
                            hex(address) + " lies beyond the flash (" + hex(size) + " bytes)");
        }
        chip_config& chip = desc.chips == 2 && (address & 2) != 0 ? desc.high : desc.low;
        chip.stuck_bits.push_back(chip_offset(desc, address) | (address & 1));
    }
    return convert("faults.erase_fails", faults.erase_fails, &chip_config::erase_fails) &&
           convert("faults.program_fails", faults.program_fails, &chip_config::program_fails) &&
           convert("faults.vpp_low", faults.vpp_low, &chip_config::vpp_low_blocks) &&
           convert("faults.locked_down", faults.locked_down, &chip_config::locked_down) &&
           convert("faults.sequence_errors", faults.sequence_errors, &chip_config::sequence_errors);
}

// A time in microseconds on the board's clock in nanoseconds.
std::uint64_t ns_of_us(double us) {
    return static_cast<std::uint64_t>(std::llround(us * 1000.0));
}

// The times of a chip's operations: each key where given, else the part's
// typical time times the factor (a part without times in the table: 0).
void resolve_chip_times(const board_timing& timing, chip_config& chip) {
    const part_times* typical = nullptr;
    if (const flash_part* part = find_part(chip.device_code); part != nullptr) {
        typical = part->times;
    }
    const double factor = timing.factor.value_or(1);
    const auto time = [&](const std::optional<std::uint32_t>& key, double part_times::*field) {
        if (key) {
            return ns_of_us(*key);
        }
        return typical == nullptr ? 0 : ns_of_us(typical->*field * factor);
    };
    chip.times.erase = time(timing.erase_us, &part_times::block_erase);
    chip.times.parameter_erase = time(timing.parameter_erase_us, &part_times::parameter_erase);
    chip.times.buffer_program = time(timing.buffer_program_us, &part_times::buffer_program);
    chip.times.word_program = time(timing.word_program_us, &part_times::word_program);
    chip.times.lock_clear = time(timing.lock_clear_us, &part_times::clear_locks);
    chip.times.lock_set = time(timing.lock_set_us, &part_times::set_lock);
    chip.times.buffer_request = time(timing.buffer_request_us, &part_times::buffer_request);
}

void resolve_timing(const board_timing& timing, board_desc& desc) {
    resolve_chip_times(timing, desc.low);
    resolve_chip_times(timing, desc.high);
    desc.rates.spin_unit_ns = *timing.spin_unit_ns;
    desc.rates.bus_cycle_ns = *timing.bus_cycle_ns;
    desc.card_kb_s = *timing.card_kb_s;
}

} // namespace

bool parse_board_config(std::string_view text, const std::string& source, board_config& config,
                        std::string& error) {
    config = board_config{};
    // Refused before the parser sees it (sim/toml_prescan.h).
    if (text.size() > max_board_toml_bytes) {
        error = source + ": more than " + std::to_string(max_board_toml_bytes) +
                " bytes; a board description is a few hundred";
        return false;
    }
    if (const toml_refusal refusal = prescan_toml(text, max_board_toml_nesting);
        refusal.line != 0) {
        error = source + ":" + std::to_string(refusal.line) + ": " + refusal.what;
        return false;
    }
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " +
                quote_text(e.description(), 4 * max_quoted_chars);
        return false;
    }
    parse_context ctx{source, error};
    return read_table(ctx, table, nullptr, config);
}

bool resolve_board(const board_config& config, const std::string& source, board_desc& desc,
                   std::string& error) {
    parse_context ctx{source, error};
    desc = board_desc{};
    // Every key with one default value has it from here on; the rest come
    // from the part (by device) or from other keys.
    const board_config filled = with_fixed_defaults(config);
    const std::uint32_t bus_width = *filled.bus_width;
    if (bus_width != 16 && bus_width != 32) {
        return ctx.fail("bus_width", std::to_string(bus_width) + " is out of range (16 or 32)");
    }
    desc.chips = bus_width == 16 ? 1 : 2;
    const std::uint16_t low_code = *filled.device_code;
    const std::uint16_t high_code = filled.device_code_high.value_or(low_code);
    if (!resolve_chip(ctx, filled, "device_code", low_code, desc.low)) {
        return false;
    }
    if (desc.chips == 2) {
        if (!resolve_chip(ctx, filled, "device_code_high", high_code, desc.high)) {
            return false;
        }
        if (desc.high.chip_size != desc.low.chip_size) {
            return ctx.fail("device_code_high", hex(high_code) + " is a part of " +
                                                    hex(desc.high.chip_size) +
                                                    " bytes; the chips of a pair have one size (" +
                                                    hex(desc.low.chip_size) + ")");
        }
    } else {
        desc.high = desc.low;
    }
    if (std::uint64_t{desc.low.chip_size} * static_cast<std::uint32_t>(desc.chips) >
        max_flash_bytes) {
        return ctx.fail("chip_size", hex(desc.low.chip_size) + " makes a flash larger than the " +
                                         hex(max_flash_bytes) + " bytes of the flash windows");
    }
    const std::uint32_t bus_block = std::max(desc.low.block_size, desc.high.block_size) *
                                    static_cast<std::uint32_t>(desc.chips);
    if (bus_block > max_bus_block) {
        return ctx.fail("block_size", hex(bus_block) + " bytes per erase block of the bus exceed " +
                                          hex(max_bus_block));
    }
    desc.serial_iobase = filled.serial_iobase;
    desc.family =
        filled.serial_iobase == sa1110_serial_iobase ? cpu_family::sa1110 : cpu_family::xscale;
    desc.boot_width_register = filled.boot_width_register.value_or(
        derived_boot_width_register(desc.family, desc.bus_width()));
    desc.sdram_config = *filled.sdram_config;
    desc.board_library = *filled.board_library;
    desc.reset_export = *filled.reset_export;
    desc.hal_reboot = *filled.hal_reboot;
    resolve_timing(filled.timing, desc);
    return resolve_faults(ctx, filled.faults, desc);
}

std::string format_board_config(const board_config& config) {
    std::string text = "# Simulated board of romwarden. Absent keys take their defaults.\n";
    std::array<std::string, sub_tables.size()> tables;
    for (const board_key& key : board_keys()) {
        const std::string value = key_text(key, config);
        if (value.empty()) {
            continue;
        }
        const char* table = table_of(key);
        std::string& into =
            table == nullptr
                ? text
                : tables[static_cast<std::size_t>(
                      std::find(sub_tables.begin(), sub_tables.end(), sub_table_named(table)) -
                      sub_tables.begin())];
        into += std::string(key.name) + " = " + value + "\n";
    }
    for (std::size_t i = 0; i < sub_tables.size(); ++i) {
        if (!tables[i].empty()) {
            text += std::string("\n[") + sub_tables[i] + "]\n" + tables[i];
        }
    }
    return text;
}

const char* lock_model_name(lock_model model) {
    const char* name = name_of(lock_model_names(), static_cast<std::int64_t>(model));
    return name != nullptr ? name : "none";
}

const char* family_name(cpu_family family) {
    return family == cpu_family::xscale ? "XScale" : "SA-1110";
}

std::uint32_t derived_boot_width_register(cpu_family family, int bus_width) {
    // MSC0 bit RBW0: set for a 16-bit boot ROM (bit 3 on XScale, bit 2 on SA-1110).
    if (bus_width != 16) {
        return 0;
    }
    return family == cpu_family::xscale ? 0x8 : 0x4;
}

std::uint32_t chip_offset(const board_desc& desc, std::uint32_t flash_address) {
    // On a pair each 32-bit unit holds one 16-bit unit of each chip.
    return desc.chips == 2 ? (flash_address >> 2) << 1 : flash_address;
}

} // namespace sim
