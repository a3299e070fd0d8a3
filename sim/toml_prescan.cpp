#include "sim/toml_prescan.h"

#include <array>
#include <cstdio>
#include <vector>

namespace sim {
namespace {

// Windows editors begin a UTF-8 file with it; the parser skips it as well.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// A multi-line string ends at three of its quotes, with up to two more before them.
constexpr std::size_t max_closing_quotes = 5;

bool is_ascii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

class toml_prescan {
  public:
    toml_prescan(std::string_view text, std::size_t max_nesting)
        : text_(text), max_nesting_(max_nesting) {}

    toml_refusal run() {
        i_ = text_.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
        line_begin_ = i_;
        for (; i_ < text_.size() && refusal_.line == 0; ++i_) {
            step(text_[i_]);
        }
        return refusal_;
    }

  private:
    void refuse(const std::string& what) {
        if (refusal_.line == 0) {
            refusal_ = {line_, what};
        }
    }

    // Names the byte at i_ and where it stands: "(0xCD in column 1)".
    void refuse_byte(const char* where) {
        std::array<char, 48> place{};
        std::snprintf(place.data(), place.size(), " (0x%02X in column %zu)",
                      static_cast<unsigned>(static_cast<unsigned char>(text_[i_])),
                      i_ - line_begin_ + 1);
        refuse(std::string("a byte that is not ASCII ") + where + place.data());
    }

    // The line break at i_ has been read.
    void new_line() {
        ++line_;
        line_begin_ = i_ + 1;
    }

    void skip_comment() {
        while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
            ++i_;
        }
    }

    // A string, from its opening quote to the last byte of its closing one.
    // A basic string ("...") ends at the first quote that no backslash
    // escapes, a literal string ('...') at the first quote; neither holds a
    // line break, and one left open ends before it, so that the line ends
    // as any other. A multi-line string ("""...""", '''...''') ends at the first
    // run of three or more of its quotes; up to two of them may stand right
    // before the closing three, so a run of four or five ends it too, taking
    // every quote of the run (a sixth would begin what follows the string).
    void skip_string(char quote) {
        const bool multi_line = text_.substr(i_, 3) == std::string(3, quote);
        i_ += multi_line ? 3 : 1;
        bool escaped = false;
        for (; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            if (!is_ascii(c)) {
                refuse_byte("in a string");
                return;
            }
            if (c == '\n') {
                if (!multi_line) {
                    --i_;
                    return;
                }
                new_line();
            }
            if (escaped) {
                // The escaped byte (or the blank that starts a line-ending
                // backslash) is string text, whatever it is.
                escaped = false;
            } else if (quote == '"' && c == '\\') {
                escaped = true;
            } else if (c == quote) {
                if (!multi_line) {
                    return;
                }
                const std::size_t run = quote_run(quote);
                i_ += run - 1;
                if (run >= 3) {
                    return;
                }
            }
        }
    }

    // The quotes from i_ on, up to the five that can end a multi-line string.
    std::size_t quote_run(char quote) const {
        std::size_t run = 0;
        while (run < max_closing_quotes && i_ + run < text_.size() && text_[i_ + run] == quote) {
            ++run;
        }
        return run;
    }

    void end_of_line() {
        new_line();
        if (open_.empty()) {
            in_key_ = true;
            in_header_ = false;
            key_dots_ = 0;
            line_start_ = true;
        }
    }

    void step(char c) {
        if (!is_ascii(c)) {
            refuse_byte("outside a comment");
            return;
        }
        switch (c) {
        case '#':
            skip_comment();
            return;
        case '"':
        case '\'':
            skip_string(c);
            line_start_ = false;
            return;
        case '\n':
            end_of_line();
            return;
        case ' ':
        case '\t':
        case '\r':
            return;
        default:
            break;
        }
        if (in_header_) {
            key_dots_ = 0;
            header_dots_ += c == '.' ? 1 : 0;
            in_header_ = c != ']';
        } else if (line_start_ && open_.empty() && c == '[') {
            in_header_ = true;
            header_dots_ = 0;
            if (i_ + 1 < text_.size() && text_[i_ + 1] == '[') {
                ++i_;
            }
        } else if (in_key_) {
            key_dots_ += c == '.' ? 1 : 0;
            in_key_ = c != '=';
        } else if (c == '[' || c == '{') {
            open_.push_back(c);
            in_key_ = c == '{';
            key_dots_ = 0;
        } else if (c == ']' || c == '}') {
            if (!open_.empty()) {
                open_.pop_back();
            }
        } else if (c == ',' && !open_.empty() && open_.back() == '{') {
            in_key_ = true;
            key_dots_ = 0;
        }
        line_start_ = false;
        if (header_dots_ + key_dots_ + open_.size() + 1 > max_nesting_) {
            refuse("nested deeper than " + std::to_string(max_nesting_) +
                   " levels; a board description has two");
        }
    }

    std::string_view text_;
    std::size_t max_nesting_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_begin_ = 0;  // where the line of i_ begins
    std::vector<char> open_;      // the '[' and '{' of values, innermost last
    std::size_t header_dots_ = 0; // levels of the current [table] header
    std::size_t key_dots_ = 0;    // dots of the key being read
    bool in_header_ = false;
    bool in_key_ = true;     // a key is read here (not a value)
    bool line_start_ = true; // nothing but blanks yet on this line
    toml_refusal refusal_;
};

} // namespace

toml_refusal prescan_toml(std::string_view text, std::size_t max_nesting) {
    return toml_prescan(text, max_nesting).run();
}

} // namespace sim
