// Fuzz target: board.toml text, as the simulated board reads it.
//
// The input is the text of board.toml. It must never crash the reader, however
// deep it nests or whatever it holds; every refusal is one line (no line
// break) of bounded length that names the file; and a description that is
// accepted, written back with format_board_config, reads back to the same
// description and the same board. One input in four is also read repeated
// until it passes the largest board.toml the board accepts, so that size and
// nesting limits are met from both sides.
//
// Text that the pre-scan lets through is also parsed here and measured: a
// stack overflow in the parser needs thousands of levels, but a pre-scan that
// loses count does so at a few dozen already, so that a small input shows it.
#include "sim/board.h"
#include "sim/toml_prescan.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const std::string source = "/board/board.toml";
// The file's name, a line number, and a message that quotes a short prefix.
constexpr std::size_t max_error_length = 400;

// The pre-scan counts the key of each open array or inline table afresh, so
// the text it passes nests at most this deep: a table header and a key at the
// top, and a key in each of the levels still open.
constexpr std::size_t max_parsed_depth =
    sim::max_board_toml_nesting * (sim::max_board_toml_nesting + 2);

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_board_toml: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Levels of a parsed node: a value is one, a table or an array one more than
// its deepest element.
std::size_t depth_of(const toml::node& node) {
    std::size_t deepest = 0;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, element] : *table) {
            deepest = std::max(deepest, depth_of(element));
        }
    } else if (const auto* array = node.as_array()) {
        for (const auto& element : *array) {
            deepest = std::max(deepest, depth_of(element));
        }
    }
    return deepest + 1;
}

void check_nesting_guard(std::string_view text) {
    if (text.size() > sim::max_board_toml_bytes ||
        sim::prescan_toml(text, sim::max_board_toml_nesting).line != 0) {
        return;
    }
    try {
        // The root table is no level of the text.
        const std::size_t depth = depth_of(toml::parse(text)) - 1;
        if (depth > max_parsed_depth) {
            fail("the nesting guard let through text this many levels deep", std::to_string(depth));
        }
    } catch (const toml::parse_error&) {
        // Refused by the parser: nothing was built.
    }
}

void check(std::string_view text) {
    check_nesting_guard(text);
    sim::board_config config;
    std::string error;
    if (!sim::parse_board_config(text, source, config, error)) {
        if (error.find('\n') != std::string::npos || error.find('\r') != std::string::npos) {
            fail("a refusal of more than one line", error);
        }
        if (error.size() > max_error_length || error.compare(0, source.size(), source) != 0) {
            fail("a refusal that is long or does not name the file", error.substr(0, 600));
        }
        return;
    }
    sim::board_desc desc;
    const bool resolved = sim::resolve_board(config, source, desc, error);
    if (!resolved && (error.find('\n') != std::string::npos || error.size() > max_error_length)) {
        fail("a refusal of the combination that is not one short line", error.substr(0, 600));
    }
    const std::string written = sim::format_board_config(config);
    sim::board_config again;
    if (!sim::parse_board_config(written, source, again, error)) {
        fail("the written description is refused", error + "\n" + written);
    }
    if (sim::format_board_config(again) != written) {
        fail("the written description reads back differently", written);
    }
    sim::board_desc desc_again;
    if (sim::resolve_board(again, source, desc_again, error) != resolved) {
        fail("the written description resolves differently", written);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    if (size != 0 && data[0] % 4 == 0) {
        // Repeated up to the largest board.toml that is read, then past it.
        constexpr std::size_t largest = 0x10000;
        std::string big;
        while (big.size() + size <= largest) {
            big += text;
        }
        check(big);
        check(big + std::string(text));
    }
    return 0;
}
