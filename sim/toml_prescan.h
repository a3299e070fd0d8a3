// A look at board.toml text before the TOML parser is given it.
//
// What the parser is never given: text nested deeper than a few levels
// (dotted keys, table headers, arrays and inline tables each add a level),
// whose descent would overflow the stack, and bytes that are not ASCII
// outside comments, which lead the parser's whitespace test into undefined
// behaviour. A board description needs neither. A UTF-8 byte-order mark at
// the very start is no text of the file and is passed over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// Why the text is refused, and on which line.
struct toml_refusal {
    std::size_t line = 0; // 0: none
    std::string what;
};

// The first reason to refuse text nested deeper than max_nesting levels, or
// holding a byte that is not ASCII outside a comment (the message gives the
// byte's value and column).
toml_refusal prescan_toml(std::string_view text, std::size_t max_nesting);

} // namespace sim
