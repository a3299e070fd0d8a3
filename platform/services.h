// Operating-system services of the board, by role. The utility calls nothing
// else of its system besides the standard library. platform/host/ answers them
// from the simulated board; a target build supplies its own implementation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Console: formatted text, single characters and a blocking read of one key.
// console_print is the same on every platform (platform/console.cpp, over
// console_vprint); the others are the platform's own.
[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);
[[gnu::format(printf, 1, 0)]] void console_vprint(const char* format, std::va_list args);
void console_putc(char c);
// The code of one key, or key_end_of_input when no key can ever come, or
// key_stop_request when a stop request (below) came while the key was
// awaited after the run's flash work began: the flash may have changed, so
// the request ends the wait, not the process, and the caller ends the run.
inline constexpr int key_end_of_input = -1;
inline constexpr int key_stop_request = -2;
int console_key_read();

// A monotonic clock in microseconds, from an arbitrary start: the drivers'
// time-outs read it. spin_delay reports every wait to clock_spun; the
// simulated board advances its clock by the units waited, while a board's
// own counter moves by itself.
std::uint64_t clock_us();
void clock_spun(std::uint32_t units);

// Named system mutex. A null handle means "run without the lock".
using mutex_handle = void*;
mutex_handle mutex_create(const char* name);
void mutex_wait(mutex_handle handle);
void mutex_release(mutex_handle handle);

// Keeps the device from suspending while a long operation runs.
void idle_timer_reset();

// An interrupt or termination request (on the host: SIGINT, SIGTERM, SIGHUP)
// that comes while an erase or update works on its blocks, between
// flash_work_begin and flash_work_end, waits: stop_requested tells the work
// at its next block boundary, so that no block is left half done. One still
// waiting at flash_work_end takes effect there; one while a key is awaited
// after the first flash_work_begin ends the key read (key_stop_request); at
// any other moment a request takes effect at once.
void flash_work_begin();
void flash_work_end();
bool stop_requested();

// Physical memory. Protection values of the bind service.
inline constexpr std::uint32_t page_readwrite_physical = 0x404;
inline constexpr std::uint32_t page_readwrite_physical_nocache = 0x604;
std::uint32_t system_page_size();
// Reserves size bytes (whole pages) of address space, no access; null if none.
void* reserve_virtual(std::uint32_t size);
// Binds reserved memory to physical memory; phys_shifted is the physical
// address shifted right by 8.
[[nodiscard]] bool bind_physical(void* base, std::uint32_t phys_shifted, std::uint32_t size,
                                 std::uint32_t protection);
// Releases the whole reservation that starts at base.
[[nodiscard]] bool release_virtual(void* base);

// Registry, read only. Keys live under HKEY_LOCAL_MACHINE.
using registry_key = void*;
// 0 on success.
[[nodiscard]] std::int32_t registry_open(const char* subkey, registry_key* key);
[[nodiscard]] std::int32_t registry_query_dword(registry_key key, const char* value_name,
                                                std::uint32_t* value);

// Kernel I/O control request without buffers; returns when it is refused.
inline constexpr std::uint32_t hal_request_reboot = 0x0101003C;
void hal_request(std::uint32_t code);

// Library load and symbol lookup, by wide names.
using library_handle = void*;
library_handle library_load(const wchar_t* name);
void* symbol_lookup(library_handle library, const wchar_t* name);

// The board library's reset entry: delay in microseconds, cold flag.
using reset_after_us_fn = std::int32_t (*)(std::uint32_t delay_us, std::uint32_t cold);

// The standard library's file open, for reading. On the host a path that
// starts with a backslash (the storage card, "\\Storage Card\\Image.Dat")
// resolves inside the board directory, backslashes read as folder separators.
std::FILE* file_open(const char* path, const char* mode);
// The standard library's read of a file of file_open: the bytes read. On the
// host the simulated board counts them as read from its storage card.
std::size_t file_read(void* buffer, std::size_t bytes, std::FILE* file);
// The standard library's write to the output of file_create: the bytes
// written, as fwrite counts them. On the host the written bytes are started
// on their way to the disk as they come, so that putting the file in its
// place does not wait for all of them at once.
std::size_t file_write(const void* data, std::size_t bytes, std::FILE* file);
// The dump's output, resolved as file_open resolves a path. On the host only
// a regular file (new or old) is a target, or the null device, which is
// written directly; the output goes to a new temporary beside its target and
// becomes the target in file_commit, so that a dump that fails, stops or is
// killed midway leaves an older file as it was. Where the platform cannot do
// that (semihosting), it is written in place. The output is open for reading
// too, so that a writer can read back what it wrote before it commits it.
// Null when the target is refused or cannot be written.
std::FILE* file_create(const char* path);
// Closes the output of file_create and puts it in its place; false when that
// failed, and the older file is then as it was.
[[nodiscard]] bool file_commit(std::FILE* file);
// Closes the output of file_create and drops it: the older file stays.
void file_discard(std::FILE* file);
// Removes the file at path, resolved as file_open resolves it (never one of
// the board's own files); false when it could not be removed.
bool file_remove(const char* path);
// What a path names, looked at without opening it (opening a FIFO would wait
// for its writer): a regular file, something else (a device, a FIFO, a
// directory), or nothing that can be looked at.
enum class path_kind { regular, other, missing };
path_kind file_path_kind(const char* path);
// Whether an open file is a regular file, whose bytes stay where they are.
bool file_is_regular(std::FILE* file);
// Whether two paths, resolved as file_open resolves them, name one file that
// exists, by its identity rather than its name (links, other folders).
bool file_same(const char* a, const char* b);
// Whether a path names one of the board's own files, which no file of the
// board's file system may replace (on the host: the simulated hardware).
bool file_is_board_file(const char* path);

[[noreturn]] void process_exit(std::int32_t code);
