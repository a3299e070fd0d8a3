// The keys of board.toml, once: each row names the key, the member of
// board_config it sets, the kind of value it takes, its default and how it is
// written back. Reading board.toml, writing it and the options of
// `romwarden-board create` all walk this table; a new key is a row here, its
// member, and its use where the board is resolved.
//
// Legend of a row:
//   name     the key in board.toml; a key whose member lies in board_faults
//            sits in the [faults] table ("faults.<name>" in messages), one
//            in board_timing in the [timing] table
//   member   the member it sets (board_config, board_faults or board_timing)
//   kind     integer(min, max) with an optional list of the only values
//            allowed, boolean, one_of(names) or address_list(min, max) (an
//            array of integers, each in the range)
//   fixed    the value an absent key takes where that is one value; absent
//            keys without one take theirs from the part or from other keys
//            (resolve_board says how)
//   written  hex or decimal for an integer, plain for every other kind (an
//            address list is written in hex);
//            `every_board`: a new board names the key even when it was not
//            given, `default_board`: so does the default board
//   help     the help text of its option of `romwarden-board create`
//            (--<name> with dashes for underscores; a boolean is also
//            --no-<name>)
#pragma once

#include "sim/board_config.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// One value of a key that takes a name.
struct key_name {
    std::int64_t value;
    const char* name;
};

enum class key_kind { integer, boolean, one_of, address_list };

struct key_type {
    key_kind kind;
    std::int64_t min = 0; // integer, address_list: range of a value
    std::int64_t max = 0;
    std::span<const std::int64_t> only; // integer: the values allowed, if not all
    std::span<const key_name> names;    // one_of: the names allowed
};

constexpr key_type integer(std::int64_t min, std::int64_t max,
                           std::span<const std::int64_t> only = {}) {
    return {key_kind::integer, min, max, only, {}};
}
inline constexpr key_type boolean{key_kind::boolean, 0, 0, {}, {}};
constexpr key_type one_of(std::span<const key_name> names) {
    return {key_kind::one_of, 0, 0, {}, names};
}
constexpr key_type address_list(std::int64_t min, std::int64_t max) {
    return {key_kind::address_list, min, max, {}, {}};
}

// How a key is written back, and whether a new board names it unasked.
enum class key_form { decimal, hex };
enum class key_named { when_given, every_board, default_board };
struct key_written {
    key_form form = key_form::decimal;
    key_named named = key_named::when_given;
};

// The members a key may set: one of these types, in board_config, in
// board_faults or in board_timing. A plain count (busy_polls) is unset while
// it is 0.
template <typename... T>
using member_of_either =
    std::variant<T board_config::*..., T board_faults::*..., T board_timing::*...>;
using key_member =
    member_of_either<std::optional<std::uint32_t>, std::optional<std::uint16_t>,
                     std::optional<std::uint8_t>, std::optional<bool>, std::optional<lock_model>,
                     std::optional<chip_select>, std::vector<std::uint32_t>, std::uint32_t>;

struct board_key {
    const char* name;
    key_member member;
    key_type type;
    std::optional<std::int64_t> fixed;
    key_written written;
    const char* help;
};

// The rows, in the order board.toml is written.
std::span<const board_key> board_keys();

// The names of the lock models.
std::span<const key_name> lock_model_names();
// The name of a value of a one_of key (null for a value without one).
const char* name_of(std::span<const key_name> names, std::int64_t value);

// True for a key of the [faults] table.
bool in_faults(const board_key& key);
// The table a key sits in: "faults", "timing", or null for the top level.
const char* table_of(const board_key& key);
// The key as messages name it: "bus_width", "faults.never_ready".
std::string key_path(const board_key& key);

// The value an integer, boolean or one_of key holds in config (a boolean as
// 0 or 1, a name as its value); none while the key is unset.
std::optional<std::int64_t> key_value(const board_key& key, const board_config& config);
// Sets it. The value fits the member (key_value_max).
void set_key_value(const board_key& key, board_config& config, std::int64_t value);
// The largest value the member of an integer key holds.
std::uint64_t key_value_max(const board_key& key);
// The addresses of an address_list key (null for a key of another kind).
std::vector<std::uint32_t>* key_addresses(const board_key& key, board_config& config);
const std::vector<std::uint32_t>* key_addresses(const board_key& key, const board_config& config);

// config with every unset key that a new board names set to its fixed value
// (default_board: the keys the default board names as well).
board_config named_on_new_board(board_config config, bool default_board);
// config with every unset key that has a fixed value set to it.
board_config with_fixed_defaults(board_config config);

} // namespace sim
