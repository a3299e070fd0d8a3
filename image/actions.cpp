#include "image/actions.h"

#include "access/access.h"
#include "access/layout.h"
#include "image/backup.h"
#include "image/checked.h"
#include "image/journal.h"
#include "image/plan.h"
#include "image/update.h"
#include "platform/console.h"

#include <cstdio>
#include <cstring>

// The drivers read their source in whole bus units (up to 32 bits).
alignas(4) std::uint8_t io_buffer[io_buffer_size];
char name_buffer[name_buffer_size];

namespace {

constexpr const char* flash_mutex_name = "Flash Control";

} // namespace

std::int32_t note_not_opened(const char* path, const char* how) {
    // The text is formatted here; the actions use no heap.
    std::snprintf(reinterpret_cast<char*>(io_buffer), io_buffer_size, "Cannot Open %s for %s", path,
                  how);
    return image_not_opened;
}

const char* image_open_failure() {
    return reinterpret_cast<const char*>(io_buffer);
}

mutex_handle take_flash_lock() {
    mutex_handle handle = mutex_create(flash_mutex_name);
    if (handle != nullptr) {
        mutex_wait(handle);
    }
    return handle;
}
void wait_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_wait(handle);
    }
}
void release_flash_lock(mutex_handle handle) {
    if (handle != nullptr) {
        mutex_release(handle);
    }
}

bool check_flash_range(const char* what, std::uint32_t address, std::uint64_t size) {
    if (!range_in_flash(address, size)) {
        report_failure("%s 0x%08x Size 0x%llx exceeds Flash Size 0x%08x\n\r", what,
                       static_cast<unsigned>(address), static_cast<unsigned long long>(size),
                       static_cast<unsigned>(usable_flash_size()));
        return false;
    }
    if (!range_mapped(address, size)) {
        report_failure("%s 0x%08x: Flash not mapped\n\r", what, static_cast<unsigned>(address));
        return false;
    }
    return true;
}

void stop_if_requested(std::uint32_t next) {
    if (stop_requested()) {
        // A stop is no failure: the status says whether the flash changed.
        print_msg(msg_error, "Stopped before 0x%08x\n\r", static_cast<unsigned>(next));
        process_exit(stop_status());
    }
}

void report_kept(const keep_tally& tally, bool after_block_lines) {
    print_msg(msg_progress,
              after_block_lines ? "\n\rKept %u of %u Blocks" : "Kept %u of %u Blocks\n\r",
              static_cast<unsigned>(tally.kept), static_cast<unsigned>(tally.blocks));
}

void image_power_on() {
    checked_image_power_on();
    update_power_on();
    plan_power_on();
    backup_power_on();
    journal_power_on();
    std::memset(io_buffer, 0, sizeof io_buffer);
    std::memset(name_buffer, 0, sizeof name_buffer);
}
