// Fuzz target: board.toml text, as the simulated board reads it.
//
// The input is the text of board.toml. It must never crash the reader, however
// deep it nests or whatever it holds; every refusal is one line (no line
// break) of bounded length that names the file; and a description that is
// accepted, written back with format_board_config, reads back to the same
// description and the same board. One input in four is also read repeated
// until it passes the largest board.toml the board accepts, so that size and
// nesting limits are met from both sides.
#include "sim/board.h"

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

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_board_toml: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check(std::string_view text) {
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
