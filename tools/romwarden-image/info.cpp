// info and verify: every field of a header, the check's verdict, and where
// the update would put the image on a given board kind.
#include "tools/romwarden-image/image_tool.h"

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace image_tool {

namespace {

// The default simulated board has 64 MB of RAM.
constexpr std::uint32_t default_ram_size = 0x4000000;
// The main erase block of one chip; a pair on the 32-bit bus erases two at once.
constexpr std::uint32_t chip_block_size = 0x20000;

__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// The boot flags by letter ("CR"), and the bits that no letter names.
std::string flag_letters(std::uint16_t flags) {
    std::string letters;
    for (const boot_flag_name& flag : boot_flag_names) {
        if ((flags & flag.bit) != 0) {
            letters += flag.letter;
        }
    }
    return letters;
}
std::uint16_t unnamed_flags(std::uint16_t flags) {
    std::uint16_t named = 0;
    for (const boot_flag_name& flag : boot_flag_names) {
        named = static_cast<std::uint16_t>(named | flag.bit);
    }
    return static_cast<std::uint16_t>(flags & ~named);
}

std::string describe_flags(std::uint16_t flags) {
    if (flags == 0) {
        return "0x0000: none";
    }
    std::string text = format("0x%04X:", flags);
    for (const boot_flag_name& flag : boot_flag_names) {
        if ((flags & flag.bit) != 0) {
            text += format(" %c (%s)", flag.letter, flag.meaning);
        }
    }
    if (unnamed_flags(flags) != 0) {
        text += format(" and 0x%04X, which no letter names", unnamed_flags(flags));
    }
    return text;
}

// The name as the check shows it: up to its first zero byte.
std::string image_name(const image_header& header) {
    return std::string(header.image_name, ::strnlen(header.image_name, image_name_length));
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += format("\\x%02X", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* placement_text(std::int32_t placement) {
    switch (placement) {
    case placement_boot_record:
        return "boot record, then the data after the header";
    case placement_plain:
        return "the data after the header";
    default:
        return "raw: the whole file from its first byte";
    }
}

const char* placement_key(std::int32_t placement) {
    switch (placement) {
    case placement_boot_record:
        return "boot_record";
    case placement_plain:
        return "plain";
    default:
        return "raw";
    }
}

std::string line(const char* label, const std::string& value) {
    return format("  %-13s", label) + value + "\n";
}

std::string verdict_text(const file_facts& facts) {
    if (!facts.has_header) {
        return "no header (passes the check; the update writes it raw)";
    }
    if (facts.check.stored == facts.check.computed) {
        return "OK (checksum " + hex(facts.check.stored) + ")";
    }
    return "FAILED (stored " + hex(facts.check.stored) + ", computed " + hex(facts.check.computed) +
           ")";
}

std::string header_text(const file_facts& facts) {
    const image_header& h = facts.header;
    const std::uint16_t type = image_type(h.type_word);
    const bool type_os = type == image_type_os;
    std::string text;
    text += line("type", format("%u: %s", type, image_type_meaning(type)));
    text += line("boot flags", describe_flags(image_boot_flags(h.type_word)));
    text += line("entry point", hex(h.entry_point));
    text += line("base address", hex(h.base_address));
    text += line("image size", hex(h.image_size) +
                                   format(" (%u bytes); the file holds ", h.image_size) +
                                   hex(data_length(facts)) + " data bytes");
    std::string reserve = hex(h.ram_reserve);
    if (!placed_below_ram_top(h)) {
        reserve += " (read only for type 3 below the top of RAM)";
    } else if (h.ram_reserve == 0) {
        reserve += " (0: the image size is kept below the top of RAM)";
    }
    text += line("RAM reserve", reserve);
    std::string flags = hex(h.load_flags);
    if (!type_os) {
        flags += " (read only for type 3)";
    } else {
        flags += (h.load_flags & load_flag_below_ram_top) != 0 ? " (below the top of RAM)"
                                                               : " (at the base address)";
    }
    text += line("load flags", flags);
    text += line("name", quoted(image_name(h)));
    text += line("checksum", "stored " + hex(facts.check.stored) + ", computed " +
                                 hex(facts.check.computed) + ": " +
                                 (facts.check.stored == facts.check.computed ? "OK" : "FAILED"));
    return text;
}

std::string plan_text(const update_plan& plan) {
    const image_placement& placed = plan.placed;
    std::string text =
        format("Update to 0x%08X on a %d-bit bus with 0x%08X bytes of flash, 0x%08X "
               "bytes of RAM and blocks of 0x%X bytes:\n",
               plan.given, plan.layout.bus_width, plan.flash_size, plan.ram_size, plan.block_size);
    text += line("placement", placement_text(placed.placement));
    if (placed.below_ram_top) {
        std::string bitmap = "none at the address (--bitmap LENGTH when the board has one)";
        if (placed.bitmap_found && !plan.bitmap_fits) {
            bitmap = "a bitmap record at " + hex(plan.given) +
                     " that does not fit in the flash: the update refuses the image";
        } else if (placed.bitmap_found) {
            bitmap = "a bitmap record at " + hex(plan.given) + " moves the image by " +
                     hex(placed.bitmap_step);
        }
        text += line("bitmap", bitmap);
    }
    text += line("destination", hex(placed.destination));
    if (placed.placement == placement_boot_record) {
        text += line("boot record", "load address " + hex(placed.record.load_address) +
                                        ", length " + hex(placed.record.length) + ", entry point " +
                                        hex(placed.record.entry_point));
    }
    text += line("writes", hex(placed.destination) + " up to " + hex(plan.end));
    if (plan.end > plan.flash_size) {
        text += line("note", "ends past the " + hex(plan.flash_size) + " bytes of flash");
    }
    if (placed.destination % plan.block_size != 0) {
        text += line("note", "the destination is not on a block boundary");
    }
    const char* refusal = refusal_of(plan);
    text += line("update",
                 refusal != nullptr ? std::string("refused: ") + refusal : std::string("written"));
    return text;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at text[i]; 0 when there is none.
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
    struct lead_range {
        unsigned char first, last; // lead bytes
        std::size_t length;
        unsigned char low, high; // allowed second byte
    };
    static constexpr lead_range leads[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    const auto lead = static_cast<unsigned char>(text[i]);
    for (const lead_range& r : leads) {
        if (lead < r.first || lead > r.last) {
            continue;
        }
        if (i + r.length > text.size()) {
            return 0;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < r.low || second > r.high) {
            return 0;
        }
        for (std::size_t k = 2; k < r.length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return 0;
            }
        }
        return r.length;
    }
    return 0;
}

} // namespace

// JSON: numbers as integers; in strings, well-formed UTF-8 stays as it is and
// every other byte outside printable ASCII is written as \u00XX.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = byte >= 0x80 ? utf8_sequence(text, i) : 0;
        if (sequence != 0) {
            out.append(text, i, sequence);
            i += sequence - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += format("\\u%04X", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

std::string json_header(const file_facts& facts) {
    const image_header& h = facts.header;
    const std::uint16_t flags = image_boot_flags(h.type_word);
    return format("\"type_word\":%d,\"type\":%u,\"type_meaning\":", h.type_word,
                  image_type(h.type_word)) +
           json_string(image_type_meaning(image_type(h.type_word))) +
           format(",\"boot_flags\":%u,\"boot_flag_letters\":", flags) +
           json_string(flag_letters(flags)) +
           format(",\"entry_point\":%u,\"base_address\":%u,\"image_size\":%u,"
                  "\"data_length\":%llu,\"ram_reserve\":%u,\"load_flags\":%u,"
                  "\"below_ram_top\":%s,\"name\":",
                  h.entry_point, h.base_address, h.image_size,
                  static_cast<unsigned long long>(data_length(facts)), h.ram_reserve, h.load_flags,
                  placed_below_ram_top(h) ? "true" : "false") +
           json_string(image_name(h)) +
           format(",\"checksum\":{\"stored\":%u,\"computed\":%u,\"ok\":%s}", facts.check.stored,
                  facts.check.computed,
                  facts.check.stored == facts.check.computed ? "true" : "false");
}

std::string json_plan(const update_plan& plan) {
    const image_placement& placed = plan.placed;
    std::string record = "null";
    if (placed.placement == placement_boot_record) {
        record =
            format("{\"load_address\":%u,\"length\":%u,\"entry_point\":%u}",
                   placed.record.load_address, placed.record.length, placed.record.entry_point);
    }
    const char* refusal = refusal_of(plan);
    return format("{\"bus\":%d,\"flash_size\":%u,\"ram\":%u,\"block_size\":%u,\"address\":%u,"
                  "\"placement\":\"%s\",\"destination\":%u,\"bitmap_step\":%u,\"end\":%llu,"
                  "\"boot_record\":",
                  plan.layout.bus_width, plan.flash_size, plan.ram_size, plan.block_size,
                  plan.given, placement_key(placed.placement), placed.destination,
                  placed.bitmap_step, static_cast<unsigned long long>(plan.end)) +
           record +
           format(",\"bitmap_found\":%s,\"bitmap_fits\":%s,\"past_flash_end\":%s,"
                  "\"block_aligned\":%s,\"refused\":",
                  placed.bitmap_found ? "true" : "false", plan.bitmap_fits ? "true" : "false",
                  plan.end > plan.flash_size ? "true" : "false",
                  placed.destination % plan.block_size == 0 ? "true" : "false") +
           (refusal != nullptr ? json_string(refusal) : std::string("null")) + "}";
}

} // namespace

update_plan plan_update(const file_facts& facts, const board_kind& board) {
    update_plan plan{};
    plan.layout = layout_for_flash(board.bus_width, board.flash_size);
    plan.block_size = board.block_size != 0
                          ? board.block_size
                          : chip_block_size * static_cast<std::uint32_t>(board.bus_width / 16);
    plan.ram_size = board.ram_size != 0 ? board.ram_size : default_ram_size;
    plan.given = board.address.value_or(plan.layout.os_base);
    const bitmap_record bitmap{bitmap_record_signature, board.bitmap_size.value_or(0)};
    // A file without a header has a header of all 0 here: placed like one of
    // an unknown type, raw.
    plan.placed = plan_placement(facts.header, plan.given, plan.ram_size,
                                 board.bitmap_size ? &bitmap : nullptr, plan.block_size);
    // Chips smaller than the layout: the update stays below what they hold.
    plan.flash_size = board.flash_size != 0 ? std::min(plan.layout.flash_size, board.flash_size)
                                            : plan.layout.flash_size;
    plan.bitmap_fits =
        !plan.placed.bitmap_found || bitmap_fits(plan.given, bitmap.length, plan.flash_size);
    if (!plan.bitmap_fits) {
        // Refused before the step is taken: nothing moves.
        plan.placed.destination = plan.given;
        plan.placed.bitmap_step = 0;
    }
    plan.end = placement_end(plan.placed, facts.length);
    return plan;
}

const char* refusal_of(const update_plan& plan) {
    if (!plan.bitmap_fits) {
        return "the bitmap record does not fit in the flash";
    }
    if (plan.placed.destination % plan.block_size != 0) {
        return "the destination is not on a block boundary";
    }
    if (plan.end > plan.flash_size) {
        return "the image ends past the end of flash";
    }
    return nullptr;
}

std::string info_text(const file_facts& facts, const update_plan& plan) {
    std::string text =
        facts.path + format(": %llu bytes", static_cast<unsigned long long>(facts.length));
    if (facts.has_header) {
        text += " with an image header\n" + header_text(facts);
        const std::string problem = header_problem(facts);
        if (!problem.empty()) {
            text += line("problem", problem);
        }
    } else {
        text += " without an image header (the check passes it)\n";
    }
    return text + plan_text(plan);
}

std::string info_json(const file_facts& facts, const update_plan& plan) {
    const std::string problem = header_problem(facts);
    std::string json =
        "{\"file\":" + json_string(facts.path) +
        format(",\"length\":%llu,\"header\":%s,", static_cast<unsigned long long>(facts.length),
               facts.has_header ? "true" : "false");
    if (facts.has_header) {
        json += json_header(facts) + ",";
    }
    json += format("\"passes_check\":%s,\"trustworthy\":%s,\"problem\":",
                   image_check_passes(facts.check) ? "true" : "false",
                   trustworthy(facts) ? "true" : "false");
    json += problem.empty() ? "null" : json_string(problem);
    return json + ",\"update\":" + json_plan(plan) + "}\n";
}

std::string verify_line(const file_facts& facts) {
    std::string text = facts.path + ": " + verdict_text(facts);
    const std::string problem = header_problem(facts);
    if (!problem.empty()) {
        text += (image_check_passes(facts.check) ? "; but " : "; ") + problem;
    }
    return text + "\n";
}

} // namespace image_tool
