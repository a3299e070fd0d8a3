#include "fuzz/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fuzz {
namespace {

std::filesystem::path work_dir;

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
}

} // namespace

void silence_console() {
    const int null_fd =
        std::getenv("ROMWARDEN_FUZZ_CONSOLE") == nullptr ? open("/dev/null", O_WRONLY) : -1;
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

std::filesystem::path make_work_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "romwarden-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz: no temporary folder");
        std::abort();
    }
    work_dir = pattern;
    std::atexit(remove_work_dir);
    return work_dir;
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

} // namespace fuzz
