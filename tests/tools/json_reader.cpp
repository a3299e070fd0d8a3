#include "tests/tools/json_reader.h"

#include <cctype>
#include <stdexcept>

namespace json {

const value& value::operator[](const std::string& key) const {
    const auto it = members.find(key);
    if (type != kind::object || it == members.end()) {
        throw std::runtime_error("no member " + key);
    }
    return it->second;
}

namespace {

class reader {
  public:
    explicit reader(const std::string& text) : text_(text) {}

    value document() {
        value v = any();
        skip_space();
        if (at_ != text_.size()) {
            fail("text after the document");
        }
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
    }
    char peek() {
        skip_space();
        if (at_ >= text_.size()) {
            fail("unexpected end");
        }
        return text_[at_];
    }
    void expect(char c) {
        if (peek() != c) {
            fail(std::string("expected ") + c);
        }
        ++at_;
    }
    bool word(const std::string& w) {
        if (text_.compare(at_, w.size(), w) == 0) {
            at_ += w.size();
            return true;
        }
        return false;
    }

    value any() {
        const char c = peek();
        value v;
        if (c == '{') {
            v.type = value::kind::object;
            ++at_;
            if (peek() == '}') {
                ++at_;
                return v;
            }
            for (;;) {
                const std::string key = string();
                expect(':');
                v.members[key] = any();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.type = value::kind::array;
            ++at_;
            if (peek() == ']') {
                ++at_;
                return v;
            }
            for (;;) {
                v.items.push_back(any());
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.type = value::kind::string;
            v.text = string();
            return v;
        }
        if (word("true") || word("false")) {
            v.type = value::kind::boolean;
            v.flag = text_[at_ - 1] == 'e' && text_.compare(at_ - 4, 4, "true") == 0;
            return v;
        }
        if (word("null")) {
            return v;
        }
        return number();
    }

    value number() {
        const std::size_t start = at_;
        if (text_[at_] == '-') {
            ++at_;
        }
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
        if (at_ == start || (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e'))) {
            fail("not an integer");
        }
        value v;
        v.type = value::kind::number;
        v.number = std::stoll(text_.substr(start, at_ - start));
        return v;
    }

    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) {
                fail("unterminated string");
            }
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = text_.at(at_++);
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                const unsigned long code = std::stoul(text_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code > 0xFF) {
                    fail("code point beyond one byte");
                }
                out += static_cast<char>(code);
                break;
            }
            default:
                fail("unknown escape");
            }
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

} // namespace

value parse(const std::string& text) {
    return reader(text).document();
}

} // namespace json
