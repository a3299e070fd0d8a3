// Fuzz target: the command line from the wide text the process entry hands
// over, through the narrowing, the splitting into words and the interpretation
// of the slash options.
//
// Input: byte 0 picks the partition table and the form of the rest: the
// command line itself, one byte per character or two (little-endian) per wide
// character, or shell words that are first quoted the way the host's process
// entry rebuilds the command line from argv (and must split back unchanged). Each stage is checked
// against a small model of the rules written from the option tables, so a word cut, merged or
// misread fails as surely as a crash does.
#include "access/layout.h"
#include "app/main_sequence.h"
#include "app/options.h"
#include "fuzz/support.h"
#include "platform/console.h"
#include "platform/host/host.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Aborts after printing, so a caller never goes on past a failed check. The brackets make blanks
// at either end of the text visible.
void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "command line fuzz: %s for [%s]\n", what, text.c_str());
    std::abort();
}

// ------------------------------------------------------------------ splitting

bool model_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Quotes switch a mode and do not end a word, so a"b c"d is the one word ab cd. An unclosed quote
// runs to the end of the text.
std::vector<std::string> model_split(std::string_view text) {
    std::vector<std::string> words;
    bool quoted = false;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A blank inside quotes fails this test and is kept as a character of the word.
        if (!quoted && model_blank(c)) {
            in_word = false;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // A backslash escapes only another backslash or a quote, inside quotes and outside alike;
        // before anything else, or at the end of the text, it is an ordinary character. The skip
        // over the second character keeps an escaped quote from switching the mode.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            c = text[++i];
        }
        // A word is opened by its first character, not by a quote, so a bare "" yields no word.
        if (!in_word) {
            words.emplace_back();
            in_word = true;
        }
        words.back().push_back(c);
    }
    return words;
}

// ------------------------------------------------------------- interpretation

struct model_state {
    std::int32_t action = action_none;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t raw = 0;
    std::uint32_t flags = 0;
    std::uint32_t mask = verbosity_initial;
    std::int32_t reset = reset_none;
    std::uint32_t registry = 0;
    std::uint32_t quiet_flag = 0;
    std::optional<std::string> path; // empty: the default path
    // A number after S whose reading the rules leave open ("0x" without a
    // digit behind it): address and size are then not compared.
    bool numbers_open = false;
    bool help = false;
    bool refused = false; // an update or erase word whose numbers cannot be read
};

int model_hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One %X: optional 0x, hexadecimal digits; a number above 32 bits is unreadable.
struct hex_read {
    bool ok = false;
    // A 0x with no digit behind it; ok stays false as well.
    bool open = false;
    std::uint32_t value = 0;
    // Index of the first character after the number, meaningful only when ok is set.
    std::size_t end = 0;
};

// Starting at the end of the text is allowed and reads as no number, which is what a missing size
// after a comma gives.
hex_read model_read_hex(std::string_view text, std::size_t at) {
    hex_read read;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        if (at + 2 >= text.size() || model_hex_digit(text[at + 2]) < 0) {
            read.open = true;
            return read;
        }
        at += 2;
    }
    std::uint64_t value = 0;
    std::size_t i = at;
    for (; i < text.size() && model_hex_digit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(model_hex_digit(text[i]));
        // Tested after each digit, so the 64-bit value stays below 37 bits and cannot wrap,
        // however many digits follow. Leading zeros do no harm: 000000001 reads as 1, while
        // 100000000 is given up at its ninth digit.
        if (value > 0xFFFFFFFFu) {
            return read;
        }
    }
    if (i == at) {
        return read;
    }
    read.ok = true;
    read.value = static_cast<std::uint32_t>(value);
    read.end = i;
    return read;
}

// The prefix must be given in capitals. Only the part of the word it covers is folded, so what
// follows keeps its case: /bC matches /B and sets a flag, /bc matches and sets none.
bool model_prefix(std::string_view word, std::string_view prefix) {
    if (word.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = word[i];
        char b = prefix[i];
        if (a >= 'a' && a <= 'z') {
            a = static_cast<char>(a - 'a' + 'A');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

// Zero stands for the end of the word. It cannot be confused with a character, because neither
// form of input lets a zero byte into the line.
char at_or_zero(std::string_view word, std::size_t i) {
    return i < word.size() ? word[i] : '\0';
}

// How an action reads the numbers after S: the dump keeps what it cannot
// read; the update and the erase are cancelled by it.
enum class model_rule { dump, address, address_and_size };

void model_range(model_state& s, std::string_view word, model_rule rule) {
    const hex_read address = model_read_hex(word, 3);
    if (rule == model_rule::dump) {
        if (address.open) {
            s.numbers_open = true;
            return;
        }
        if (!address.ok) {
            return;
        }
        s.address = address.value;
        if (at_or_zero(word, address.end) == ',') {
            const hex_read size = model_read_hex(word, address.end + 1);
            if (size.open) {
                s.numbers_open = true;
            } else if (size.ok) {
                s.size = size.value;
            }
        }
        return;
    }
    const char after = address.ok ? at_or_zero(word, address.end) : '\0';
    if (!address.ok || (rule == model_rule::address && after != '\0' && after != ',')) {
        s.action = action_none;
        s.refused = true;
        return;
    }
    if (rule == model_rule::address) {
        s.address = address.value;
        return;
    }
    const hex_read size = after == ',' ? model_read_hex(word, address.end + 1) : hex_read{};
    if (!size.ok || size.end != word.size()) {
        s.action = action_none;
        s.refused = true;
        return;
    }
    s.address = address.value;
    s.size = size.value;
}

// The caller sets the action first; this function only takes it back when the letter or the
// numbers do not fit. S comes before the table because it works without a layout.
void model_partition(model_state& s, std::string_view word, model_rule rule,
                     const flash_layout* layout) {
    const char letter = at_or_zero(word, 2);
    const bool with_size = rule != model_rule::address;
    if (letter == 'S') {
        model_range(s, word, rule);
        return;
    }
    struct entry {
        char letter;
        std::uint32_t base;
        std::uint32_t size;
    };
    // Without a layout every letter except S cancels the action. The letters are compared as
    // typed, so /Da is cancelled even with a layout.
    if (layout != nullptr) {
        const std::array<entry, 6> table{{
            {'A', 0, layout->flash_size},
            {'B', layout->boot_base, layout->boot_size},
            {'O', layout->os_base, layout->os_size},
            {'P', layout->psm_base, layout->psm_size},
            {'R', layout->reg_base, layout->reg_size},
            {'X', layout->rsv_base, layout->rsv_size},
        }};
        for (const entry& e : table) {
            if (e.letter == letter) {
                s.address = e.base;
                // The update takes only the base; the size keeps whatever an earlier word stored.
                if (with_size) {
                    s.size = e.size;
                }
                return;
            }
        }
    }
    s.action = action_none;
}

model_state model_interpret(const std::vector<std::string>& words, const flash_layout* layout) {
    static constexpr std::array<std::uint32_t, 5> levels{0x0000, 0x0004, 0x004E, 0x007E, 0xFFFF};
    model_state s;
    for (const std::string& w : words) {
        if (model_prefix(w, "/B")) {
            const char f = at_or_zero(w, 2);
            s.flags |= f == 'C' ? 0x20u : f == 'P' ? 0x40u : f == 'R' ? 0x80u : 0u;
        } else if (model_prefix(w, "/D")) {
            s.raw = w[1] == 'd' ? 1 : 0;
            s.action = action_dump;
            model_partition(s, w, model_rule::dump, layout);
        } else if (model_prefix(w, "/U")) {
            s.action = action_update;
            model_partition(s, w, model_rule::address, layout);
        } else if (model_prefix(w, "/E")) {
            s.action = action_erase;
            model_partition(s, w, model_rule::address_and_size, layout);
        } else if (model_prefix(w, "/V")) {
            const char level = at_or_zero(w, 2);
            if (level >= '0' && level <= '4') {
                s.mask = levels[static_cast<std::size_t>(level - '0')];
            }
        } else if (model_prefix(w, "/RW")) {
            s.reset = reset_warm;
        } else if (model_prefix(w, "/RC")) {
            s.reset = reset_cold;
        } else if (model_prefix(w, "/Y")) {
            s.registry = 1;
        } else if (model_prefix(w, "/F")) {
            s.path = w.substr(2);
        } else if (model_prefix(w, "/Q")) {
            s.quiet_flag = 1;
        } else if (model_prefix(w, "/?")) {
            s.help = true;
            return s;
        }
    }
    // A refused word leaves the line nothing to do: no action, no registry
    // erase, no reset.
    if (s.refused) {
        s.action = action_none;
        s.registry = 0;
        s.reset = reset_none;
    }
    return s;
}

// ----------------------------------------------------------------- the target

flash_layout make_layout(std::uint32_t flash_size, std::uint32_t boot, std::uint32_t psm,
                         std::uint32_t psm_size, std::uint32_t reg) {
    flash_layout layout{};
    layout.flash_size = flash_size;
    layout.boot_base = 0;
    layout.boot_size = boot;
    layout.os_base = boot;
    // The OS region fills the gap between boot and psm: 0xA00000 - 0x60000 = 0x9A0000 in the first
    // table.
    layout.os_size = psm - boot;
    layout.psm_base = psm;
    layout.psm_size = psm_size;
    layout.reg_base = reg;
    layout.reg_size = 0x80000;
    // These two values match no other base or size in the tables, so an X entry mixed up with
    // another region shows.
    layout.rsv_base = 0x1234;
    layout.rsv_size = 0x5678;
    return layout;
}

const flash_layout* pick_layout(std::uint8_t selector) {
    static const flash_layout layouts[] = {
        make_layout(0x1000000, 0x60000, 0xA00000, 0x580000, 0xF80000),
        make_layout(0x2000000, 0x80000, 0x1100000, 0xE80000, 0x1F80000),
        make_layout(0x4000000, 0x80000, 0x2000000, 0x1F80000, 0x3F80000),
    };
    // Bits 6 and 7 of the selector are multiples of 4 and do not influence the choice.
    const std::size_t index = selector % 4;
    return index < 3 ? &layouts[index] : nullptr;
}

void check_words(const std::string& text) {
    const std::vector<std::string> words = model_split(text);
    if (options.cmd_word_count != static_cast<std::int32_t>(words.size() + 1)) {
        fail("word count differs", text);
    }
    if (options.cmd_words[0] != options.cmd_text || options.cmd_text[0] != 'X') {
        fail("placeholder missing", text);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != options.cmd_words[i + 1]) {
            fail("word differs", text);
        }
    }
}

void check_options(const std::string& text, const flash_layout* layout, bool finished) {
    const model_state s = model_interpret(model_split(text), layout);
    if (finished == s.help) {
        fail("help option end differs", text);
    }
    if (options.action != s.action || options.raw_dump != s.raw || options.boot_flags != s.flags ||
        verbosity != s.mask || options.reset_kind != s.reset ||
        options.registry_erase != s.registry || options.quiet != s.quiet_flag) {
        fail("option state differs", text);
    }
    if (!s.numbers_open && (options.action_address != s.address || options.action_size != s.size)) {
        fail("address or size differs", text);
    }
    if (!s.path) {
        if (std::strcmp(options.image_path, default_image_path) != 0) {
            fail("image path changed without /F", text);
        }
        return;
    }
    const std::size_t length = std::strlen(options.command_line);
    if (options.image_path < options.cmd_text ||
        options.image_path > options.cmd_text + length + 1 || *s.path != options.image_path) {
        fail("image path differs", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The help text and the boot-flag message go to standard output.
    fuzz::silence_console();
    return 0;
}

namespace {

// The process entry's side: shell words, quoted into one command line that
// the splitting must turn back into the same words.
std::wstring words_to_line(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    const std::string line = quote_command_line(words);
    if (split_command_line(line.c_str()) != 1) {
        fail("splitting failed", line);
    }
    if (options.cmd_word_count != static_cast<std::int32_t>(words.size() + 1)) {
        fail("quoted words do not split back into as many words", line);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != options.cmd_words[i + 1]) {
            fail("a quoted word does not split back into itself", line);
        }
    }
    release_command_line();
    std::wstring wide;
    for (const char c : line) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// The utility's own command line, one byte or two per character.
std::wstring raw_line(const std::uint8_t* data, std::size_t size, bool wide_input) {
    std::wstring wide;
    for (std::size_t i = 0; i < size; i += wide_input ? 2 : 1) {
        std::uint32_t c = data[i];
        // With two bytes per character, an odd last byte stands alone as the low half. The bytes
        // 0x41 0x01 give 0x0141, which is too wide to narrow.
        if (wide_input && i + 1 < size) {
            c |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        }
        // narrow_command_line receives a zero-terminated string, so characters behind a zero would
        // be counted in the expected length without being seen there.
        if (c == 0) {
            break;
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

} // namespace

// Byte 0: bits 0-1 the partition table (3: none), bit 6 the rest is shell
// words separated by zero bytes (quoted as the process entry does), bit 7 the
// rest is two bytes per character.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    options_power_on();
    console_power_on();
    const std::wstring wide = (selector & 0x40) != 0
                                  ? words_to_line(data + 1, size - 1)
                                  : raw_line(data + 1, size - 1, (selector & 0x80) != 0);

    const bool narrowable =
        wide.size() <= command_line_size - 1 &&
        std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c <= 0xFF; });
    const std::int32_t narrowed = narrow_command_line(wide.c_str());
    if ((narrowed == 0) != narrowable) {
        std::fprintf(stderr, "command line fuzz: narrowing of %zu characters answered %d\n",
                     wide.size(), narrowed);
        std::abort();
    }
    if (!narrowable) {
        return 0;
    }
    std::string text;
    for (const wchar_t c : wide) {
        text.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    }
    if (text != options.command_line) {
        fail("narrowed text differs", text);
    }

    if (split_command_line(options.command_line) != 1) {
        fail("splitting failed", text);
    }
    check_words(text);
    const flash_layout* layout = pick_layout(selector);
    const bool finished = interpret_options_for(layout);
    check_options(text, layout, finished);
    release_command_line();
    release_command_line(); // a second release does nothing
    if (options.cmd_text != nullptr || options.cmd_words != nullptr ||
        options.cmd_word_count != 0) {
        fail("words left after release", text);
    }
    return 0;
}
