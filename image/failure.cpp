#include "image/failure.h"

#include "access/access.h"
#include "access/layout.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The error bits of one chip's status, in the order they are told apart: a
// low programming voltage or a locked block also set the erase or program
// bit, and those two together mean a command sequence the chip refused.
struct status_cause {
    std::uint32_t bits;
    const char* phrase;
};
constexpr std::array<status_cause, 5> status_causes{{
    {flash_status::vpp_low, "VPP low"},
    {flash_status::block_locked, "block locked"},
    {flash_status::erase_error | flash_status::program_error, "command sequence error"},
    {flash_status::erase_error, "erase error"},
    {flash_status::program_error, "program error"},
}};
constexpr std::uint32_t chip_status_bits = 0xFFFF;

// The phrase for one chip's status unit; null when it shows ready and clean.
const char* chip_cause(std::uint32_t status) {
    if ((status & flash_status::ready) == 0) {
        return "no ready status";
    }
    for (const status_cause& cause : status_causes) {
        if ((status & cause.bits) == cause.bits) {
            return cause.phrase;
        }
    }
    return nullptr;
}

// The cause text is formatted here; the actions use no heap.
char cause_text[96];

} // namespace

// Whether the chips reported a failure inside [block, block + size) since the
// failures were last cleared. A block whose erase ended in an error is not
// erased, even where it happens to read 0xFF.
bool chips_refused(std::uint32_t block, std::uint32_t size) {
    const flash_failure failure = flash_last_failure();
    return failure.noted && failure.address - block < size;
}

// " (cause)" for a failure inside [block, block + size): one phrase, or on a
// pair the chip that reports it when only one does (both, when they differ).
// otherwise when the chips showed nothing there.
const char* failure_cause(std::uint32_t block, std::uint32_t size, const char* otherwise) {
    if (!chips_refused(block, size)) {
        return otherwise;
    }
    const flash_failure failure = flash_last_failure();
    if (failure.unsupported) {
        return " (chip not supported)";
    }
    const char* low = chip_cause(failure.status & chip_status_bits);
    const char* high = get_layout()->bus_width == 32 ? chip_cause(failure.status >> 16) : nullptr;
    if (low != nullptr && high != nullptr && std::strcmp(low, high) != 0) {
        std::snprintf(cause_text, sizeof cause_text, " (low chip: %s, high chip: %s)", low, high);
    } else if (low != nullptr && high != nullptr) {
        std::snprintf(cause_text, sizeof cause_text, " (%s)", low);
    } else if (low != nullptr) {
        std::snprintf(cause_text, sizeof cause_text,
                      get_layout()->bus_width == 32 ? " (low chip: %s)" : " (%s)", low);
    } else if (high != nullptr) {
        std::snprintf(cause_text, sizeof cause_text, " (high chip: %s)", high);
    } else {
        return otherwise;
    }
    return cause_text;
}
