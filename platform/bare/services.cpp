// The operating-system services on the emulated board. The console, the keys
// and the files are newlib's stdio, which semihosting carries to the machine
// that runs QEMU: the console is QEMU's standard output, the keys come from
// its standard input, and files are opened relative to its working folder.
// There is one process, so the named mutex and the idle timer do nothing;
// there is no registry entry and no board library; the reboot request ends
// the run.
#include "platform/services.h"

#include "platform/bare/board.h"
#include "platform/bare/mmu.h"
#include "platform/bare/semihost.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::uint32_t page_size = 4096;
// The protection bits that bind_physical accepts: read/write of physical
// memory, optionally uncached.
constexpr std::uint32_t protection_nocache = 0x200;
// The registry's "not found".
constexpr std::int32_t registry_not_found = 2;
constexpr std::uint32_t reset_register_phys = 0x40F00008;

struct services_state {
    int mutex_token = 0;
    char path[1024] = {};
};

services_state state;

// A storage-card path ("\Storage Card\Image.Dat") names a file below the
// working folder, the backslashes read as folder separators.
const char* host_path(const char* path) {
    if (path[0] != '\\') {
        return path;
    }
    std::size_t length = 0;
    for (const char* p = path + 1; *p != '\0'; ++p) {
        if (length + 1 >= sizeof state.path) {
            return nullptr;
        }
        state.path[length++] = *p == '\\' ? '/' : *p;
    }
    state.path[length] = '\0';
    return state.path;
}

} // namespace

void console_vprint(const char* format, std::va_list args) {
    std::vfprintf(stdout, format, args);
}

void console_putc(char c) {
    std::fputc(static_cast<unsigned char>(c), stdout);
}

int console_key_read() {
    std::fflush(stdout);
    const int c = std::getchar();
    return c == EOF ? key_end_of_input : c;
}

mutex_handle mutex_create(const char* /*name*/) {
    return &state.mutex_token;
}

void mutex_wait(mutex_handle /*handle*/) {}

void mutex_release(mutex_handle /*handle*/) {}

void idle_timer_reset() {}

// The board's own counter moves by itself while spin_delay waits.
void clock_spun(std::uint32_t /*units*/) {}

std::uint64_t clock_us() {
    return board_clock_us();
}

// The board's processes are not interrupted by signals.
void flash_work_begin() {}
void flash_work_end() {}
bool stop_requested() {
    return false;
}

std::uint32_t system_page_size() {
    return page_size;
}

void* reserve_virtual(std::uint32_t size) {
    return mmu_reserve(size);
}

bool bind_physical(void* base, std::uint32_t phys_shifted, std::uint32_t size,
                   std::uint32_t protection) {
    if ((protection & ~protection_nocache) != page_readwrite_physical) {
        return false;
    }
    const std::uint64_t phys = static_cast<std::uint64_t>(phys_shifted) << 8;
    machine_range where{};
    if (!board_resolve(phys, size, &where)) {
        return false;
    }
    const bool uncached = (protection & protection_nocache) != 0;
    return mmu_bind(base, where.address, size, where.device || uncached);
}

bool release_virtual(void* base) {
    return mmu_release(base);
}

std::int32_t registry_open(const char* /*subkey*/, registry_key* key) {
    *key = nullptr;
    return registry_not_found;
}

std::int32_t registry_query_dword(registry_key /*key*/, const char* /*value_name*/,
                                  std::uint32_t* /*value*/) {
    return registry_not_found;
}

void hal_request(std::uint32_t code) {
    if (code != hal_request_reboot) {
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "register 0x%08lX = 0x%08lX\n",
                 static_cast<unsigned long>(reset_register_phys),
                 static_cast<unsigned long>(board_reset_register()));
    std::fprintf(stderr, "reboot request 0x%08lX honoured\n", static_cast<unsigned long>(code));
    process_exit(0);
}

library_handle library_load(const wchar_t* /*name*/) {
    return nullptr;
}

void* symbol_lookup(library_handle /*library*/, const wchar_t* /*name*/) {
    return nullptr;
}

std::FILE* file_open(const char* path, const char* mode) {
    const char* name = host_path(path);
    if (name == nullptr) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return std::fopen(name, mode);
}

std::size_t file_read(void* buffer, std::size_t bytes, std::FILE* file) {
    return std::fread(buffer, 1, bytes, file);
}

std::size_t file_write(const void* data, std::size_t bytes, std::FILE* file) {
    return std::fwrite(data, 1, bytes, file);
}

// The dump's output is written in place: semihosting opens a host file
// without an exclusive create and follows its symbolic links, so a temporary
// beside the target could be a file or a link that is there already. The
// emulated machine runs one program, and no signal stops it midway.
std::FILE* file_create(const char* path) {
    return file_open(path, "w+b");
}

bool file_commit(std::FILE* file) {
    return std::fclose(file) == 0;
}

void file_discard(std::FILE* file) {
    std::fclose(file);
}

bool file_remove(const char* path) {
    const char* name = host_path(path);
    return name != nullptr && std::remove(name) == 0;
}

// Semihosting opens host files only and tells nothing more about them.
path_kind file_path_kind(const char* /*path*/) {
    return path_kind::regular;
}

bool file_is_regular(std::FILE* /*file*/) {
    return true;
}

// Semihosting tells no file's identity: the names are compared.
bool file_same(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The board's own files are not on its file system.
bool file_is_board_file(const char* /*path*/) {
    return false;
}

void process_exit(std::int32_t code) {
    std::fflush(nullptr);
    semihost_exit(code);
}
