#include "image/journal.h"

#include "image/checked.h"
#include "platform/console.h"
#include "platform/services.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* journal_name = "Romwarden.jnl";
constexpr const char* journal_magic = "Romwarden journal 1";
constexpr std::size_t text_size = 256;

// One journal: the run it describes and the block in progress.
struct journal_record {
    bool valid = false;
    bool is_update = false;
    char action[text_size] = {};
    char path[text_size] = {};
    char backup[text_size] = {};
    std::uint64_t size = 0;
    std::uint32_t checksum = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t block = 0;
};

struct journal_state {
    bool active = false;  // an update or erase with a folder for its journal
    bool run_set = false; // journal_set_run was called
    bool written = false; // this run wrote the journal
    bool same = false;    // the journal found describes this run
    char file[text_size * 2] = {};
    journal_record found;
    journal_record current;
};

journal_state state;

// Copies at most text_size - 1 characters of from, and the end mark.
void copy_text(char* to, const char* from) {
    const char* text = from == nullptr ? "" : from;
    const char* end = std::find(text, text + text_size - 1, '\0');
    const auto n = static_cast<std::size_t>(end - text);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

// The journal's path: the folder of image_path (up to its last separator,
// either kind), then the name.
void place_journal(const char* image_path) {
    const char* slash = std::strrchr(image_path, '/');
    const char* backslash = std::strrchr(image_path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    const int folder = last == nullptr ? 0 : static_cast<int>(last - image_path + 1);
    std::snprintf(state.file, sizeof state.file, "%.*s%s", folder, image_path, journal_name);
}

// A line "key value", the value up to the line end.
bool take_text(const char* line, const char* key, char* to) {
    const std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0 || line[n] != ' ') {
        return false;
    }
    copy_text(to, line + n + 1);
    to[std::strcspn(to, "\n")] = '\0';
    return true;
}

bool parse_line(const char* line, journal_record& r) {
    char kind[text_size] = {};
    unsigned long long size = 0;
    unsigned a = 0;
    unsigned b = 0;
    if (take_text(line, "action", r.action) || take_text(line, "path", r.path) ||
        take_text(line, "backup", r.backup)) {
        return true;
    }
    if (take_text(line, "kind", kind)) {
        r.is_update = std::strcmp(kind, "update") == 0;
        return true;
    }
    if (std::sscanf(line, "size %llu", &size) == 1) {
        r.size = size;
        return true;
    }
    if (std::sscanf(line, "checksum 0x%x", &a) == 1) {
        r.checksum = a;
        return true;
    }
    if (std::sscanf(line, "range 0x%x 0x%x", &a, &b) == 2) {
        r.start = a;
        r.length = b;
        return true;
    }
    if (std::sscanf(line, "block 0x%x", &a) == 1) {
        r.block = a;
        r.valid = true;
        return true;
    }
    return false;
}

// The journal at state.file, if there is one that reads whole.
journal_record read_journal() {
    journal_record r;
    std::FILE* file = file_open(state.file, "rb");
    if (file == nullptr) {
        return r;
    }
    char line[text_size + 16];
    bool ok = std::fgets(line, sizeof line, file) != nullptr &&
              std::strncmp(line, journal_magic, std::strlen(journal_magic)) == 0;
    while (ok && std::fgets(line, sizeof line, file) != nullptr) {
        ok = parse_line(line, r);
    }
    std::fclose(file);
    r.valid = ok && r.valid && r.action[0] == '/';
    return r;
}

bool write_journal(const journal_record& r) {
    std::FILE* file = file_create(state.file);
    if (file == nullptr) {
        return false;
    }
    const int n =
        std::fprintf(file,
                     "%s\nkind %s\naction %s\npath %s\nsize %" PRIu64 "\nchecksum 0x%08" PRIx32
                     "\nrange 0x%08" PRIx32 " 0x%08" PRIx32 "\nbackup %s\nblock 0x%08" PRIx32 "\n",
                     journal_magic, r.is_update ? "update" : "erase", r.action, r.path, r.size,
                     r.checksum, r.start, r.length, r.backup, r.block);
    if (n < 0) {
        file_discard(file);
        return false;
    }
    return file_commit(file);
}

} // namespace

void journal_look(const char* action_word, const char* image_path, bool is_update) {
    state = journal_state{};
    if (action_word == nullptr || image_path == nullptr) {
        return;
    }
    state.active = true;
    place_journal(image_path);
    state.current.is_update = is_update;
    copy_text(state.current.action, action_word);
    copy_text(state.current.path, image_path);
    state.found = read_journal();
    if (!state.found.valid) {
        return;
    }
    char what[text_size * 2];
    if (state.found.is_update) {
        std::snprintf(what, sizeof what, "%s %s", state.found.action, state.found.path);
    } else {
        std::snprintf(what, sizeof what, "%s", state.found.action);
    }
    print_msg(msg_error, "Interrupted: %s at 0x%08x, Block 0x%08x not complete\n\r", what,
              static_cast<unsigned>(state.found.start), static_cast<unsigned>(state.found.block));
}

void journal_set_backup(const char* path) {
    if (state.active) {
        copy_text(state.current.backup, path);
    }
}

void journal_set_run(std::uint64_t size, std::uint32_t checksum, std::uint32_t start,
                     std::uint32_t length) {
    if (!state.active || state.run_set) {
        return;
    }
    state.run_set = true;
    journal_record& r = state.current;
    r.size = size;
    r.checksum = checksum;
    r.start = start;
    r.length = length;
    const journal_record& f = state.found;
    state.same = f.valid && f.is_update == r.is_update && f.size == size &&
                 f.checksum == checksum && f.start == start && f.length == length;
}

std::uint32_t journal_checksum(const checked_image& image) {
    // FNV-1a over the fingerprints of the pieces the check read.
    std::uint32_t sum = 0x811C9DC5;
    for (std::uint32_t i = 0; i < image.pieces && i < image.prints.size(); ++i) {
        sum = (sum ^ image.prints[i]) * 0x01000193;
    }
    return sum;
}

void journal_block(std::uint32_t block_start) {
    // A different run leaves the journal of the interrupted one as it is:
    // there is one journal a folder, and that one still names a block to redo.
    if (!state.active || !state.run_set || (state.found.valid && !state.same)) {
        return;
    }
    state.current.block = block_start;
    state.current.valid = true;
    // A folder that takes no file (a card without room, read only, or not
    // there) leaves the run without a journal; the run itself goes on as it
    // would without one.
    if (write_journal(state.current)) {
        state.written = true;
    }
}

bool journal_redo(std::uint32_t block_start) {
    return state.same && block_start == state.found.block;
}

void journal_finish(bool completed) {
    if (completed && state.active && (state.written || state.same)) {
        file_remove(state.file);
    }
    state = journal_state{};
}

void journal_power_on() {
    state = journal_state{};
}
