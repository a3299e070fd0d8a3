// plan: the utility's block plan of an update over a dump of the whole flash,
// made by the utility's own plan code (image/plan.h) without a board.
#include "image/plan.h"
#include "tools/romwarden-image/image_tool.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace image_tool {
namespace {

// These words appear in both the text and the JSON output, so changing one changes what readers of
// either have to match. The switch has no default, which lets a compiler warn when an enumerator
// is added; the empty string is left for values outside the enumeration.
std::string action_name(plan_action action) {
    switch (action) {
    case plan_action::keep:
        return "keep";
    case plan_action::write:
        return "write";
    case plan_action::erase:
        return "erase";
    case plan_action::redo:
        return "redo";
    }
    return "";
}

// Reads the plan that the plan functions hold between calls, so it is of use only after run_plan
// has passed in the last block. Both outputs take their summary from here and so agree.
std::string summary_text() {
    char text[192];
    format_plan_summary(text, sizeof text);
    return text;
}

// The bytes the update writes from the destination on: the boot record and
// the data after the header, the data alone, or the whole file.
std::vector<std::uint8_t> written_bytes(const std::vector<std::uint8_t>& file,
                                        const image_placement& placed) {
    std::vector<std::uint8_t> bytes;
    // Limited to the file's size, so a file shorter than a header yields no data instead of an
    // iterator past its end.
    const auto header_end =
        static_cast<long>(std::min<std::size_t>(file.size(), image_header_size));
    switch (placed.placement) {
    case placement_boot_record:
        // The room has to exist before encode_boot_record writes into it. The data is then
        // appended directly behind the record, which thus takes the place of the file's header.
        bytes.resize(boot_record_size);
        encode_boot_record(placed.record, bytes.data());
        bytes.insert(bytes.end(), file.begin() + header_end, file.end());
        break;
    case placement_plain:
        bytes.assign(file.begin() + header_end, file.end());
        break;
    default:
        bytes = file;
        break;
    }
    return bytes;
}

// Writes one line per block, then the summary. A block to be written ends, for example, in "write
// 4096 bytes, differs"; a kept block without differences ends after "keep".
std::string text_output(const plan_options& o) {
    std::string out;
    char line[96];
    for (std::size_t i = 0; i < plan_block_count(); ++i) {
        const plan_block& b = plan_block_at(i);
        std::snprintf(line, sizeof line, "%s %s %s", hex(b.address).c_str(), hex(b.size).c_str(),
                      action_name(b.action).c_str());
        out += line;
        // Only these two actions show a byte count here, while the JSON output gives the count for
        // every block.
        if (b.action == plan_action::write || b.action == plan_action::redo) {
            out += " " + std::to_string(b.bytes) + " bytes";
        }
        out += b.differs ? ", differs\n" : "\n";
    }
    return o.image + ":\n" + out + summary_text() + "\n";
}

// Takes its totals and times from the finished plan instead of adding up the blocks. Addresses and
// sizes are decimal numbers here, not hex as in the text output.
std::string json_output(const plan_options& o) {
    const plan_totals t = plan_figures();
    const plan_time time = plan_seconds();
    std::string blocks;
    for (std::size_t i = 0; i < plan_block_count(); ++i) {
        const plan_block& b = plan_block_at(i);
        // The comma goes in front of every block but the first, so the array has none at its end
        // and an empty plan gives []. The std::string is needed because two character pointers
        // can't be joined with +.
        blocks += (i == 0 ? "" : ",") + std::string("{\"address\":") + std::to_string(b.address) +
                  ",\"size\":" + std::to_string(b.size) + ",\"action\":\"" + action_name(b.action) +
                  "\",\"bytes\":" + std::to_string(b.bytes) +
                  ",\"differs\":" + (b.differs ? "true" : "false") + "}";
    }
    return "{\"file\":" + json_string(o.image) + ",\"blocks\":" + std::to_string(t.blocks) +
           ",\"erase\":" + std::to_string(t.erases) + ",\"keep\":" + std::to_string(t.kept) +
           ",\"differ\":" + std::to_string(t.differ) + ",\"bytes\":" + std::to_string(t.bytes) +
           ",\"buffer_programs\":" + std::to_string(t.buffer_programs) +
           ",\"word_programs\":" + std::to_string(t.word_programs) +
           ",\"typical_us\":" + std::to_string(time.typical_us) +
           ",\"max_us\":" + std::to_string(time.max_us) +
           ",\"summary\":" + json_string(summary_text()) + ",\"plan\":[" + blocks + "]}\n";
}

// The record at the address given to the update, when the dump holds one.
std::optional<std::uint32_t> bitmap_in_dump(const std::vector<std::uint8_t>& dump,
                                            std::uint32_t address) {
    // The sum is made in 64 bits because a 32-bit one could wrap for an address near 0xFFFFFFFF
    // and pass as small. Only the record's head has to lie within the dump, as nothing beyond it
    // is decoded.
    if (std::uint64_t{address} + bitmap_head_size > dump.size()) {
        return std::nullopt;
    }
    const bitmap_record record = decode_bitmap_record(dump.data() + address);
    if (!is_bitmap_record(record)) {
        return std::nullopt;
    }
    return record.length;
}

} // namespace

// Checks everything first, then makes the plan, and prints only at the end, so a failed run leaves
// no partial plan. Input that can't be used gives exit_usage; an image that the update would turn
// down gives exit_failed.
int run_plan(const plan_options& o) {
    const plan_chips chips = plan_chips_for(part_key(o.device_code), o.bus_width);
    if (chips.geometry.chip_size == 0) {
        complain("device code " + hex(o.device_code) + " has no geometry the drivers know");
        return exit_usage;
    }
    if (chips.writes == part_writes::refused) {
        complain("the drivers neither erase nor program device code " + hex(o.device_code) +
                 " on a " + std::to_string(o.bus_width) + "-bit bus");
        return exit_usage;
    }
    file_facts facts;
    file_facts dump_facts;
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> dump;
    std::string error;
    // The second file is read only if the first succeeded, so error belongs to the one that
    // failed. The last argument also hands back the raw bytes, which the block loop needs.
    if (!read_facts(o.image, facts, error, &file) ||
        !read_facts(o.flash, dump_facts, error, &dump)) {
        complain(error);
        return exit_usage;
    }
    // The dump has to cover the whole flash exactly, because flash addresses are used below as
    // offsets into it.
    if (dump.size() != chips.geometry.chip_size) {
        complain(o.flash + ": " + std::to_string(dump.size()) + " bytes, where the flash has " +
                 std::to_string(chips.geometry.chip_size));
        return exit_usage;
    }
    if (!image_check_passes(facts.check)) {
        complain(o.image + ": the check fails (checksum), the update would write nothing");
        return exit_failed;
    }
    board_kind board;
    board.bus_width = static_cast<std::int32_t>(o.bus_width);
    board.flash_size = chips.geometry.chip_size;
    board.ram_size = o.ram_size;
    board.block_size = chips.geometry.sector_size;
    board.address = o.address;
    // Placement takes two passes. The first, without a bitmap, yields the address given to the
    // update; the dump is searched there, and the second pass places the image with the length
    // found. If no record is there, the second pass gets the same input as the first.
    const update_plan placed = plan_update(facts, board);
    board.bitmap_size = bitmap_in_dump(dump, placed.given);
    const update_plan plan = plan_update(facts, board);
    if (const char* refusal = refusal_of(plan); refusal != nullptr) {
        complain(o.image + ": the update refuses it: " + refusal);
        return exit_failed;
    }
    const std::vector<std::uint8_t> bytes = written_bytes(file, plan.placed);
    // The order matters: plan_begin starts the plan, the signature setting follows for images with
    // a boot record, and only then come the blocks.
    plan_begin(chips, o.keep_unchanged);
    if (plan.placed.placement == placement_boot_record) {
        plan_signature_last(plan.placed.destination);
    }
    const std::uint32_t block = plan.block_size;
    // Walks the bytes in steps of one erase block; the last step may be shorter. With 300000 bytes
    // and blocks of 131072, the lengths are 131072, 131072 and 37856.
    for (std::size_t at = 0; at < bytes.size(); at += block) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::size_t>(block, bytes.size() - at));
        const std::uint32_t address = plan.placed.destination + static_cast<std::uint32_t>(at);
        // Passes the new bytes along with the dump's content at the same flash address. For a
        // destination of 0x40000 and at = 0x20000, both concern address 0x60000. The full block
        // size is passed even when length is shorter.
        plan_update_block(address, block, bytes.data() + at, length, dump.data() + address);
    }
    std::fputs((o.json ? json_output(o) : text_output(o)).c_str(), stdout);
    return exit_ok;
}

} // namespace image_tool
