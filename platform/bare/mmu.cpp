#include "platform/bare/mmu.h"

#include "platform/bare/board.h"

#include <cstddef>

namespace {

constexpr std::uint32_t section_bytes = 0x100000;
constexpr std::uint32_t page_bytes = 0x1000;
constexpr std::uint32_t section_count = 4096;
constexpr std::uint32_t pages_per_section = 256;

// The flat map covers the machine's devices (below its RAM) and its RAM; the
// reserved address space starts at reserve_base, and above it lies only the
// page of the exception vectors. Each reservation takes whole
// 16 MB slots, so a flash window is aligned far beyond its largest erase block.
constexpr std::uint32_t reserve_base = 0xC0000000;
constexpr std::uint32_t reserve_end = 0xF0000000;
constexpr std::uint32_t slot_bytes = 0x1000000;
constexpr std::uint32_t slot_count = (reserve_end - reserve_base) / slot_bytes;
// Second-level tables for bindings that are not whole, aligned megabytes.
constexpr std::uint32_t page_table_count = 16;

// The entries of each core's translation tables. Sections and small pages
// give full access in domain 0.
struct entry_format {
    std::uint32_t section_device;
    std::uint32_t section_normal;
    std::uint32_t page_device;
    std::uint32_t page_normal;
    bool has_ttbcr; // the translation table base control register exists
};

constexpr std::uint32_t first_fault = 0;
constexpr std::uint32_t first_page_table = 0x1;
constexpr std::uint32_t first_kind_mask = 0x3;
constexpr std::uint32_t section_kind = 0x2;
constexpr std::uint32_t section_full_access = 3u << 10;
constexpr std::uint32_t page_kind = 0x2;

// ARMv7 short format without TEX remap: device memory (B) that never
// executes (XN), and normal memory without caching (TEX 1, C = B = 0).
constexpr std::uint32_t v7_section_bufferable = 1u << 2;
constexpr std::uint32_t v7_section_never_execute = 1u << 4;
constexpr std::uint32_t v7_section_tex_normal = 1u << 12;
constexpr std::uint32_t v7_page_never_execute = 1u << 0;
constexpr std::uint32_t v7_page_bufferable = 1u << 2;
constexpr std::uint32_t v7_page_full_access = 3u << 4;
constexpr std::uint32_t v7_page_tex_normal = 1u << 6;

// ARMv5 (XScale): C = B = 0 is uncached and unbuffered, so device and normal
// memory are one kind; a small page carries the access bits of each of its
// four 1 KB parts.
constexpr std::uint32_t v5_page_full_access = 0xFFu << 4;

constexpr entry_format armv7_format = {
    section_kind | section_full_access | v7_section_bufferable | v7_section_never_execute,
    section_kind | section_full_access | v7_section_tex_normal,
    page_kind | v7_page_full_access | v7_page_bufferable | v7_page_never_execute,
    page_kind | v7_page_full_access | v7_page_tex_normal,
    true,
};
constexpr entry_format xscale_format = {
    section_kind | section_full_access,
    section_kind | section_full_access,
    page_kind | v5_page_full_access,
    page_kind | v5_page_full_access,
    false,
};

const entry_format& format() {
    return board_machine.core == machine_core::xscale ? xscale_format : armv7_format;
}

// Where the high exception vectors are (SCTLR.V).
constexpr std::uint32_t high_vectors = 0xFFFF0000;

// Domain 0 is a client: the descriptors' access bits are checked.
constexpr std::uint32_t domain0_client = 0x1;
constexpr std::uint32_t sctlr_mmu_enable = 1u << 0;

struct translation_tables {
    alignas(16384) std::uint32_t first[section_count];
    alignas(1024) std::uint32_t second[page_table_count][pages_per_section];
};

struct mmu_state {
    translation_tables tables;
    // At the first slot of a reservation: its number of slots; 0 elsewhere.
    std::uint8_t reservation_slots[slot_count];
    bool slot_taken[slot_count];
    bool table_taken[page_table_count];
};

mmu_state state;

std::uint32_t address_word(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Drops every cached translation and waits until the tables are in effect.
void flush_translations() {
    const std::uint32_t zero = 0;
    asm volatile("mcr p15, 0, %0, c8, c7, 0\n\t"  // invalidate the whole TLB
                 "mcr p15, 0, %0, c7, c10, 4\n\t" // data synchronisation barrier
                 "mcr p15, 0, %0, c7, c5, 4"      // instruction synchronisation barrier
                 :
                 : "r"(zero)
                 : "memory");
}

// The slot of a reservation's first byte, or -1.
int reservation_at(const void* base) {
    const std::uint32_t address = address_word(base);
    if (address < reserve_base || address >= reserve_end || address % slot_bytes != 0) {
        return -1;
    }
    const auto slot = static_cast<int>((address - reserve_base) / slot_bytes);
    return state.reservation_slots[slot] != 0 ? slot : -1;
}

// The number of the second-level table that the first-level entry links to, or -1.
int linked_table(std::uint32_t entry) {
    if ((entry & first_kind_mask) != first_page_table) {
        return -1;
    }
    for (std::uint32_t i = 0; i < page_table_count; ++i) {
        if (address_word(state.tables.second[i]) == (entry & ~0x3FFu)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Links a fresh second-level table into the section that holds address.
std::uint32_t* new_page_table(std::uint32_t address) {
    for (std::uint32_t i = 0; i < page_table_count; ++i) {
        if (!state.table_taken[i]) {
            state.table_taken[i] = true;
            for (std::uint32_t& entry : state.tables.second[i]) {
                entry = first_fault;
            }
            state.tables.first[address / section_bytes] =
                address_word(state.tables.second[i]) | first_page_table;
            return state.tables.second[i];
        }
    }
    return nullptr;
}

void drop_section(std::uint32_t section) {
    std::uint32_t& entry = state.tables.first[section];
    const int table = linked_table(entry);
    if (table >= 0) {
        state.table_taken[table] = false;
    }
    entry = first_fault;
}

bool map_section(std::uint32_t address, std::uint32_t target, bool device) {
    std::uint32_t& entry = state.tables.first[address / section_bytes];
    if (entry != first_fault) {
        return false;
    }
    entry = target | (device ? format().section_device : format().section_normal);
    return true;
}

bool map_page(std::uint32_t address, std::uint32_t target, bool device) {
    const std::uint32_t entry = state.tables.first[address / section_bytes];
    std::uint32_t* table = nullptr;
    if (entry == first_fault) {
        table = new_page_table(address);
    } else if (const int linked = linked_table(entry); linked >= 0) {
        table = state.tables.second[linked];
    }
    if (table == nullptr) {
        return false;
    }
    std::uint32_t& page = table[(address / page_bytes) % pages_per_section];
    if (page != first_fault) {
        return false;
    }
    page = target | (device ? format().page_device : format().page_normal);
    return true;
}

} // namespace

void mmu_power_on() {
    for (std::uint32_t section = 0; section < section_count; ++section) {
        const std::uint32_t address = section * section_bytes;
        std::uint32_t entry = first_fault;
        if (address < reserve_base) {
            entry = address | (address < board_machine.ram_base ? format().section_device
                                                                : format().section_normal);
        }
        state.tables.first[section] = entry;
    }
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        state.reservation_slots[slot] = 0;
        state.slot_taken[slot] = false;
    }
    for (bool& taken : state.table_taken) {
        taken = false;
    }
}

void mmu_enable() {
    const std::uint32_t zero = 0;
    const std::uint32_t table = address_word(state.tables.first);
    if (format().has_ttbcr) {
        asm volatile("mcr p15, 0, %0, c2, c0, 2" : : "r"(zero) : "memory"); // one table for all
    }
    asm volatile("mcr p15, 0, %0, c2, c0, 0\n\t" // TTBR0: the first-level table
                 "mcr p15, 0, %1, c3, c0, 0"     // DACR
                 :
                 : "r"(table), "r"(domain0_client)
                 : "memory");
    flush_translations();
    std::uint32_t control = 0;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
    control |= sctlr_mmu_enable;
    asm volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(control) : "memory");
    flush_translations();
}

bool mmu_map_vectors(const void* page) {
    const std::uint32_t target = address_word(page);
    return target % page_bytes == 0 && map_page(high_vectors, target, false);
}

void* mmu_reserve(std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    const std::uint32_t needed = size / slot_bytes + (size % slot_bytes != 0 ? 1 : 0);
    for (std::uint32_t first = 0; first + needed <= slot_count; ++first) {
        std::uint32_t free = 0;
        while (free < needed && !state.slot_taken[first + free]) {
            ++free;
        }
        if (free == needed) {
            for (std::uint32_t slot = first; slot < first + needed; ++slot) {
                state.slot_taken[slot] = true;
            }
            state.reservation_slots[first] = static_cast<std::uint8_t>(needed);
            return reinterpret_cast<void*>(
                static_cast<std::uintptr_t>(reserve_base + first * slot_bytes));
        }
        first += free;
    }
    return nullptr;
}

bool mmu_bind(void* base, std::uint32_t target, std::uint32_t size, bool device) {
    const int slot = reservation_at(base);
    if (slot < 0 || target % page_bytes != 0 || size == 0 ||
        size > state.reservation_slots[slot] * slot_bytes) {
        return false;
    }
    const std::uint32_t start = address_word(base);
    const std::uint32_t length = (size + page_bytes - 1) / page_bytes * page_bytes;
    bool bound = true;
    for (std::uint32_t done = 0; bound && done < length;) {
        const std::uint32_t address = start + done;
        const std::uint32_t to = target + done;
        if (address % section_bytes == 0 && to % section_bytes == 0 &&
            length - done >= section_bytes) {
            bound = map_section(address, to, device);
            done += section_bytes;
        } else {
            bound = map_page(address, to, device);
            done += page_bytes;
        }
    }
    flush_translations();
    return bound;
}

bool mmu_release(void* base) {
    const int slot = reservation_at(base);
    if (slot < 0) {
        return false;
    }
    const std::uint32_t slots = state.reservation_slots[slot];
    const std::uint32_t first_section = address_word(base) / section_bytes;
    for (std::uint32_t section = first_section;
         section < first_section + slots * (slot_bytes / section_bytes); ++section) {
        drop_section(section);
    }
    for (std::uint32_t i = 0; i < slots; ++i) {
        state.slot_taken[static_cast<std::uint32_t>(slot) + i] = false;
    }
    state.reservation_slots[slot] = 0;
    flush_translations();
    return true;
}
