// Files of the board directory: read whole with a bound, written whole
// through a temporary, and told apart from every other file.
#include "sim/board_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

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

} // namespace

std::string errno_text(int error) {
    return std::strerror(error);
}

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

} // namespace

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

} // namespace sim
