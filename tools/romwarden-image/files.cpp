// Reading image files once through, the facts about their headers, numbers
// from the command line.
#include "tools/romwarden-image/image_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace image_tool {

namespace {

// The file is read in chunks of the size the utility's check reads.
constexpr std::size_t read_chunk = 0x40000;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

} // namespace

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

void complain(const std::string& text) {
    std::fprintf(stderr, "romwarden-image: %s\n", text.c_str());
}

std::optional<std::uint64_t> parse_number(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const std::uint64_t value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) {
        return std::nullopt;
    }
    const std::string suffix(end);
    std::uint64_t unit = 1;
    if (suffix == "K" || suffix == "k") {
        unit = 1024;
    } else if (suffix == "M" || suffix == "m") {
        unit = std::uint64_t{1024} * 1024;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (value > UINT64_MAX / unit) {
        return std::nullopt;
    }
    return value * unit;
}

bool read_facts(const std::string& path, file_facts& facts, std::string& error,
                std::vector<std::uint8_t>* keep) {
    facts = file_facts{};
    facts.path = path;
    const file_ptr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> chunk(read_chunk);
    std::uint8_t head[image_header_size] = {};
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (facts.length < image_header_size) {
            const std::size_t room = image_header_size - static_cast<std::size_t>(facts.length);
            std::memcpy(head + facts.length, chunk.data(), n < room ? n : room);
        }
        image_check_add(facts.check, chunk.data(), n);
        facts.length += n;
        if (keep != nullptr) {
            keep->insert(keep->end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        }
        if (n < chunk.size()) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    facts.has_header = image_check_has_header(facts.check);
    if (facts.has_header) {
        facts.header = decode_header(head, image_header_size);
    }
    return true;
}

std::uint64_t data_length(const file_facts& facts) {
    return facts.length > image_header_size ? facts.length - image_header_size : 0;
}

std::string header_problem(const file_facts& facts) {
    if (!facts.has_header) {
        return {};
    }
    if (facts.length < image_header_size) {
        return "header cut short: " + std::to_string(facts.length) + " of " +
               std::to_string(image_header_size) + " bytes";
    }
    if (facts.header.image_size != data_length(facts)) {
        return "image_size " + hex(facts.header.image_size) + " disagrees with the " +
               hex(data_length(facts)) + " data bytes after the header";
    }
    return {};
}

bool trustworthy(const file_facts& facts) {
    return image_check_passes(facts.check) && header_problem(facts).empty();
}

} // namespace image_tool
