// Files on the host: paths as the board's file system resolves them, the
// board's own files refused by any name, what a file is for the actions that
// must write only what they read, and the dump's output, written beside its
// target and renamed over it once complete.
#include "platform/host/host.h"
#include "platform/services.h"
#include "sim/board_files.h"
#include "sim/card.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The dump's output while it is written.
struct output_state {
    std::FILE* file = nullptr;
    std::filesystem::path place; // the target, where the output goes when complete
    std::string temporary;       // empty when the output is written in place
    mode_t mode = 0;             // the mode the target gets
    off_t started = 0;           // the bytes before it are on their way to the disk
};

output_state output;
// The temporary's name once more, for a signal handler, which must not touch
// a std::string; valid while temporary_named is set.
std::array<char, PATH_MAX> temporary_now{};
volatile std::sig_atomic_t temporary_named = 0;

// A temporary is "<target's name>.romwarden-" and six letters of mkostemp.
constexpr std::string_view temporary_mark = ".romwarden-";
constexpr std::size_t temporary_letters = 6;

// The dump's output goes to the disk piece by piece while it is written.
// Renaming the temporary over an older file starts the writing of whatever is
// not on its way yet (ext4 does that for a file that replaces another), and
// freeing the older file's blocks (a discard, where the file system discards
// them at once) then waits behind all of it in the disk's queue; written and
// started a piece at a time, the disk takes the pieces while the rest is
// copied. Of 0.5 to 16 MB, pieces of 2 to 8 MB made the whole dump fastest:
// smaller ones slow the copy down, larger ones leave more to wait for.
constexpr std::size_t writeback_piece = 0x400000;

// Starts the writing of the output's whole pages up to where it stands. The
// first page stays: a writer may change it after the rest (the dump writes
// its header there in a write of its own and the checksum into it last), and
// it goes with what is left when the file takes its place, once.
void start_writeback(output_state& out) {
    const int fd = fileno(out.file);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    const off_t from = std::max(out.started, page);
    const off_t to = at / page * page;
    if (at > 0 && to > from) {
        // Only a saving: where it fails the pages go later, as before.
        (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
        out.started = to;
    }
}

// The board's own files are its hardware, not files on its storage: a path
// that names one is refused like a file that cannot be opened.
bool refuse_board_file(const char* path, const char* own) {
    if (own != nullptr) {
        std::fprintf(stderr, "romwarden: %s is the board's own %s, not a file on the board\n", path,
                     own);
    }
    return own != nullptr;
}

// What, besides a regular file, a dump target must not be: a device (a
// loop device may show flash.bin itself), or a FIFO or socket, which would
// hold the dump until a reader comes and cannot take the checksum back.
struct refused_kind {
    mode_t type;
    const char* what;
};
constexpr std::array<refused_kind, 4> refused_kinds{{
    {S_IFCHR, "a device"},
    {S_IFBLK, "a device"},
    {S_IFIFO, "a FIFO"},
    {S_IFSOCK, "a socket"},
}};

bool refuse_kind(const char* path, const struct stat& st) {
    for (const refused_kind& kind : refused_kinds) {
        if ((st.st_mode & S_IFMT) == kind.type) {
            std::fprintf(stderr, "romwarden: %s is %s, not a file on the board\n", path, kind.what);
            return true;
        }
    }
    return false;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The null device, by its device number: a dump there reads the range and
// gives its checksum without keeping a file.
bool is_null_device(const struct stat& st) {
    struct stat null_st {};
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// Whether the fd is still the file that name shows (not removed or replaced).
bool still_named(int fd, const std::string& name) {
    struct stat open_st {};
    struct stat name_st {};
    return fstat(fd, &open_st) == 0 && lstat(name.c_str(), &name_st) == 0 &&
           same_file(open_st, name_st);
}

std::filesystem::path folder_of(const std::filesystem::path& place) {
    return place.parent_path().empty() ? std::filesystem::path(".") : place.parent_path();
}

// How the temporaries of place begin: its name, cut where the whole name of
// a temporary would not fit a folder entry.
std::string temporary_prefix(const std::filesystem::path& place) {
    std::string name = place.filename().string();
    const std::size_t room = NAME_MAX - temporary_mark.size() - temporary_letters;
    if (name.size() > room) {
        name.resize(room);
    }
    return name.append(temporary_mark);
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + temporary_letters || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries that earlier dumps to the same target left when
// they were killed. A writer holds the lock of its temporary for as long as
// it runs, so one whose lock can be taken has no writer any more.
void remove_stale_temporaries(const std::filesystem::path& folder, const std::string& prefix) {
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (!is_temporary_of(entry->d_name, prefix)) {
            continue;
        }
        const std::string name = (folder / entry->d_name).string();
        const int fd =
            open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            still_named(fd, name)) {
            unlink(name.c_str());
        }
        close(fd);
    }
    closedir(entries);
}

// A new temporary beside place, open for writing and locked. mkostemp makes
// it with O_EXCL: never a file or a symbolic link that is there already.
int create_temporary(const std::filesystem::path& place, std::string& temporary) {
    const std::filesystem::path folder = folder_of(place);
    const std::string prefix = temporary_prefix(place);
    remove_stale_temporaries(folder, prefix);
    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        temporary = (folder / (prefix + std::string(temporary_letters, 'X'))).string();
        const int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        // A file system without locks still gets the temporary; no later
        // run then takes it for a stale one.
        flock(fd, LOCK_EX);
        // Another run may have taken it for a stale one before it was locked.
        if (still_named(fd, temporary)) {
            return fd;
        }
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

void name_temporary_now(const std::string& temporary) {
    temporary_named = 0;
    if (temporary.empty() || temporary.size() >= temporary_now.size()) {
        return;
    }
    std::memcpy(temporary_now.data(), temporary.c_str(), temporary.size() + 1);
    temporary_named = 1;
}

std::FILE* begin_output(int fd, const std::filesystem::path& place, const std::string& temporary,
                        mode_t mode) {
    std::FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        close(fd);
        if (!temporary.empty()) {
            unlink(temporary.c_str());
        }
        return nullptr;
    }
    output = output_state{file, place, temporary, mode};
    name_temporary_now(temporary);
    return file;
}

// The mode a new file gets from the process's file mode mask.
mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// An existing target must be one this run may write, as an open for writing
// would have it; it is opened without truncation, so nothing of it changes.
bool target_writable(const char* path, const std::filesystem::path& place,
                     const std::filesystem::path& dir) {
    const int fd = open(place.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool own = refuse_board_file(path, sim::board_file_of(dir, fd));
    close(fd);
    return !own;
}

} // namespace

std::filesystem::path host_resolve_path(const char* path) {
    if (path == nullptr || path[0] != '\\') {
        return path == nullptr ? std::filesystem::path() : std::filesystem::path(path);
    }
    std::string relative(path);
    for (char& c : relative) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::size_t start = relative.find_first_not_of('/');
    return host_board_dir() / (start == std::string::npos ? "" : relative.substr(start));
}

std::FILE* file_open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    const std::filesystem::path resolved = host_resolve_path(path);
    const std::filesystem::path dir = host_board_dir();
    if (refuse_board_file(path, sim::board_file_named(dir, resolved))) {
        return nullptr;
    }
    std::FILE* file = std::fopen(resolved.c_str(), mode);
    // Checked again on what was opened: the path may have changed meanwhile.
    if (file != nullptr && refuse_board_file(path, sim::board_file_of(dir, fileno(file)))) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::size_t file_read(void* buffer, std::size_t bytes, std::FILE* file) {
    const std::size_t n = std::fread(buffer, 1, bytes, file);
    sim::card_read(n);
    return n;
}

std::size_t file_write(const void* data, std::size_t bytes, std::FILE* file) {
    // Only a temporary of file_create goes in pieces: the null device keeps
    // no pages, and other files are written as they always were.
    if (file == nullptr || file != output.file || output.temporary.empty()) {
        return std::fwrite(data, 1, bytes, file);
    }
    const auto* from = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const std::size_t piece = std::min(bytes - done, writeback_piece);
        const std::size_t n = std::fwrite(from + done, 1, piece, file);
        done += n;
        if (n != piece) {
            break;
        }
        start_writeback(output);
    }
    return done;
}

std::FILE* file_create(const char* path) {
    if (path == nullptr || output.file != nullptr) {
        return nullptr;
    }
    const std::filesystem::path resolved = host_resolve_path(path);
    const std::filesystem::path dir = host_board_dir();
    if (refuse_board_file(path, sim::board_file_named(dir, resolved))) {
        return nullptr;
    }
    // Written where a symbolic link leads, not over the link.
    const std::filesystem::path place = sim::creation_place(resolved);
    mode_t mode = new_file_mode();
    struct stat st {};
    if (stat(place.c_str(), &st) == 0) {
        if (is_null_device(st)) {
            const int fd = open(place.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            return fd < 0 ? nullptr : begin_output(fd, place, "", 0);
        }
        if (refuse_kind(path, st) || !target_writable(path, place, dir)) {
            return nullptr;
        }
        mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        return nullptr;
    }
    std::string temporary;
    const int fd = create_temporary(place, temporary);
    if (fd < 0) {
        return nullptr;
    }
    // A folder that shows the board's folder under another view (a FUSE
    // mirror, a network mount of it) gives the board's files other
    // identities; the new temporary, seen in the board's folder, tells it.
    struct stat seen {};
    const std::filesystem::path in_board = dir / std::filesystem::path(temporary).filename();
    if (lstat(in_board.c_str(), &seen) == 0 &&
        refuse_board_file(path, sim::board_file_named(dir, dir / place.filename()))) {
        close(fd);
        unlink(temporary.c_str());
        return nullptr;
    }
    return begin_output(fd, place, temporary, mode);
}

bool file_commit(std::FILE* file) {
    if (file == nullptr || file != output.file) {
        return file != nullptr && std::fclose(file) == 0;
    }
    const output_state done = output;
    output = output_state{};
    bool complete = done.temporary.empty() || fchmod(fileno(file), done.mode) == 0;
    complete = std::fclose(file) == 0 && complete;
    if (!done.temporary.empty()) {
        // Only a regular file is replaced: a device or anything else that
        // took the target's place meanwhile stays as it is.
        struct stat st {};
        const bool regular_or_none =
            lstat(done.place.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
        complete =
            complete && regular_or_none && rename(done.temporary.c_str(), done.place.c_str()) == 0;
        if (!complete) {
            unlink(done.temporary.c_str());
        }
    }
    temporary_named = 0;
    return complete;
}

bool file_remove(const char* path) {
    if (path == nullptr) {
        return false;
    }
    const std::filesystem::path resolved = host_resolve_path(path);
    if (refuse_board_file(path, sim::board_file_named(host_board_dir(), resolved))) {
        return false;
    }
    return unlink(resolved.c_str()) == 0;
}

void file_discard(std::FILE* file) {
    if (file == nullptr) {
        return;
    }
    const bool ours = file == output.file;
    std::fclose(file);
    if (ours) {
        if (!output.temporary.empty()) {
            unlink(output.temporary.c_str());
        }
        output = output_state{};
        temporary_named = 0;
    }
}

void host_files_remove_temporary_now() {
    if (temporary_named != 0) {
        unlink(temporary_now.data());
    }
}

void host_files_shutdown() {
    file_discard(output.file);
}

void host_files_power_on() {
    host_files_shutdown();
}

path_kind file_path_kind(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(host_resolve_path(path).c_str(), &info) != 0) {
        return path_kind::missing;
    }
    return S_ISREG(info.st_mode) ? path_kind::regular : path_kind::other;
}

bool file_same(const char* a, const char* b) {
    struct stat a_st {};
    struct stat b_st {};
    return a != nullptr && b != nullptr && stat(host_resolve_path(a).c_str(), &a_st) == 0 &&
           stat(host_resolve_path(b).c_str(), &b_st) == 0 && same_file(a_st, b_st);
}

bool file_is_board_file(const char* path) {
    return path != nullptr &&
           refuse_board_file(path,
                             sim::board_file_named(host_board_dir(), host_resolve_path(path)));
}

bool file_is_regular(std::FILE* file) {
    struct stat info {};
    return file != nullptr && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}
