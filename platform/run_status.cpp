#include "platform/run_status.h"

namespace {

struct run_record {
    bool changed = false; // a command that changes a chip went out
    bool failed = false;  // a refusal or failure was reported
};

run_record record;

} // namespace

void note_flash_changed() {
    record.changed = true;
}

bool flash_changed() {
    return record.changed;
}

void note_run_failed() {
    record.failed = true;
}

bool run_failed() {
    return record.failed;
}

std::int32_t run_status() {
    if (!record.failed) {
        return status_done;
    }
    return record.changed ? status_failed : status_unchanged;
}

std::int32_t stop_status() {
    if (record.failed && record.changed) {
        return status_failed;
    }
    return record.changed ? status_stopped : status_unchanged;
}

void run_status_power_on() {
    record = run_record{};
}
