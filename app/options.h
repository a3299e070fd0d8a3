// Command line: the narrowed text, its words, and the option state that the
// interpretation of the words records for the main sequence.
#pragma once

#include <cstddef>
#include <cstdint>

struct flash_layout;

inline constexpr std::size_t command_line_size = 256;

enum : std::int32_t { action_none = 0, action_dump = 1, action_update = 2, action_erase = 3 };
enum : std::int32_t { reset_none = 0, reset_warm = 1, reset_cold = 2 };

inline constexpr const char* version_string = "1.00";
inline constexpr const char* default_image_path = "\\Storage Card\\Image.Dat";

// The command line, its words and the option state, in one record; power-on
// is its initial values.
struct options_state {
    // The command line in 8-bit characters, zero-terminated (at most 255 characters).
    char command_line[command_line_size] = {};

    char* cmd_text = nullptr;
    char** cmd_words = nullptr;
    std::int32_t cmd_word_count = 0;

    // Option state.
    std::int32_t action = action_none;
    std::uint32_t action_address = 0;
    std::uint32_t action_size = 0;
    std::uint32_t raw_dump = 0;
    std::uint32_t boot_flags = 0;
    std::int32_t reset_kind = reset_none;
    std::uint32_t registry_erase = 0;
    std::uint32_t quiet = 0;
    // Update and erase leave alone every block that already holds what they
    // would put there.
    std::uint32_t keep_unchanged = 0;
    // A dry run: the update or erase shows its plan and changes no flash.
    std::uint32_t dry_run = 0;
    const char* image_path = default_image_path;
    // Where the blocks an update or erase will change are saved first (/W);
    // null without /W.
    const char* backup_path = nullptr;
    // The word that chose the update or erase, as typed (for the journal).
    const char* action_word = nullptr;
    // (`verbosity` lives with the console, platform/console.h.)
};

extern options_state options;

// Splits command_line into cmd_text / cmd_words; 1 on success, 0 without memory.
std::int32_t split_command_line(const char* text);
void release_command_line();
// false when the interpretation ended at the help option.
bool interpret_options();
// The same over the given layout's partitions (interpret_options passes the
// current one). Without a layout the partition letters A to X name nothing.
bool interpret_options_for(const flash_layout* layout);

// Power-on state: initial option values, no words.
void options_power_on();
