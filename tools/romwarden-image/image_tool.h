// romwarden-image: what the tool knows about an image file and a board kind,
// and the four commands. The header layout, the checksum rule, the check's
// verdict and the placement are the utility's own (image/header.h); the
// partition tables are the utility's layouts (access/layout.h).
#pragma once

#include "access/layout.h"
#include "image/header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_tool {

// Exit status of every command.
enum : int {
    exit_ok = 0,
    exit_failed = 1, // a file failed verification
    exit_usage = 2,  // bad usage or a file that cannot be read or written
};

// A number as scripts write it: decimal or 0x hexadecimal, with an optional
// K or M (binary kilo and mega) after it.
std::optional<std::uint64_t> parse_number(const std::string& text);

// 0x and at least eight upper-case hexadecimal digits.
std::string hex(std::uint64_t value);

// What one file holds, read once from its first byte to its last.
struct file_facts {
    std::string path;
    std::uint64_t length = 0;
    image_check check{};
    bool has_header = false;
    image_header header{}; // all 0 without a header
};

// Reads the file; false (error set) when it cannot be read. With keep, the
// file's bytes are kept there.
bool read_facts(const std::string& path, file_facts& facts, std::string& error,
                std::vector<std::uint8_t>* keep = nullptr);

// Data bytes after the header (0 for a header cut short).
std::uint64_t data_length(const file_facts& facts);
// What makes a file with a header untrustworthy besides its checksum: a
// header cut short, or an image_size that disagrees with the data; empty
// when there is nothing of the kind.
std::string header_problem(const file_facts& facts);
// The check passes it and nothing is wrong with its header.
bool trustworthy(const file_facts& facts);

// The board an update is planned for.
struct board_kind {
    std::int32_t bus_width = 32;
    std::uint32_t flash_size = 0; // as the chip driver reports it; 0: the layout's default
    std::uint32_t ram_size = 0;
    std::uint32_t block_size = 0;             // 0: the chips' main block on that bus
    std::optional<std::uint32_t> address;     // given to the update; default os_base
    std::optional<std::uint32_t> bitmap_size; // a bitmap record of that length at the address
};

// Where the update puts the file and what it writes first.
struct update_plan {
    flash_layout layout;
    std::uint32_t flash_size; // what the chips hold inside the layout
    std::uint32_t block_size;
    std::uint32_t ram_size;
    std::uint32_t given; // the address given to the update
    image_placement placed;
    bool bitmap_fits;  // a bitmap record found lies inside the flash
    std::uint64_t end; // one past the last byte written
};
// Why the utility's update refuses the plan before it erases anything: a
// bitmap record that does not fit in the flash, data past the end of flash,
// a destination off a block boundary; null when it writes it.
const char* refusal_of(const update_plan& plan);
update_plan plan_update(const file_facts& facts, const board_kind& board);

// The text and the JSON object (one line) of info, and verify's line.
std::string info_text(const file_facts& facts, const update_plan& plan);
std::string info_json(const file_facts& facts, const update_plan& plan);
std::string verify_line(const file_facts& facts);

struct pack_options {
    std::string payload;
    std::string output;
    int type = 0;
    std::uint32_t entry_point = 0;
    std::optional<std::uint32_t> base_address;
    bool below_ram_top = false;
    std::optional<std::uint32_t> ram_reserve;
    std::uint16_t boot_flags = 0;
    std::string name;
};

// Refusals print their reason on standard error.
int run_pack(const pack_options& options);
int run_unpack(const std::string& file, const std::string& payload);

// A JSON string of text: well-formed UTF-8 as it is, other bytes outside
// printable ASCII as \u00XX.
std::string json_string(const std::string& text);

struct plan_options {
    std::string image;
    std::string flash; // a raw dump of the whole flash
    std::uint16_t device_code = 0;
    std::uint32_t bus_width = 32;
    std::optional<std::uint32_t> address; // default os_base
    std::uint32_t ram_size = 0;           // 0: the default board's
    bool keep_unchanged = false;          // as /K
    bool json = false;
};
// The utility's block plan of the update of image over the dumped flash.
int run_plan(const plan_options& options);

// The message every refusal and failure goes through, on standard error.
void complain(const std::string& text);

} // namespace image_tool
