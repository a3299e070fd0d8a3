#include "image/failure.h"

#include "access/access.h"

#include <cstdio>

namespace {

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
    // The driver read the cause of each chip; only the wording is chosen here.
    const chip_causes& causes = failure.causes;
    const bool pair = causes.chips == 2;
    const char* low = chip_cause_phrase(causes.of_chip[0]);
    const char* high = pair ? chip_cause_phrase(causes.of_chip[1]) : nullptr;
    if (low != nullptr && high != nullptr && causes.of_chip[0] != causes.of_chip[1]) {
        std::snprintf(cause_text, sizeof cause_text, " (low chip: %s, high chip: %s)", low, high);
    } else if (low != nullptr && high != nullptr) {
        std::snprintf(cause_text, sizeof cause_text, " (%s)", low);
    } else if (low != nullptr) {
        std::snprintf(cause_text, sizeof cause_text, pair ? " (low chip: %s)" : " (%s)", low);
    } else if (high != nullptr) {
        std::snprintf(cause_text, sizeof cause_text, " (high chip: %s)", high);
    } else {
        return otherwise;
    }
    return cause_text;
}
