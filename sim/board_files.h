// Files of the board directory: the board's own files are read whole, up to
// a bound and only as regular files, and written whole through a temporary
// beside them, so that a run that ends midway or a full file system never
// leaves one half written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sim {

// The text of an errno value.
std::string errno_text(int error);

// Reads a file of the board whole: it must be a regular file, and more than
// max_bytes are never read (text then holds max_bytes + 1 bytes). A FIFO or a
// device in its place is refused without waiting on it.
[[nodiscard]] bool read_board_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   std::string& text, std::string& error);
// Writes a file whole: into a temporary of its own beside it, then renamed
// over it. On failure the file is as it was and no temporary stays.
[[nodiscard]] bool replace_file(const std::filesystem::path& path, const void* data,
                                std::size_t size, std::string& error);

// Where path leads: the symbolic links of its last part followed, so that a
// path that does not exist yet is where it would be created (a dangling link
// creates its target).
std::filesystem::path creation_place(std::filesystem::path path);

// The name of the board's own file (board.toml, flash.bin, locks.bin,
// events.log, timing.txt, the lock file) that path names in the board
// directory dir, by any name: through "..", symbolic links or another hard
// link; null when it names none. A path that does not exist yet is judged by
// where it would be created.
const char* board_file_named(const std::filesystem::path& dir, const std::filesystem::path& path);
// The same for a file already open, by its device and inode.
const char* board_file_of(const std::filesystem::path& dir, int fd);

// Writes size bytes to fd, again after an interruption; false on an error.
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t size);
// Creates path as size bytes of erased flash (0xFF), written whole beside its
// place first.
[[nodiscard]] bool write_erased_flash(const std::filesystem::path& path, std::uint32_t size,
                                      std::string& error);

bool path_exists(const std::filesystem::path& path);
// dir as a directory, created with its parents where it does not exist.
[[nodiscard]] bool ensure_directory(const std::filesystem::path& dir, std::string& error);

} // namespace sim
