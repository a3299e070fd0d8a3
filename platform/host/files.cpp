// What a file is, for the actions that must write only what they read: the
// host's file system answers for the path as file_open resolves it.
#include "platform/host/host.h"
#include "platform/services.h"

#include <sys/stat.h>

path_kind file_path_kind(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(host_resolve_path(path).c_str(), &info) != 0) {
        return path_kind::missing;
    }
    return S_ISREG(info.st_mode) ? path_kind::regular : path_kind::other;
}

bool file_is_regular(std::FILE* file) {
    struct stat info {};
    return file != nullptr && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}
