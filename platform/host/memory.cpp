// Physical memory services over the simulated board's address space.
#include "platform/services.h"
#include "sim/board.h"

#include <unistd.h>

std::uint32_t system_page_size() {
    return static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
}

void* reserve_virtual(std::uint32_t size) {
    return sim::phys_reserve(size);
}

bool bind_physical(void* base, std::uint32_t phys_shifted, std::uint32_t size,
                   std::uint32_t protection) {
    if (protection != page_readwrite_physical && protection != page_readwrite_physical_nocache) {
        return false;
    }
    return sim::phys_bind(base, std::uint64_t{phys_shifted} << 8, size);
}

bool release_virtual(void* base) {
    return sim::phys_release(base);
}
