// The table of board.toml keys and the access to the members they set.
#include "sim/board_keys.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <type_traits>

namespace sim {
namespace {

constexpr std::int64_t u16_max = 0xFFFF;
constexpr std::int64_t u32_max = 0xFFFFFFFF;

constexpr std::array<std::int64_t, 2> bus_widths{16, 32};

// The slowest board: a part 1,000 times its typical times, an operation of
// 100 s (a J3 erase takes 1 s, 16 s at the maximum its CFI query gives), a
// clock step of 100 us. A spin_delay unit takes some time: a poll that
// waits for time to pass must see it pass.
constexpr std::int64_t max_time_factor = 1000;
constexpr std::int64_t max_operation_us = 100'000'000;
constexpr std::int64_t max_clock_step_ns = 100'000;
constexpr std::int64_t max_card_kb_s = 10'000'000;

constexpr std::array<key_name, 3> lock_models{{
    {static_cast<std::int64_t>(lock_model::none), "none"},
    {static_cast<std::int64_t>(lock_model::persistent), "persistent"},
    {static_cast<std::int64_t>(lock_model::power_on_locked), "power-on-locked"},
}};

constexpr std::array<key_name, 3> chip_selects{{
    {static_cast<std::int64_t>(chip_select::low), "low"},
    {static_cast<std::int64_t>(chip_select::high), "high"},
    {static_cast<std::int64_t>(chip_select::both), "both"},
}};

// An absent key whose value comes from the part's datasheet row, from other
// keys, or that means "not there".
constexpr std::optional<std::int64_t> by_device;
constexpr std::optional<std::int64_t> derived;
constexpr std::optional<std::int64_t> absent;

// A boolean, a name and an address list each have one form.
constexpr key_written plain{};
constexpr key_written decimal{key_form::decimal};
constexpr key_written hex{key_form::hex};
constexpr key_written decimal_on_every_board{key_form::decimal, key_named::every_board};
constexpr key_written hex_on_every_board{key_form::hex, key_named::every_board};
constexpr key_written hex_on_the_default_board{key_form::hex, key_named::default_board};

constexpr auto keys = std::to_array<board_key>({
    {"bus_width", &board_config::bus_width, integer(0, u32_max, bus_widths), 32,
     decimal_on_every_board, "16 (one chip) or 32 (a pair)"},
    {"device_code", &board_config::device_code, integer(0, u16_max), 0x0018, hex_on_every_board,
     "Device code of the chip (low chip of a pair)"},
    {"device_code_high", &board_config::device_code_high, integer(0, u16_max), derived, hex,
     "Device code of the high chip"},
    {"manufacturer_code", &board_config::manufacturer_code, integer(0, u16_max), 0x0089, hex,
     "Manufacturer code"},
    // A buffer of 2^n bytes up to 1 KB; 0: a part without a write buffer.
    {"buffer_code", &board_config::buffer_code, integer(0, 10), by_device, decimal,
     "Write buffer of 2^n bytes (identifier unit 0x2A)"},
    {"chip_size", &board_config::chip_size, integer(1, max_flash_bytes), by_device, hex,
     "Bytes of one chip (e.g. 16M)"},
    {"block_size", &board_config::block_size, integer(1, max_bus_block), by_device, hex,
     "Main block of one chip (e.g. 128K)"},
    {"boot_blocks", &board_config::boot_blocks, integer(0, 256), by_device, decimal,
     "Number of boot (parameter) blocks"},
    {"boot_block_size", &board_config::boot_block_size, integer(1, max_bus_block), by_device, hex,
     "Size of one boot block"},
    {"lock_model", &board_config::locks, one_of(lock_models), by_device, plain,
     "none, persistent or power-on-locked"},
    {"serial_iobase", &board_config::serial_iobase, integer(0, u32_max), absent, hex,
     "Registry value Drivers\\BuiltIn\\Serial IoBase"},
    {"boot_width_register", &board_config::boot_width_register, integer(0, u32_max), derived, hex,
     "Boot-width register word (default: from the bus width and family)"},
    {"sdram_config", &board_config::sdram_config, integer(0, u32_max), 0xC9,
     hex_on_the_default_board, "SDRAM configuration word (0xC9: 64 MB)"},
    {"board_library", &board_config::board_library, boolean, 1, plain,
     "Board library mtxsvc_app.dll present"},
    {"reset_export", &board_config::reset_export, boolean, 1, plain,
     "The library exports ResetAfter_us"},
    {"hal_reboot", &board_config::hal_reboot, boolean, 1, plain,
     "The kernel honours the reboot request"},
    {"never_ready", &board_faults::never_ready, one_of(chip_selects), absent, plain,
     "Fault: chip never ready (low, high or both)"},
    {"erase_fails", &board_faults::erase_fails, address_list(0, max_flash_bytes - 1), absent, plain,
     "Fault: flash addresses whose blocks refuse to erase"},
    {"program_fails", &board_faults::program_fails, address_list(0, max_flash_bytes - 1), absent,
     plain, "Fault: flash addresses whose blocks refuse to program"},
    {"busy_polls", &board_faults::busy_polls, integer(0, u32_max), 0, decimal,
     "Fault: status reads an operation stays busy"},
    {"vpp_low", &board_faults::vpp_low, address_list(0, max_flash_bytes - 1), absent, plain,
     "Fault: flash addresses whose blocks see the program/erase voltage low"},
    {"locked_down", &board_faults::locked_down, address_list(0, max_flash_bytes - 1), absent, plain,
     "Fault: flash addresses whose blocks stay locked (locked down)"},
    {"sequence_errors", &board_faults::sequence_errors, address_list(0, max_flash_bytes - 1),
     absent, plain, "Fault: flash addresses whose blocks take a confirm as a wrong command"},
    {"stuck_bits", &board_faults::stuck_bits, address_list(0, max_flash_bytes - 1), absent, plain,
     "Fault: flash addresses of bytes whose bit 0 stays 1 when programmed"},
    {"power_cut_after", &board_faults::power_cut_after, integer(0, u32_max), 0, decimal,
     "Fault: the power fails after this flash bus access of the run"},
    {"power_cut_seed", &board_faults::power_cut_seed, integer(0, u32_max), absent, decimal,
     "Fault: the seed of what a power cut tears (default: power_cut_after)"},
    // 1: the parts take their datasheet times; 0: every operation without a
    // time of its own completes at once.
    {"factor", &board_timing::factor, integer(0, max_time_factor), 1, decimal,
     "Timing: the part's typical times times this (0: at once)"},
    {"erase_us", &board_timing::erase_us, integer(0, max_operation_us), by_device, decimal,
     "Timing: microseconds a main block erase takes"},
    {"parameter_erase_us", &board_timing::parameter_erase_us, integer(0, max_operation_us),
     by_device, decimal, "Timing: microseconds a parameter block erase takes"},
    {"buffer_program_us", &board_timing::buffer_program_us, integer(0, max_operation_us), by_device,
     decimal, "Timing: microseconds a write-buffer program takes"},
    {"word_program_us", &board_timing::word_program_us, integer(0, max_operation_us), by_device,
     decimal, "Timing: microseconds a word program takes"},
    {"lock_clear_us", &board_timing::lock_clear_us, integer(0, max_operation_us), by_device,
     decimal, "Timing: microseconds a lock-bit clear takes"},
    {"lock_set_us", &board_timing::lock_set_us, integer(0, max_operation_us), by_device, decimal,
     "Timing: microseconds a lock-bit set takes"},
    {"buffer_request_us", &board_timing::buffer_request_us, integer(0, max_operation_us), by_device,
     decimal, "Timing: microseconds until a requested write buffer is available"},
    {"spin_unit_ns", &board_timing::spin_unit_ns, integer(1, max_clock_step_ns), 250, decimal,
     "Timing: nanoseconds of the board's clock per spin_delay unit"},
    {"bus_cycle_ns", &board_timing::bus_cycle_ns, integer(0, max_clock_step_ns), 120, decimal,
     "Timing: nanoseconds of the board's clock per flash bus access"},
    // The estimate prices the image file's reads at the card's speed
    // (sim/card.h); 4096: 4 MB a second.
    {"card_kb_s", &board_timing::card_kb_s, integer(1, max_card_kb_s), 4096, decimal,
     "Timing: kilobytes a second the storage card reads (in the estimate only)"},
});

// The member itself, wherever it lies.
template <typename T> T& member_of(board_config& c, T board_config::*m) {
    return c.*m;
}
template <typename T> T& member_of(board_config& c, T board_faults::*m) {
    return c.faults.*m;
}
template <typename T> const T& member_of(const board_config& c, T board_config::*m) {
    return c.*m;
}
template <typename T> const T& member_of(const board_config& c, T board_faults::*m) {
    return c.faults.*m;
}
template <typename T> T& member_of(board_config& c, T board_timing::*m) {
    return c.timing.*m;
}
template <typename T> const T& member_of(const board_config& c, T board_timing::*m) {
    return c.timing.*m;
}

template <typename T> std::optional<std::int64_t> value_of(const std::optional<T>& v) {
    return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
}
std::optional<std::int64_t> value_of(std::uint32_t count) {
    return count == 0 ? std::nullopt : std::optional<std::int64_t>(count);
}
std::optional<std::int64_t> value_of(const std::vector<std::uint32_t>& /*list*/) {
    return std::nullopt;
}

template <typename T> void assign(std::optional<T>& v, std::int64_t value) {
    v = static_cast<T>(value);
}
void assign(std::uint32_t& count, std::int64_t value) {
    count = static_cast<std::uint32_t>(value);
}
void assign(std::vector<std::uint32_t>& /*list*/, std::int64_t /*value*/) {}

template <typename T> std::uint64_t max_of(const std::optional<T>& /*v*/) {
    if constexpr (std::is_integral_v<T>) {
        return std::numeric_limits<T>::max();
    } else {
        return 0; // a name: its value is no number to give
    }
}
std::uint64_t max_of(std::uint32_t /*count*/) {
    return std::numeric_limits<std::uint32_t>::max();
}
std::uint64_t max_of(const std::vector<std::uint32_t>& /*list*/) {
    return std::numeric_limits<std::uint32_t>::max();
}

template <typename T> auto* list_of(T& member) {
    using list = std::conditional_t<std::is_const_v<T>, const std::vector<std::uint32_t>,
                                    std::vector<std::uint32_t>>;
    if constexpr (std::is_same_v<std::remove_const_t<T>, std::vector<std::uint32_t>>) {
        return &member;
    } else {
        return static_cast<list*>(nullptr);
    }
}

template <typename T> constexpr const char* table_of_member(T board_config::* /*m*/) {
    return nullptr;
}
template <typename T> constexpr const char* table_of_member(T board_faults::* /*m*/) {
    return "faults";
}
template <typename T> constexpr const char* table_of_member(T board_timing::* /*m*/) {
    return "timing";
}

// Sets every unset key that passes the filter to its fixed value.
template <typename Filter> board_config fill(board_config config, Filter wanted) {
    for (const board_key& key : keys) {
        if (key.fixed && wanted(key) && key.type.kind != key_kind::address_list &&
            !key_value(key, config)) {
            set_key_value(key, config, *key.fixed);
        }
    }
    return config;
}

} // namespace

std::span<const board_key> board_keys() {
    return keys;
}

std::span<const key_name> lock_model_names() {
    return lock_models;
}

const char* name_of(std::span<const key_name> names, std::int64_t value) {
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const key_name& n) { return n.value == value; });
    return it == names.end() ? nullptr : it->name;
}

const char* table_of(const board_key& key) {
    return std::visit([](auto m) { return table_of_member(m); }, key.member);
}

bool in_faults(const board_key& key) {
    const char* table = table_of(key);
    return table != nullptr && std::string_view(table) == "faults";
}

std::string key_path(const board_key& key) {
    const char* table = table_of(key);
    return (table != nullptr ? std::string(table) + "." : "") + std::string(key.name);
}

std::optional<std::int64_t> key_value(const board_key& key, const board_config& config) {
    return std::visit([&](auto m) { return value_of(member_of(config, m)); }, key.member);
}

void set_key_value(const board_key& key, board_config& config, std::int64_t value) {
    std::visit([&](auto m) { assign(member_of(config, m), value); }, key.member);
}

std::uint64_t key_value_max(const board_key& key) {
    const board_config none;
    return std::visit([&](auto m) { return max_of(member_of(none, m)); }, key.member);
}

std::vector<std::uint32_t>* key_addresses(const board_key& key, board_config& config) {
    return std::visit([&](auto m) { return list_of(member_of(config, m)); }, key.member);
}

const std::vector<std::uint32_t>* key_addresses(const board_key& key, const board_config& config) {
    return std::visit([&](auto m) { return list_of(member_of(config, m)); }, key.member);
}

board_config named_on_new_board(board_config config, bool default_board) {
    return fill(std::move(config), [&](const board_key& key) {
        return key.written.named == key_named::every_board ||
               (default_board && key.written.named == key_named::default_board);
    });
}

board_config with_fixed_defaults(board_config config) {
    return fill(std::move(config), [](const board_key& /*key*/) { return true; });
}

} // namespace sim
