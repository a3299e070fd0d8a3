#include "sim/storage_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace sim {

void storage_pages::erasing(std::uint8_t* rows, std::size_t bytes) {
    if (rows == held_) {
        return;
    }
    if (held_ != nullptr) {
        // Only whole pages inside the block: a page shared with a neighbour
        // stays.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto from = (reinterpret_cast<std::uintptr_t>(held_) + page - 1) & ~(page - 1);
        const auto to = (reinterpret_cast<std::uintptr_t>(held_) + held_bytes_) & ~(page - 1);
        if (to > from) {
            // MADV_DONTNEED on a shared file mapping drops the entries only;
            // the data is the page cache's. The advice is only a saving:
            // where it fails the entries stay.
            (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED); // NOLINT
        }
    }
    held_ = rows;
    held_bytes_ = bytes;
}

} // namespace sim
