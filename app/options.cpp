// Command line: splitting into words and interpreting the slash options.
#include "app/options.h"

#include "access/layout.h"
#include "platform/console.h"

#include <array>
#include <cstdlib>
#include <cstring>

options_state options;

namespace {

// ---------------------------------------------------------------- splitting

// The C locale's white space; nothing from 0x80 up counts.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes the words of text from out on, each ended by the zero bytes of the
// white space behind it; returns the number of words plus the placeholder.
std::int32_t copy_words(const char* text, char* out) {
    bool quoted = false;
    bool word_start = true;
    std::int32_t count = 1;
    while (*text != '\0') {
        char c = *text;
        if (!quoted && is_blank(c)) {
            *out++ = '\0';
            word_start = true;
            ++text;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            ++text;
            continue;
        }
        if (c == '\\' && (text[1] == '\\' || text[1] == '"')) {
            c = text[1];
            ++text;
        }
        ++text;
        *out++ = c;
        if (word_start) {
            ++count;
            word_start = false;
        }
    }
    return count;
}

// ------------------------------------------------------------ interpretation

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first characters of word equal prefix, without regard to case.
bool has_prefix(const char* word, const char* prefix) {
    for (; *prefix != '\0'; ++prefix, ++word) {
        if (fold(*word) != fold(*prefix)) {
            return false;
        }
    }
    return true;
}

int hex_digit(char c) {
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

// Reads an unsigned hexadecimal number: an optional 0x or 0X, then at least
// one digit, ending at the first character that is not a digit. On success
// stores it and returns the text behind it; a number that is missing or does
// not fit 32 bits gives null and leaves value alone.
const char* read_hex32(const char* text, std::uint32_t& value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    std::uint32_t result = 0;
    const char* const first = text;
    for (int digit = hex_digit(*text); digit >= 0; digit = hex_digit(*++text)) {
        if (result > 0x0FFFFFFFu) {
            return nullptr;
        }
        result = (result << 4) | static_cast<std::uint32_t>(digit);
    }
    if (text == first) {
        return nullptr;
    }
    value = result;
    return text;
}

struct partition_letter {
    char letter;
    std::uint32_t flash_layout::*base; // null: flash address 0
    std::uint32_t flash_layout::*size;
};

constexpr std::array<partition_letter, 6> partition_letters{{
    {'A', nullptr, &flash_layout::flash_size},
    {'B', &flash_layout::boot_base, &flash_layout::boot_size},
    {'O', &flash_layout::os_base, &flash_layout::os_size},
    {'P', &flash_layout::psm_base, &flash_layout::psm_size},
    {'R', &flash_layout::reg_base, &flash_layout::reg_size},
    {'X', &flash_layout::rsv_base, &flash_layout::rsv_size},
}};

// How an action reads the numbers after S. The dump keeps the old values
// when a number cannot be read (a wrong dump destroys nothing); the update
// and the erase refuse such a word, since an address left at 0 would aim
// them at the boot loader.
enum class range_rule {
    keep_unreadable,  // dump: address, and size after a comma
    address,          // update: address, then the end of the word or a comma
    address_and_size, // erase: address, comma, size, end of the word
};

// The first update or erase word whose range could not be read; the
// interpretation reports it once all words are read, under the last /V.
struct range_refusal {
    const char* word = nullptr;
    const char* what = nullptr; // "Address" or "Size"
};

range_refusal refusal;

void refuse_range(const char* word, const char* what) {
    options.action = action_none;
    if (refusal.word == nullptr) {
        refusal = {word, what};
    }
}

void apply_range(const char* word, const char* numbers, range_rule rule) {
    std::uint32_t address = 0;
    const char* rest = read_hex32(numbers, address);
    if (rule == range_rule::keep_unreadable) {
        if (rest != nullptr) {
            options.action_address = address;
            if (*rest == ',') {
                read_hex32(rest + 1, options.action_size);
            }
        }
        return;
    }
    if (rest == nullptr || (rule == range_rule::address && *rest != '\0' && *rest != ',')) {
        refuse_range(word, "Address");
        return;
    }
    if (rule == range_rule::address) {
        options.action_address = address;
        return;
    }
    std::uint32_t size = 0;
    const char* end = *rest == ',' ? read_hex32(rest + 1, size) : nullptr;
    if (end == nullptr || *end != '\0') {
        refuse_range(word, "Size");
        return;
    }
    options.action_address = address;
    options.action_size = size;
}

// The partition letter of word and what follows it, for an action that
// reads a size (dump, erase) or only an address (update).
void apply_partition(const char* word, range_rule rule, const flash_layout* layout) {
    const char* letter = word + 2;
    if (*letter == 'S') {
        apply_range(word, letter + 1, rule);
        return;
    }
    const bool with_size = rule != range_rule::address;
    for (const partition_letter& entry : partition_letters) {
        if (entry.letter == *letter && layout != nullptr) {
            options.action_address = entry.base != nullptr ? layout->*entry.base : 0;
            if (with_size) {
                options.action_size = layout->*entry.size;
            }
            return;
        }
    }
    options.action = action_none;
}

struct boot_flag_letter {
    char letter;
    std::uint32_t bit;
};

constexpr std::array<boot_flag_letter, 3> boot_flag_letters{{
    {'C', 0x20},
    {'P', 0x40},
    {'R', 0x80},
}};

// Masks of the levels /V0 to /V4.
constexpr std::array<std::uint32_t, 5> verbosity_levels{0x0000, 0x0004, 0x004E, 0x007E, 0xFFFF};

constexpr std::array<const char*, 26> help_lines{
    "Options:\r\n",
    "  /Bf  - Add Bootflag f\r\n",
    "  /Dx  - Dump Partition x\r\n",
    "  /Ex  - Erase Partition x\r\n",
    "  /Ux  - Update Partition x\r\n",
    "  /Y   - Erase Registry when finished\r\n",
    "  /RW  - Perform a reset (warm) when finished\r\n",
    "  /RC  - Perform a reset (cold) when finished\r\n",
    "  /Fy  - Set Filename y\r\n",
    "  /Q   - No user entries necessary\r\n",
    "  /K   - Keep Blocks that need no change\r\n",
    "  /N   - No Flash change: show the Plan only\r\n",
    "  /Wy  - Write a Backup of the Blocks to change to file y\r\n",
    "  /Vn  - Set Verbosity n = {0...4} 4=highest\r\n",
    "\r\nPartition x is\r\n",
    "  A   - for the whole Flash\r\n",
    "  B   - for the Boot Loader\r\n",
    "  O   - for the Operating Sytem + Boot-Bitmap\r\n",
    "  P   - for the PSM\r\n",
    "  R   - for the Registry\r\n",
    "  X   - for the reserved Flash Area\r\n",
    "  Sa,n- for Start Adress a, Size n\r\n",
    "\r\nBootflag f is\r\n",
    "  C   - continue with next file\r\n",
    "  R   - erase Registry (only standard MemLayout Supported)\r\n",
    "  P   - erase PSM      (only standard MemLayout Supported)\r\n",
};

// Each option applies one word; false ends the interpretation.
using option_fn = bool (*)(const char* word, const flash_layout* layout);

bool option_boot_flag(const char* word, const flash_layout*) {
    for (const boot_flag_letter& entry : boot_flag_letters) {
        if (entry.letter == word[2]) {
            options.boot_flags |= entry.bit;
            return true;
        }
    }
    console_print("Unknown add. Bootflag %c\n\r", word[2]);
    return true;
}

bool option_dump(const char* word, const flash_layout* layout) {
    options.raw_dump = word[1] == 'd' ? 1 : 0;
    options.action = action_dump;
    apply_partition(word, range_rule::keep_unreadable, layout);
    return true;
}

bool option_update(const char* word, const flash_layout* layout) {
    options.action = action_update;
    options.action_word = word;
    apply_partition(word, range_rule::address, layout);
    return true;
}

bool option_erase(const char* word, const flash_layout* layout) {
    options.action = action_erase;
    options.action_word = word;
    apply_partition(word, range_rule::address_and_size, layout);
    return true;
}

bool option_verbosity(const char* word, const flash_layout*) {
    const int level = word[2] - '0';
    if (level >= 0 && level < static_cast<int>(verbosity_levels.size())) {
        verbosity = verbosity_levels[static_cast<std::size_t>(level)];
    }
    return true;
}

bool option_warm_reset(const char*, const flash_layout*) {
    options.reset_kind = reset_warm;
    return true;
}

bool option_cold_reset(const char*, const flash_layout*) {
    options.reset_kind = reset_cold;
    return true;
}

bool option_registry_erase(const char*, const flash_layout*) {
    options.registry_erase = 1;
    return true;
}

bool option_file(const char* word, const flash_layout*) {
    options.image_path = word + 2;
    return true;
}

bool option_quiet(const char*, const flash_layout*) {
    options.quiet = 1;
    return true;
}

bool option_keep_unchanged(const char*, const flash_layout*) {
    options.keep_unchanged = 1;
    return true;
}

bool option_dry_run(const char*, const flash_layout*) {
    options.dry_run = 1;
    return true;
}

bool option_backup(const char* word, const flash_layout*) {
    options.backup_path = word + 2;
    return true;
}

bool option_help(const char*, const flash_layout*) {
    console_print("Romwarden V%s\r\n", version_string);
    for (const char* line : help_lines) {
        console_print("%s", line);
    }
    return false;
}

struct option_rule {
    const char* prefix; // compared without regard to case
    option_fn apply;
};

// In the order of the tests: the first prefix that matches decides.
constexpr std::array<option_rule, 14> option_rules{{
    {"/B", option_boot_flag},
    {"/D", option_dump},
    {"/U", option_update},
    {"/E", option_erase},
    {"/V", option_verbosity},
    {"/RW", option_warm_reset},
    {"/RC", option_cold_reset},
    {"/Y", option_registry_erase},
    {"/F", option_file},
    {"/Q", option_quiet},
    {"/K", option_keep_unchanged},
    {"/N", option_dry_run},
    {"/W", option_backup},
    {"/?", option_help},
}};

bool interpret_word(const char* word, const flash_layout* layout) {
    for (const option_rule& rule : option_rules) {
        if (has_prefix(word, rule.prefix)) {
            return rule.apply(word, layout);
        }
    }
    return true;
}

} // namespace

std::int32_t split_command_line(const char* text) {
    const std::size_t length = std::strlen(text);
    options.cmd_text = static_cast<char*>(std::calloc(length + 2, 1));
    if (options.cmd_text == nullptr) {
        return 0;
    }
    options.cmd_text[0] = 'X';
    const std::int32_t count = copy_words(text, options.cmd_text + 1);
    options.cmd_words =
        static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    if (options.cmd_words == nullptr) {
        std::free(options.cmd_text);
        options.cmd_text = nullptr;
        return 0;
    }
    options.cmd_words[0] = options.cmd_text;
    std::int32_t entered = 1;
    const char* const end = options.cmd_text + 1 + length;
    for (char* p = options.cmd_text + 1; p < end && entered < count; ++p) {
        if (*p != '\0' && (p == options.cmd_text + 1 || p[-1] == '\0')) {
            options.cmd_words[entered++] = p;
        }
    }
    options.cmd_word_count = count;
    return 1;
}

void release_command_line() {
    std::free(options.cmd_words);
    std::free(options.cmd_text);
    options.cmd_words = nullptr;
    options.cmd_text = nullptr;
    options.cmd_word_count = 0;
}

bool interpret_options() {
    return interpret_options_for(get_layout());
}

bool interpret_options_for(const flash_layout* layout) {
    refusal = range_refusal{};
    for (std::int32_t i = 1; i < options.cmd_word_count; ++i) {
        if (!interpret_word(options.cmd_words[i], layout)) {
            return false;
        }
    }
    if (refusal.word != nullptr) {
        // A line with a word that aims at nothing does nothing at all: a
        // typo must not leave the rest of the line to erase or reset.
        options.action = action_none;
        options.registry_erase = 0;
        options.reset_kind = reset_none;
        report_failure("Cannot read %s in %s\n\r", refusal.what, refusal.word);
    }
    return true;
}

void options_power_on() {
    release_command_line();
    options = options_state{};
    refusal = range_refusal{};
}
