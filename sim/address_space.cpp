// Reservations of the physical address space and their binding to what the
// board has at a physical address.
#include "sim/address_space.h"

#include "sim/bus_router.h"
#include "sim/reset_controller.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t arena_bytes = std::size_t{1} << 30;

struct reservation {
    std::size_t size = 0; // whole pages
    bool bound = false;
    std::vector<std::uint8_t*> regions; // bus regions bound inside it
};

// The board the physical addresses show (phys_attach_board).
struct attached_board {
    board_desc desc;
    int flash_fd = -1;
    flash_bank* flash = nullptr;
};

// The address space's state: the arena every reservation is taken from, the
// reservations by their start, and the attached board.
struct space_state {
    std::uint8_t* arena = nullptr;
    std::map<std::uint8_t*, reservation> reservations;
    std::optional<attached_board> board;
};

space_state space;

// The preferred place of the reservation arena: low addresses that neither
// the program, its libraries, its heap nor the sanitizers' shadow take.
constexpr std::uintptr_t arena_address = 0x20000000;

void* arena_place() {
    return reinterpret_cast<void*>(arena_address); // NOLINT(performance-no-int-to-ptr)
}

std::size_t page_bytes() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t round_up(std::size_t v, std::size_t unit) {
    return (v + unit - 1) / unit * unit;
}

bool make_inaccessible(std::uint8_t* base, std::size_t size) {
    return ::mmap(base, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                  -1, 0) != MAP_FAILED;
}

bool map_anonymous(std::uint8_t* base, std::size_t size) {
    return ::mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                  0) != MAP_FAILED;
}

bool bind_flash(std::uint8_t* base, std::uint64_t phys, std::uint32_t size, reservation& res) {
    const attached_board& board = *space.board;
    const std::uint32_t flash = board.desc.flash_size();
    const std::uint32_t chunk = std::min(flash, window_bytes);
    const std::uint64_t first = phys - flash_phys_base;
    for (std::uint32_t done = 0; done < size;) {
        const auto address = static_cast<std::uint32_t>((first + done) % flash);
        const std::uint32_t length = std::min(chunk - address % chunk, size - done);
        std::uint8_t* at = base + done;
        if (::mmap(at, round_up(length, page_bytes()), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, board.flash_fd, address) == MAP_FAILED) {
            return false;
        }
        bus_bind_region(at, length, board.flash, address);
        res.regions.push_back(at);
        done += length;
    }
    return true;
}

bool bind_memory_controller(std::uint8_t* base, std::uint64_t phys, std::uint32_t size) {
    if (!map_anonymous(base, round_up(size, page_bytes()))) {
        return false;
    }
    const board_desc& board = space.board->desc;
    const bool xscale = board.family == cpu_family::xscale;
    const std::uint64_t controller = xscale ? xscale_memctrl_phys : sa1110_memctrl_phys;
    const std::uint32_t width_offset = xscale ? 8 : 16;
    const auto put = [&](std::uint32_t offset, std::uint32_t value) {
        const std::uint64_t at = controller + offset;
        if (at >= phys && at + 4 <= phys + size) {
            std::memcpy(base + (at - phys), &value, sizeof value);
        }
    };
    put(0, board.sdram_config);
    put(width_offset, board.boot_width_register);
    return true;
}

bool bind_reset_controller(std::uint8_t* base, std::uint64_t phys, std::uint32_t size,
                           reservation& res) {
    if (!map_anonymous(base, round_up(size, page_bytes()))) {
        return false;
    }
    bus_bind_region(base, size, &board_reset_controller(),
                    static_cast<std::uint32_t>(phys - reset_block_phys));
    res.regions.push_back(base);
    return true;
}

bool inside(std::uint64_t phys, std::uint32_t size, std::uint64_t start, std::uint64_t span) {
    return phys >= start && phys + size <= start + span;
}

void unbind_regions(reservation& res) {
    for (std::uint8_t* region : res.regions) {
        bus_unbind_region(region);
    }
    res.regions.clear();
}

void release_all_reservations() {
    for (auto& [base, res] : space.reservations) {
        unbind_regions(res);
        make_inaccessible(base, res.size);
    }
    space.reservations.clear();
}

} // namespace

void phys_attach_board(const board_desc& desc, int flash_fd, flash_bank& flash) {
    space.board = attached_board{desc, flash_fd, &flash};
}

void phys_detach_board() {
    space.board.reset();
}

void* phys_reserve(std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    if (space.arena == nullptr) {
        // One inaccessible arena, its start aligned, from which every
        // reservation is taken.
        // It lies at one fixed place where that is free, so that the
        // addresses a device dump prints are the same in every run.
        constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        void* arena = ::mmap(arena_place(), arena_bytes + reservation_alignment, PROT_NONE,
                             flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (arena == MAP_FAILED) {
            arena = ::mmap(nullptr, arena_bytes + reservation_alignment, PROT_NONE, flags, -1, 0);
        }
        if (arena == MAP_FAILED) {
            return nullptr;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(arena);
        space.arena = static_cast<std::uint8_t*>(arena) +
                      (round_up(address, reservation_alignment) - address);
    }
    const std::size_t length = round_up(size, page_bytes());
    const std::size_t alignment = std::max<std::size_t>(reservation_alignment, page_bytes());
    // The lowest free place: successive reservations ascend while none is
    // released between them.
    std::size_t candidate = 0;
    for (const auto& [base, res] : space.reservations) {
        const auto start = static_cast<std::size_t>(base - space.arena);
        if (candidate + length <= start) {
            break;
        }
        candidate = std::max(candidate, round_up(start + res.size, alignment));
    }
    if (candidate + length > arena_bytes) {
        return nullptr;
    }
    std::uint8_t* base = space.arena + candidate;
    space.reservations[base] = reservation{length, false, {}};
    return base;
}

bool phys_bind(void* base_pointer, std::uint64_t phys, std::uint32_t size) {
    auto* base = static_cast<std::uint8_t*>(base_pointer);
    auto it = space.reservations.upper_bound(base);
    if (!space.board || size == 0 || it == space.reservations.begin()) {
        return false;
    }
    --it;
    reservation& res = it->second;
    const std::size_t page = page_bytes();
    if (res.bound || base + size > it->first + res.size || (base - it->first) % page != 0 ||
        phys % page != 0) {
        return false;
    }
    const bool xscale = space.board->desc.family == cpu_family::xscale;
    const std::uint64_t controller = xscale ? xscale_memctrl_phys : sa1110_memctrl_phys;
    bool bound = false;
    if (inside(phys, size, flash_phys_base, flash_phys_span)) {
        bound = bind_flash(base, phys, size, res);
    } else if (inside(phys, size, controller, std::max<std::size_t>(page, 0x1000))) {
        bound = bind_memory_controller(base, phys, size);
    } else if (inside(phys, size, reset_block_phys, reset_block_span)) {
        bound = bind_reset_controller(base, phys, size, res);
    } else {
        return false;
    }
    if (!bound) {
        unbind_regions(res);
        make_inaccessible(it->first, res.size);
        return false;
    }
    res.bound = true;
    return true;
}

bool phys_release(void* base_pointer) {
    auto* base = static_cast<std::uint8_t*>(base_pointer);
    const auto it = space.reservations.find(base);
    if (it == space.reservations.end()) {
        return false;
    }
    unbind_regions(it->second);
    make_inaccessible(base, it->second.size);
    space.reservations.erase(it);
    return true;
}

void phys_release_all() {
    release_all_reservations();
}

} // namespace sim
