// Command line: the narrowed text, its words, and the option state that the
// interpretation of the words records for the main sequence.
#pragma once

#include <cstddef>
#include <cstdint>

struct flash_layout;

inline constexpr std::size_t command_line_size = 256;

// The command line in 8-bit characters, zero-terminated (at most 255 characters).
extern char command_line[command_line_size];

extern char* cmd_text;
extern char** cmd_words;
extern std::int32_t cmd_word_count;

// Option state.
enum : std::int32_t { action_none = 0, action_dump = 1, action_update = 2, action_erase = 3 };
enum : std::int32_t { reset_none = 0, reset_warm = 1, reset_cold = 2 };
extern std::int32_t action;
extern std::uint32_t action_address;
extern std::uint32_t action_size;
extern std::uint32_t raw_dump;
extern std::uint32_t boot_flags;
extern std::int32_t reset_kind;
extern std::uint32_t registry_erase;
extern std::uint32_t quiet;
// Update and erase leave alone every block that already holds what they would
// put there.
extern std::uint32_t keep_unchanged;
extern const char* image_path;
// (`verbosity` lives with the console, platform/console.h.)

inline constexpr const char* version_string = "1.00";
inline constexpr const char* default_image_path = "\\Storage Card\\Image.Dat";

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
