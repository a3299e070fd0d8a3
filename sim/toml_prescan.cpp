#include "sim/toml_prescan.h"

#include <vector>

namespace sim {
namespace {

class toml_prescan {
  public:
    toml_prescan(std::string_view text, std::size_t max_nesting)
        : text_(text), max_nesting_(max_nesting) {}

    toml_refusal run() {
        for (i_ = 0; i_ < text_.size() && refusal_.line == 0; ++i_) {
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

    void skip_comment() {
        while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
            ++i_;
        }
    }

    void skip_string(char quote) {
        const bool triple = text_.substr(i_, 3) == std::string(3, quote);
        i_ += triple ? 3 : 1;
        for (; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            if (static_cast<unsigned char>(c) >= 0x80) {
                refuse("a byte that is not ASCII in a string");
                return;
            }
            if (c == '\n') {
                ++line_;
                if (!triple) {
                    return;
                }
            }
            if (quote == '"' && c == '\\') {
                ++i_;
                line_ += i_ < text_.size() && text_[i_] == '\n' ? 1 : 0;
                continue;
            }
            if (c == quote && (!triple || text_.substr(i_, 3) == std::string(3, quote))) {
                i_ += triple ? 2 : 0;
                return;
            }
        }
    }

    void end_of_line() {
        ++line_;
        if (open_.empty()) {
            in_key_ = true;
            in_header_ = false;
            key_dots_ = 0;
            line_start_ = true;
        }
    }

    void step(char c) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            refuse("a byte that is not ASCII outside a comment");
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
