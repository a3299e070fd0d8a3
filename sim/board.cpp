#include "sim/board.h"
#include "sim/part_timing.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// ---------------------------------------------------------------------------
// board.toml

constexpr const char* faults_table = "faults";
constexpr std::uint32_t max_flash_bytes = static_cast<std::uint32_t>(flash_phys_span);
// The utility holds one erase block of the bus in its 256 KB transfer buffer.
constexpr std::uint32_t max_bus_block = 0x40000;
// A board description is a few hundred bytes; a file far larger is not one.
constexpr std::size_t max_board_toml_bytes = 0x10000;
// [faults] and one key under it, plus an array: deeper nesting names no key
// of a board, and the parser descends once per level.
constexpr std::size_t max_toml_nesting = 8;
// Text from board.toml that a message quotes.
constexpr std::size_t max_quoted_chars = 40;

struct lock_model_name_entry {
    lock_model model;
    const char* name;
};
constexpr std::array<lock_model_name_entry, 3> lock_model_names{{
    {lock_model::none, "none"},
    {lock_model::persistent, "persistent"},
    {lock_model::power_on_locked, "power-on-locked"},
}};

struct chip_select_name_entry {
    chip_select chip;
    const char* name;
};
constexpr std::array<chip_select_name_entry, 3> chip_select_names{{
    {chip_select::low, "low"},
    {chip_select::high, "high"},
    {chip_select::both, "both"},
}};

bool is_power_of_two(std::uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

std::string hex(std::uint64_t v) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%llX", static_cast<unsigned long long>(v));
    return text.data();
}

// Text from the file as one line of a message: control characters escaped, and
// no more than a short prefix of a long text.
std::string quote_text(std::string_view text, std::size_t max_chars = max_quoted_chars) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < max_chars; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", c);
            out += escaped.data();
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max_chars) {
        out += "...";
    }
    return out;
}

// What the parser is never given: text nested deeper than max_toml_nesting
// (dotted keys, table headers, arrays and inline tables each add a level),
// whose descent would overflow the stack, and bytes that are not ASCII
// outside comments, which lead the parser's whitespace test into undefined
// behaviour. A board description needs neither.
struct toml_refusal {
    std::size_t line = 0; // 0: none
    std::string what;
};

class toml_prescan {
  public:
    explicit toml_prescan(std::string_view text) : text_(text) {}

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
        if (header_dots_ + key_dots_ + open_.size() + 1 > max_toml_nesting) {
            refuse("nested deeper than " + std::to_string(max_toml_nesting) +
                   " levels; a board description has two");
        }
    }

    std::string_view text_;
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

const char* toml_type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// One key of board.toml: its reader takes the node and reports through error.
struct parse_context {
    const std::string& source;
    std::string& error;
    bool fail(const std::string& key, const std::string& text) {
        error = source + ": key '" + key + "': " + text;
        return false;
    }
};

bool read_integer(parse_context& ctx, const std::string& key, const toml::node& node,
                  std::int64_t min, std::int64_t max, std::int64_t& out) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
        return ctx.fail(key, std::string("must be an integer, not ") + toml_type_name(node));
    }
    const std::int64_t v = value->get();
    if (v < min || v > max) {
        const auto bound = [&](std::int64_t b) {
            return max < 0x100 ? std::to_string(b) : hex(static_cast<std::uint64_t>(b));
        };
        return ctx.fail(key, std::to_string(v) + " is out of range (" + bound(min) + " to " +
                                 bound(max) + ")");
    }
    out = v;
    return true;
}

template <typename T>
bool read_unsigned(parse_context& ctx, const std::string& key, const toml::node& node,
                   std::int64_t min, std::int64_t max, std::optional<T>& out) {
    std::int64_t v = 0;
    if (!read_integer(ctx, key, node, min, max, v)) {
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

bool read_bool(parse_context& ctx, const std::string& key, const toml::node& node,
               std::optional<bool>& out) {
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        return ctx.fail(key, std::string("must be true or false, not ") + toml_type_name(node));
    }
    out = value->get();
    return true;
}

template <typename Entry, std::size_t N, typename T>
bool read_name(parse_context& ctx, const std::string& key, const toml::node& node,
               const std::array<Entry, N>& names, T Entry::*field, std::optional<T>& out) {
    std::string choices;
    for (const auto& entry : names) {
        choices += choices.empty() ? "" : ", ";
        choices += std::string("\"") + entry.name + "\"";
    }
    const auto* value = node.as_string();
    if (value == nullptr) {
        return ctx.fail(key, "must be one of " + choices + ", not " + toml_type_name(node));
    }
    for (const auto& entry : names) {
        if (value->get() == entry.name) {
            out = entry.*field;
            return true;
        }
    }
    return ctx.fail(key, "\"" + quote_text(value->get()) + "\" is not one of " + choices);
}

bool read_address_list(parse_context& ctx, const std::string& key, const toml::node& node,
                       std::vector<std::uint32_t>& out) {
    const auto* list = node.as_array();
    if (list == nullptr) {
        return ctx.fail(key, std::string("must be an array of flash addresses, not ") +
                                 toml_type_name(node));
    }
    out.clear();
    for (const auto& element : *list) {
        std::int64_t v = 0;
        if (!read_integer(ctx, key, element, 0, max_flash_bytes - 1, v)) {
            return false;
        }
        out.push_back(static_cast<std::uint32_t>(v));
    }
    return true;
}

using key_reader =
    std::function<bool(parse_context&, const std::string&, const toml::node&, board_config&)>;

struct key_rule {
    const char* name;
    key_reader read;
};

const std::vector<key_rule>& top_level_rules() {
    static const std::vector<key_rule> rules{
        {"bus_width",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             std::int64_t v = 0;
             if (!read_integer(ctx, key, node, 0, 0xFFFFFFFF, v)) {
                 return false;
             }
             if (v != 16 && v != 32) {
                 return ctx.fail(key, std::to_string(v) + " is out of range (16 or 32)");
             }
             c.bus_width = static_cast<std::uint32_t>(v);
             return true;
         }},
        {"device_code",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFF, c.device_code);
         }},
        {"device_code_high",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFF, c.device_code_high);
         }},
        {"manufacturer_code",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFF, c.manufacturer_code);
         }},
        {"buffer_code",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             // A buffer of 2^n bytes up to 1 KB; 0: a part without a write buffer.
             return read_unsigned(ctx, key, node, 0, 10, c.buffer_code);
         }},
        {"chip_size",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 1, max_flash_bytes, c.chip_size);
         }},
        {"block_size",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 1, max_bus_block, c.block_size);
         }},
        {"boot_blocks",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 256, c.boot_blocks);
         }},
        {"boot_block_size",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 1, max_bus_block, c.boot_block_size);
         }},
        {"lock_model",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_name(ctx, key, node, lock_model_names, &lock_model_name_entry::model,
                              c.locks);
         }},
        {"serial_iobase",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFFFFFF, c.serial_iobase);
         }},
        {"boot_width_register",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFFFFFF, c.boot_width_register);
         }},
        {"sdram_config",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_unsigned(ctx, key, node, 0, 0xFFFFFFFF, c.sdram_config);
         }},
        {"board_library",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_bool(ctx, key, node, c.board_library);
         }},
        {"reset_export", [](parse_context& ctx, const std::string& key, const toml::node& node,
                            board_config& c) { return read_bool(ctx, key, node, c.reset_export); }},
        {"hal_reboot", [](parse_context& ctx, const std::string& key, const toml::node& node,
                          board_config& c) { return read_bool(ctx, key, node, c.hal_reboot); }},
    };
    return rules;
}

const std::vector<key_rule>& fault_rules() {
    static const std::vector<key_rule> rules{
        {"never_ready",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_name(ctx, key, node, chip_select_names, &chip_select_name_entry::chip,
                              c.faults.never_ready);
         }},
        {"erase_fails",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_address_list(ctx, key, node, c.faults.erase_fails);
         }},
        {"program_fails",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             return read_address_list(ctx, key, node, c.faults.program_fails);
         }},
        {"busy_polls",
         [](parse_context& ctx, const std::string& key, const toml::node& node, board_config& c) {
             std::optional<std::uint32_t> polls;
             if (!read_unsigned(ctx, key, node, 0, 0xFFFFFFFF, polls)) {
                 return false;
             }
             c.faults.busy_polls = *polls;
             return true;
         }},
    };
    return rules;
}

bool read_table(parse_context& ctx, const toml::table& table, const std::string& prefix,
                const std::vector<key_rule>& rules, board_config& config) {
    for (const auto& [name, node] : table) {
        const std::string key = prefix + std::string(name.str());
        if (prefix.empty() && name.str() == faults_table) {
            const auto* faults = node.as_table();
            if (faults == nullptr) {
                return ctx.fail(key, std::string("must be a table, not ") + toml_type_name(node));
            }
            if (!read_table(ctx, *faults, key + ".", fault_rules(), config)) {
                return false;
            }
            continue;
        }
        const std::string_view short_name = name.str();
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&](const key_rule& r) { return short_name == r.name; });
        if (rule == rules.end()) {
            ctx.error = ctx.source + ": unknown key '" + quote_text(key) + "'";
            return false;
        }
        if (!rule->read(ctx, key, node, config)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files

std::string errno_text(int error) {
    return std::strerror(error);
}

} // namespace

bool read_board_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& text,
                     std::string& error) {
    // Non-blocking, so that a FIFO in the board's place cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path.string() + ": " + errno_text(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path.string() + " is not a regular file";
        ::close(fd);
        return false;
    }
    text.clear();
    std::array<char, 65536> chunk{};
    // One byte more than allowed tells a file that is too long.
    while (text.size() <= max_bytes) {
        const std::size_t want = std::min(chunk.size(), max_bytes + 1 - text.size());
        const ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + path.string() + ": " + errno_text(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new file of its own beside path ("<name>.XXXXXX"), open for writing: two
// processes never share one, and no file already there is reused.
int create_temporary(const std::filesystem::path& path, std::string& temp, std::string& error) {
    temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path.string() + ": " + errno_text(errno);
        return -1;
    }
    ::fchmod(fd, 0644);
    return fd;
}

// Closes a temporary that was written and renames it to path; on any failure
// the temporary goes, and path is as it was.
bool commit_temporary(int fd, bool written, const std::string& temp,
                      const std::filesystem::path& path, std::string& error) {
    int failure = written ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        error = "cannot write " + path.string() + ": " + errno_text(failure);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool write_erased_flash(const std::filesystem::path& path, std::uint32_t size, std::string& error) {
    // Written whole beside its place first: a run that ends midway leaves no
    // flash.bin of the wrong size behind.
    std::string temp;
    const int fd = create_temporary(path, temp, error);
    if (fd < 0) {
        return false;
    }
    const std::vector<std::uint8_t> erased(0x100000, 0xFF);
    bool ok = true;
    for (std::uint32_t done = 0; ok && done < size;) {
        const std::uint32_t n = std::min<std::uint32_t>(size - done, 0x100000);
        ok = write_all(fd, erased.data(), n);
        done += n;
    }
    return commit_temporary(fd, ok, temp, path, error);
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool ensure_directory(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return true;
    }
    if (std::filesystem::exists(dir, ec)) {
        error = dir.string() + " is not a directory";
        return false;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create the board directory " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool read_board_config(const std::filesystem::path& dir, board_desc& desc, std::string& error) {
    const std::filesystem::path toml_path = dir / "board.toml";
    std::string text;
    if (!read_board_file(toml_path, max_board_toml_bytes, text, error)) {
        return false;
    }
    board_config config;
    return parse_board_config(text, toml_path.string(), config, error) &&
           resolve_board(config, toml_path.string(), desc, error);
}

// ---------------------------------------------------------------------------
// The reset controller: a block of registers whose writes the board sees.

class reset_controller final : public bus_device {
  public:
    std::uint32_t bus_read(std::uint32_t offset, int width) override {
        const std::uint32_t word = words_[index(offset)];
        if (width == 16) {
            return (offset & 2) != 0 ? word >> 16 : word & 0xFFFF;
        }
        return word;
    }
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override {
        std::uint32_t& word = words_[index(offset)];
        if (width == 16) {
            const std::uint32_t shift = (offset & 2) != 0 ? 16 : 0;
            word = (word & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
        } else {
            word = value;
        }
        if (index(offset) == reset_register_offset / 4) {
            reset_written_ = true;
        }
    }
    bool plain_reads() const override { return false; }

    std::optional<std::uint32_t> reset_register() const {
        if (!reset_written_) {
            return std::nullopt;
        }
        return words_[reset_register_offset / 4];
    }
    void power_on() {
        words_.fill(0);
        reset_written_ = false;
    }

  private:
    static std::size_t index(std::uint32_t offset) { return (offset % reset_block_span) / 4; }
    std::array<std::uint32_t, reset_block_span / 4> words_{};
    bool reset_written_ = false;
};

// ---------------------------------------------------------------------------
// State of the open board and of the physical address space.

constexpr std::size_t arena_bytes = std::size_t{1} << 30;

struct reservation {
    std::size_t size = 0; // whole pages
    bool bound = false;
    std::vector<std::uint8_t*> regions; // bus regions bound inside it
};

struct board_state {
    bool open = false;
    std::filesystem::path dir;
    board_desc desc;
    int flash_fd = -1;
    std::uint8_t* storage = nullptr;
    std::unique_ptr<flash_bank> bank;
    std::vector<std::uint8_t> saved_locks;
    reset_controller reset;

    std::uint8_t* arena = nullptr;
    std::map<std::uint8_t*, reservation> reservations;
};

board_state state;

// The preferred place of the reservation arena: low addresses that neither
// the program, its libraries, its heap nor the sanitizers' shadow take.
constexpr std::uintptr_t arena_address = 0x20000000;

void* arena_place() {
    return reinterpret_cast<void*>(arena_address); // NOLINT(performance-no-int-to-ptr)
}

std::size_t page_bytes() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t round_up(std::size_t v, std::size_t unit) {
    return (v + unit - 1) / unit * unit;
}

bool make_inaccessible(std::uint8_t* base, std::size_t size) {
    return ::mmap(base, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                  -1, 0) != MAP_FAILED;
}

bool map_anonymous(std::uint8_t* base, std::size_t size) {
    return ::mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                  0) != MAP_FAILED;
}

bool any_chip_persistent(const board_desc& desc) {
    return desc.low.locks == lock_model::persistent ||
           (desc.chips == 2 && desc.high.locks == lock_model::persistent);
}

void apply_chip_overrides(const board_config& config, chip_config& chip) {
    if (config.manufacturer_code) {
        chip.manufacturer_code = *config.manufacturer_code;
    }
    if (config.buffer_code) {
        chip.buffer_code = *config.buffer_code;
    }
    if (config.chip_size) {
        chip.chip_size = *config.chip_size;
    }
    if (config.block_size) {
        chip.block_size = *config.block_size;
    }
    if (config.boot_blocks) {
        chip.boot_blocks = *config.boot_blocks;
    }
    if (config.boot_block_size) {
        chip.boot_block_size = *config.boot_block_size;
    }
    if (config.locks) {
        chip.locks = *config.locks;
    }
}

bool resolve_chip(parse_context& ctx, const board_config& config, const char* code_key,
                  std::uint16_t code, chip_config& chip) {
    chip = chip_config{};
    chip.device_code = code;
    const bool known = chip_defaults(code, chip);
    chip.device_code = code;
    apply_chip_overrides(config, chip);
    if (!known && (chip.chip_size == 0 || chip.block_size == 0)) {
        return ctx.fail(code_key, hex(code) +
                                      " is not a part with known geometry: give chip_size and "
                                      "block_size");
    }
    if (!is_power_of_two(chip.chip_size) || chip.chip_size < 0x10000) {
        return ctx.fail("chip_size",
                        hex(chip.chip_size) + " is out of range (a power of two of 64 KB or more)");
    }
    if (!is_power_of_two(chip.block_size) || chip.block_size < 0x1000 ||
        chip.block_size > chip.chip_size) {
        return ctx.fail("block_size",
                        hex(chip.block_size) +
                            " is out of range (a power of two from 4 KB up to chip_size)");
    }
    if (chip.boot_blocks != 0) {
        if (chip.boot_block_size == 0 || !is_power_of_two(chip.boot_block_size) ||
            chip.boot_block_size > chip.block_size) {
            return ctx.fail("boot_block_size",
                            hex(chip.boot_block_size) +
                                " is out of range (a power of two up to block_size)");
        }
        if (std::uint64_t{chip.boot_blocks} * chip.boot_block_size % chip.block_size != 0 ||
            std::uint64_t{chip.boot_blocks} * chip.boot_block_size >= chip.chip_size) {
            return ctx.fail("boot_blocks", std::to_string(chip.boot_blocks) +
                                               " boot blocks do not fill whole main blocks "
                                               "of the chip");
        }
    }
    return true;
}

bool resolve_faults(parse_context& ctx, const board_faults& faults, board_desc& desc) {
    if (faults.never_ready) {
        const chip_select chip = *faults.never_ready;
        if (desc.chips == 1 && chip == chip_select::high) {
            return ctx.fail("faults.never_ready",
                            "\"high\" names the high chip of a pair; a 16-bit board has one chip");
        }
        desc.low.never_ready = chip != chip_select::high;
        desc.high.never_ready = desc.chips == 2 && chip != chip_select::low;
    }
    const std::uint32_t size = desc.flash_size();
    const auto convert = [&](const char* key, const std::vector<std::uint32_t>& addresses,
                             std::vector<std::uint32_t> chip_config::*field) {
        for (const std::uint32_t address : addresses) {
            if (address >= size) {
                return ctx.fail(key,
                                hex(address) + " lies beyond the flash (" + hex(size) + " bytes)");
            }
            const std::uint32_t offset = chip_offset(desc, address);
            (desc.low.*field).push_back(offset);
            if (desc.chips == 2) {
                (desc.high.*field).push_back(offset);
            }
        }
        return true;
    };
    desc.low.busy_polls = faults.busy_polls;
    desc.high.busy_polls = faults.busy_polls;
    return convert("faults.erase_fails", faults.erase_fails, &chip_config::erase_fails) &&
           convert("faults.program_fails", faults.program_fails, &chip_config::program_fails);
}

// ---------------------------------------------------------------------------
// Physical binding of one reservation.

bool bind_flash(std::uint8_t* base, std::uint64_t phys, std::uint32_t size, reservation& res) {
    const std::uint32_t flash = state.desc.flash_size();
    const std::uint32_t chunk = std::min(flash, window_bytes);
    const std::uint64_t first = phys - flash_phys_base;
    for (std::uint32_t done = 0; done < size;) {
        const auto address = static_cast<std::uint32_t>((first + done) % flash);
        const std::uint32_t length = std::min(chunk - address % chunk, size - done);
        std::uint8_t* at = base + done;
        if (::mmap(at, round_up(length, page_bytes()), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, state.flash_fd, address) == MAP_FAILED) {
            return false;
        }
        bus_bind_region(at, length, state.bank.get(), address);
        res.regions.push_back(at);
        done += length;
    }
    return true;
}

bool bind_memory_controller(std::uint8_t* base, std::uint64_t phys, std::uint32_t size) {
    if (!map_anonymous(base, round_up(size, page_bytes()))) {
        return false;
    }
    const bool xscale = state.desc.family == cpu_family::xscale;
    const std::uint64_t controller = xscale ? xscale_memctrl_phys : sa1110_memctrl_phys;
    const std::uint32_t width_offset = xscale ? 8 : 16;
    const auto put = [&](std::uint32_t offset, std::uint32_t value) {
        const std::uint64_t at = controller + offset;
        if (at >= phys && at + 4 <= phys + size) {
            std::memcpy(base + (at - phys), &value, sizeof value);
        }
    };
    put(0, state.desc.sdram_config);
    put(width_offset, state.desc.boot_width_register);
    return true;
}

bool bind_reset_controller(std::uint8_t* base, std::uint64_t phys, std::uint32_t size,
                           reservation& res) {
    if (!map_anonymous(base, round_up(size, page_bytes()))) {
        return false;
    }
    bus_bind_region(base, size, &state.reset, static_cast<std::uint32_t>(phys - reset_block_phys));
    res.regions.push_back(base);
    return true;
}

bool inside(std::uint64_t phys, std::uint32_t size, std::uint64_t start, std::uint64_t span) {
    return phys >= start && phys + size <= start + span;
}

void unbind_regions(reservation& res) {
    for (std::uint8_t* region : res.regions) {
        bus_unbind_region(region);
    }
    res.regions.clear();
}

void release_all_reservations() {
    for (auto& [base, res] : state.reservations) {
        unbind_regions(res);
        make_inaccessible(base, res.size);
    }
    state.reservations.clear();
}

// The board directory held for this process alone (an advisory lock on the
// directory itself), while a board is made in it.
class directory_lock {
  public:
    explicit directory_lock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~directory_lock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

  private:
    int fd_;
};

bool create_board_files(const std::filesystem::path& dir, const std::string& text,
                        const board_desc& desc, std::string& error) {
    const std::filesystem::path flash_path = dir / "flash.bin";
    struct stat st {};
    if (::stat(flash_path.c_str(), &st) == 0) {
        // A flash image already there is kept, never overwritten.
        if (static_cast<std::uint64_t>(st.st_size) != desc.flash_size()) {
            error = flash_path.string() + " exists with " + std::to_string(st.st_size) +
                    " bytes; the board's flash has " + std::to_string(desc.flash_size());
            return false;
        }
    } else if (!write_erased_flash(flash_path, desc.flash_size(), error)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir / "Storage Card", ec);
    // board.toml comes last: a board.toml always has its flash.bin.
    return replace_file(dir / "board.toml", text.data(), text.size(), error);
}

// Makes the board of config in dir unless board.toml is there already
// (existed tells). Processes that make a board in one directory at once take
// turns, so only the first one makes it.
bool create_board_once(const std::filesystem::path& dir, const board_config& config, bool& existed,
                       std::string& error) {
    const std::filesystem::path toml_path = dir / "board.toml";
    // The text is checked as the utility will read it.
    const std::string text = format_board_config(config);
    board_config written;
    board_desc desc;
    if (!parse_board_config(text, toml_path.string(), written, error) ||
        !resolve_board(written, toml_path.string(), desc, error) || !ensure_directory(dir, error)) {
        return false;
    }
    const directory_lock lock(dir);
    existed = path_exists(toml_path);
    return existed || create_board_files(dir, text, desc, error);
}

} // namespace

bool replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::string& error) {
    std::string temp;
    const int fd = create_temporary(path, temp, error);
    if (fd < 0) {
        return false;
    }
    errno = 0;
    const bool written = write_all(fd, data, size);
    return commit_temporary(fd, written, temp, path, error);
}

// ---------------------------------------------------------------------------
// Description

bool parse_board_config(std::string_view text, const std::string& source, board_config& config,
                        std::string& error) {
    config = board_config{};
    // Refused before the parser sees it (toml_prescan).
    if (text.size() > max_board_toml_bytes) {
        error = source + ": more than " + std::to_string(max_board_toml_bytes) +
                " bytes; a board description is a few hundred";
        return false;
    }
    if (const toml_refusal refusal = toml_prescan(text).run(); refusal.line != 0) {
        error = source + ":" + std::to_string(refusal.line) + ": " + refusal.what;
        return false;
    }
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " +
                quote_text(e.description(), 4 * max_quoted_chars);
        return false;
    }
    parse_context ctx{source, error};
    return read_table(ctx, table, "", top_level_rules(), config);
}

bool resolve_board(const board_config& config, const std::string& source, board_desc& desc,
                   std::string& error) {
    parse_context ctx{source, error};
    desc = board_desc{};
    const std::uint32_t bus_width = config.bus_width.value_or(32);
    if (bus_width != 16 && bus_width != 32) {
        return ctx.fail("bus_width", std::to_string(bus_width) + " is out of range (16 or 32)");
    }
    desc.chips = bus_width == 16 ? 1 : 2;
    const std::uint16_t low_code = config.device_code.value_or(0x0018);
    const std::uint16_t high_code = config.device_code_high.value_or(low_code);
    if (!resolve_chip(ctx, config, "device_code", low_code, desc.low)) {
        return false;
    }
    if (desc.chips == 2) {
        if (!resolve_chip(ctx, config, "device_code_high", high_code, desc.high)) {
            return false;
        }
        if (desc.high.chip_size != desc.low.chip_size) {
            return ctx.fail("device_code_high", hex(high_code) + " is a part of " +
                                                    hex(desc.high.chip_size) +
                                                    " bytes; the chips of a pair have one size (" +
                                                    hex(desc.low.chip_size) + ")");
        }
    } else {
        desc.high = desc.low;
    }
    if (std::uint64_t{desc.low.chip_size} * static_cast<std::uint32_t>(desc.chips) >
        max_flash_bytes) {
        return ctx.fail("chip_size", hex(desc.low.chip_size) + " makes a flash larger than the " +
                                         hex(max_flash_bytes) + " bytes of the flash windows");
    }
    const std::uint32_t bus_block = std::max(desc.low.block_size, desc.high.block_size) *
                                    static_cast<std::uint32_t>(desc.chips);
    if (bus_block > max_bus_block) {
        return ctx.fail("block_size", hex(bus_block) + " bytes per erase block of the bus exceed " +
                                          hex(max_bus_block));
    }
    desc.serial_iobase = config.serial_iobase;
    desc.family =
        config.serial_iobase == sa1110_serial_iobase ? cpu_family::sa1110 : cpu_family::xscale;
    desc.boot_width_register = config.boot_width_register.value_or(
        derived_boot_width_register(desc.family, desc.bus_width()));
    desc.sdram_config = config.sdram_config.value_or(0xC9);
    desc.board_library = config.board_library.value_or(true);
    desc.reset_export = config.reset_export.value_or(true);
    desc.hal_reboot = config.hal_reboot.value_or(true);
    return resolve_faults(ctx, config.faults, desc);
}

std::string format_board_config(const board_config& c) {
    std::string text = "# Simulated board of romwarden. Absent keys take their defaults.\n";
    const auto line = [&](const char* key, const std::string& value) {
        text += std::string(key) + " = " + value + "\n";
    };
    const auto number = [&](const char* key, const auto& value, bool as_hex) {
        if (value) {
            line(key, as_hex ? hex(*value) : std::to_string(*value));
        }
    };
    const auto flag = [&](const char* key, const std::optional<bool>& value) {
        if (value) {
            line(key, *value ? "true" : "false");
        }
    };
    number("bus_width", c.bus_width, false);
    number("device_code", c.device_code, true);
    number("device_code_high", c.device_code_high, true);
    number("manufacturer_code", c.manufacturer_code, true);
    number("buffer_code", c.buffer_code, false);
    number("chip_size", c.chip_size, true);
    number("block_size", c.block_size, true);
    number("boot_blocks", c.boot_blocks, false);
    number("boot_block_size", c.boot_block_size, true);
    if (c.locks) {
        line("lock_model", std::string("\"") + lock_model_name(*c.locks) + "\"");
    }
    number("serial_iobase", c.serial_iobase, true);
    number("boot_width_register", c.boot_width_register, true);
    number("sdram_config", c.sdram_config, true);
    flag("board_library", c.board_library);
    flag("reset_export", c.reset_export);
    flag("hal_reboot", c.hal_reboot);

    const board_faults& f = c.faults;
    if (!f.never_ready && f.erase_fails.empty() && f.program_fails.empty() && f.busy_polls == 0) {
        return text;
    }
    text += "\n[faults]\n";
    if (f.never_ready) {
        for (const auto& entry : chip_select_names) {
            if (entry.chip == *f.never_ready) {
                line("never_ready", std::string("\"") + entry.name + "\"");
            }
        }
    }
    const auto list = [&](const char* key, const std::vector<std::uint32_t>& addresses) {
        if (addresses.empty()) {
            return;
        }
        std::string value = "[";
        for (const std::uint32_t address : addresses) {
            value += (value.size() > 1 ? ", " : "") + hex(address);
        }
        line(key, value + "]");
    };
    list("erase_fails", f.erase_fails);
    list("program_fails", f.program_fails);
    if (f.busy_polls != 0) {
        line("busy_polls", std::to_string(f.busy_polls));
    }
    return text;
}

const char* lock_model_name(lock_model model) {
    for (const auto& entry : lock_model_names) {
        if (entry.model == model) {
            return entry.name;
        }
    }
    return "none";
}

const char* family_name(cpu_family family) {
    return family == cpu_family::xscale ? "XScale" : "SA-1110";
}

std::uint32_t derived_boot_width_register(cpu_family family, int bus_width) {
    // MSC0 bit RBW0: set for a 16-bit boot ROM (bit 3 on XScale, bit 2 on SA-1110).
    if (bus_width != 16) {
        return 0;
    }
    return family == cpu_family::xscale ? 0x8 : 0x4;
}

std::uint32_t chip_offset(const board_desc& desc, std::uint32_t flash_address) {
    // On a pair each 32-bit unit holds one 16-bit unit of each chip.
    return desc.chips == 2 ? (flash_address >> 2) << 1 : flash_address;
}

// ---------------------------------------------------------------------------
// Board directory

std::filesystem::path board_dir_from_environment() {
    if (const char* dir = std::getenv("ROMWARDEN_BOARD"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::filesystem::path state_home;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        state_home = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        state_home = std::filesystem::path(home) / ".local" / "state";
    } else {
        state_home = std::filesystem::path(".local") / "state";
    }
    return state_home / "romwarden" / "board";
}

bool create_board(const std::filesystem::path& dir, const board_config& config,
                  std::string& error) {
    bool existed = false;
    if (!create_board_once(dir, config, existed, error)) {
        return false;
    }
    if (existed) {
        error = dir.string() + " already holds a board (board.toml)";
        return false;
    }
    return true;
}

namespace {

// The files of the board directory that are the board itself.
constexpr std::array<const char*, 6> board_file_names{
    "board.toml", "flash.bin", "locks.bin", "events.log", "timing.txt", "Flash Control.lock"};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* board_file_with(const std::filesystem::path& dir, const struct stat& st) {
    for (const char* name : board_file_names) {
        struct stat own {};
        if (::stat((dir / name).c_str(), &own) == 0 && same_file(own, st)) {
            return name;
        }
    }
    return nullptr;
}

// Where a path that does not exist would be created: the symbolic links of
// its last part followed (a dangling link creates its target).
std::filesystem::path creation_place(std::filesystem::path path) {
    constexpr int max_links = 40; // as the kernel follows them
    for (int link = 0; link < max_links; ++link) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
            break;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

} // namespace

const char* board_file_named(const std::filesystem::path& dir, const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return board_file_with(dir, st);
    }
    const std::filesystem::path place = creation_place(path);
    const std::string name = place.filename().string();
    const auto* found = std::find_if(board_file_names.begin(), board_file_names.end(),
                                     [&](const char* own) { return name == own; });
    if (found == board_file_names.end()) {
        return nullptr;
    }
    const std::filesystem::path parent =
        place.parent_path().empty() ? std::filesystem::path(".") : place.parent_path();
    struct stat parent_st {};
    struct stat dir_st {};
    const bool inside = ::stat(parent.c_str(), &parent_st) == 0 &&
                        ::stat(dir.c_str(), &dir_st) == 0 && same_file(parent_st, dir_st);
    return inside ? *found : nullptr;
}

const char* board_file_of(const std::filesystem::path& dir, int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? board_file_with(dir, st) : nullptr;
}

bool load_board_desc(const std::filesystem::path& dir, board_desc& desc, std::string& error) {
    return read_board_config(dir, desc, error);
}

bool board_open(const std::filesystem::path& dir, std::string& error, bool* created_default) {
    board_power_on();
    if (created_default != nullptr) {
        *created_default = false;
    }
    if (!ensure_directory(dir, error)) {
        return false;
    }
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "cannot use the board directory " + dir.string() + ": " + errno_text(errno);
        return false;
    }
    if (!path_exists(dir / "board.toml")) {
        board_config defaults;
        defaults.bus_width = 32;
        defaults.device_code = 0x0018;
        defaults.sdram_config = 0xC9;
        // Another process that uses the new directory at the same moment may
        // have made it first: then this run uses that board.
        bool existed = false;
        if (!create_board_once(dir, defaults, existed, error)) {
            return false;
        }
        if (created_default != nullptr) {
            *created_default = !existed;
        }
    }
    board_desc desc;
    if (!read_board_config(dir, desc, error)) {
        return false;
    }

    const std::filesystem::path flash_path = dir / "flash.bin";
    const int fd = ::open(flash_path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        error = (open_error == EACCES || open_error == EROFS || open_error == EPERM)
                    ? flash_path.string() + " is read-only: the board writes its flash there"
                    : "cannot open " + flash_path.string() + ": " + errno_text(open_error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = flash_path.string() + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) != desc.flash_size()) {
        error = flash_path.string() + " holds " + std::to_string(st.st_size) +
                " bytes; the flash of board.toml has " + std::to_string(desc.flash_size());
        ::close(fd);
        return false;
    }
    // Every block of a sparse flash.bin is given its space now: on a full file
    // system the first write into a hole would otherwise end the run inside
    // a block, half erased.
    if (const int reserve_error = ::posix_fallocate(fd, 0, desc.flash_size()); reserve_error != 0) {
        error = "cannot reserve the " + std::to_string(desc.flash_size()) + " bytes of " +
                flash_path.string() + ": " + errno_text(reserve_error);
        ::close(fd);
        return false;
    }
    void* storage = ::mmap(nullptr, desc.flash_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (storage == MAP_FAILED) {
        error = "cannot map " + flash_path.string() + ": " + errno_text(errno);
        ::close(fd);
        return false;
    }
    std::unique_ptr<flash_bank> bank;
    try {
        bank = std::make_unique<flash_bank>(static_cast<std::uint8_t*>(storage), desc.chips,
                                            desc.low, desc.high);
    } catch (const std::invalid_argument& e) {
        error = (dir / "board.toml").string() + ": " + e.what();
        ::munmap(storage, desc.flash_size());
        ::close(fd);
        return false;
    }

    std::vector<std::uint8_t> locks = bank->lock_bits();
    const std::filesystem::path locks_path = dir / "locks.bin";
    if (any_chip_persistent(desc) && path_exists(locks_path)) {
        std::string bits;
        if (!read_board_file(locks_path, locks.size(), bits, error)) {
        } else if (bits.size() != locks.size()) {
            error = locks_path.string() + " holds " +
                    (bits.size() > locks.size() ? "more than " + std::to_string(locks.size())
                                                : std::to_string(bits.size())) +
                    " bytes; the board has " + std::to_string(locks.size()) + " blocks";
        } else {
            locks.assign(bits.begin(), bits.end());
            bank->set_lock_bits(locks);
        }
        if (!error.empty()) {
            ::munmap(storage, desc.flash_size());
            ::close(fd);
            return false;
        }
    }
    bank->power_on();

    state.open = true;
    state.dir = dir;
    state.desc = desc;
    state.flash_fd = fd;
    state.storage = static_cast<std::uint8_t*>(storage);
    state.bank = std::move(bank);
    state.saved_locks = state.bank->lock_bits();
    state.reset.power_on();
    return true;
}

bool board_is_open() {
    return state.open;
}
const board_desc& board() {
    return state.desc;
}
const std::filesystem::path& board_dir() {
    return state.dir;
}
flash_bank& board_flash() {
    return *state.bank;
}

bool board_save_state() {
    if (!state.open) {
        return true;
    }
    bool saved = true;
    std::string error;
    // What this run would have taken on the real parts (timing.txt).
    if (!save_timing(state.dir, *state.bank, error)) {
        std::fprintf(stderr, "romwarden: %s\n", error.c_str());
        saved = false;
    }
    const std::vector<std::uint8_t> locks = state.bank->lock_bits();
    if (!any_chip_persistent(state.desc) || locks == state.saved_locks) {
        return saved;
    }
    if (!replace_file(state.dir / "locks.bin", locks.data(), locks.size(), error)) {
        std::fprintf(stderr, "romwarden: %s\n", error.c_str());
        return false;
    }
    state.saved_locks = locks;
    return saved;
}

void board_close() {
    if (!state.open) {
        return;
    }
    (void)board_save_state(); // reports its own failure on standard error
    release_all_reservations();
    state.bank.reset();
    ::munmap(state.storage, state.desc.flash_size());
    ::close(state.flash_fd);
    state.storage = nullptr;
    state.flash_fd = -1;
    state.open = false;
}

void board_log_event(const std::string& line) {
    if (!state.open) {
        return;
    }
    const std::filesystem::path path = state.dir / "events.log";
    // Non-blocking: a FIFO without a reader in its place fails at once.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (fd < 0 || !write_all(fd, text.data(), text.size())) {
        std::fprintf(stderr, "romwarden: cannot write %s: %s\n", path.c_str(),
                     errno_text(errno).c_str());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<std::uint32_t> reset_register_written() {
    return state.reset.reset_register();
}

// ---------------------------------------------------------------------------
// Physical address space

void* phys_reserve(std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    if (state.arena == nullptr) {
        // One inaccessible arena, its start aligned, from which every
        // reservation is taken.
        // It lies at one fixed place where that is free, so that the
        // addresses a device dump prints are the same in every run.
        constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        void* arena = ::mmap(arena_place(), arena_bytes + reservation_alignment, PROT_NONE,
                             flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (arena == MAP_FAILED) {
            arena = ::mmap(nullptr, arena_bytes + reservation_alignment, PROT_NONE, flags, -1, 0);
        }
        if (arena == MAP_FAILED) {
            return nullptr;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(arena);
        state.arena = static_cast<std::uint8_t*>(arena) +
                      (round_up(address, reservation_alignment) - address);
    }
    const std::size_t length = round_up(size, page_bytes());
    const std::size_t alignment = std::max<std::size_t>(reservation_alignment, page_bytes());
    // The lowest free place: successive reservations ascend while none is
    // released between them.
    std::size_t candidate = 0;
    for (const auto& [base, res] : state.reservations) {
        const auto start = static_cast<std::size_t>(base - state.arena);
        if (candidate + length <= start) {
            break;
        }
        candidate = std::max(candidate, round_up(start + res.size, alignment));
    }
    if (candidate + length > arena_bytes) {
        return nullptr;
    }
    std::uint8_t* base = state.arena + candidate;
    state.reservations[base] = reservation{length, false, {}};
    return base;
}

bool phys_bind(void* base_pointer, std::uint64_t phys, std::uint32_t size) {
    auto* base = static_cast<std::uint8_t*>(base_pointer);
    auto it = state.reservations.upper_bound(base);
    if (!state.open || size == 0 || it == state.reservations.begin()) {
        return false;
    }
    --it;
    reservation& res = it->second;
    const std::size_t page = page_bytes();
    if (res.bound || base + size > it->first + res.size || (base - it->first) % page != 0 ||
        phys % page != 0) {
        return false;
    }
    const bool xscale = state.desc.family == cpu_family::xscale;
    const std::uint64_t controller = xscale ? xscale_memctrl_phys : sa1110_memctrl_phys;
    bool bound = false;
    if (inside(phys, size, flash_phys_base, flash_phys_span)) {
        bound = bind_flash(base, phys, size, res);
    } else if (inside(phys, size, controller, std::max<std::size_t>(page, 0x1000))) {
        bound = bind_memory_controller(base, phys, size);
    } else if (inside(phys, size, reset_block_phys, reset_block_span)) {
        bound = bind_reset_controller(base, phys, size, res);
    } else {
        return false;
    }
    if (!bound) {
        unbind_regions(res);
        make_inaccessible(it->first, res.size);
        return false;
    }
    res.bound = true;
    return true;
}

bool phys_release(void* base_pointer) {
    auto* base = static_cast<std::uint8_t*>(base_pointer);
    const auto it = state.reservations.find(base);
    if (it == state.reservations.end()) {
        return false;
    }
    unbind_regions(it->second);
    make_inaccessible(base, it->second.size);
    state.reservations.erase(it);
    return true;
}

void board_power_on() {
    board_close();
    release_all_reservations();
    state.reset.power_on();
    state.desc = board_desc{};
    state.dir.clear();
    state.saved_locks.clear();
}

} // namespace sim
