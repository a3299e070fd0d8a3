// The command line of the process entry, quoted so that the utility's own
// splitting gives back every word.
#include "platform/host/host.h"
#include "sim/board.h"

#include <cstdio>

namespace {

// The characters that separate words outside quotes.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool needs_quotes(const std::string& word) {
    for (const char c : word) {
        if (is_separator(c)) {
            return true;
        }
    }
    return false;
}

// A backslash stands for itself unless a backslash or a double quote follows
// it; there it has to be escaped itself.
void append_word(std::string& line, const std::string& word) {
    const bool quoted = needs_quotes(word);
    if (quoted) {
        line += '"';
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '"') {
            line += "\\\"";
            continue;
        }
        if (c == '\\') {
            const bool last = i + 1 == word.size();
            const char next = last ? '\0' : word[i + 1];
            if (next == '\\' || next == '"' || (last && quoted)) {
                line += '\\';
            }
        }
        line += c;
    }
    if (quoted) {
        line += '"';
    }
}

} // namespace

std::string quote_command_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (word.empty()) {
            continue;
        }
        if (!line.empty()) {
            line += ' ';
        }
        append_word(line, word);
    }
    return line;
}

bool host_open_board(std::string& error) {
    const std::filesystem::path dir = sim::board_dir_from_environment();
    bool created = false;
    if (!sim::board_open(dir, error, &created)) {
        return false;
    }
    if (created) {
        std::fprintf(stderr, "romwarden: created the default board in %s\n", dir.c_str());
    }
    return true;
}
