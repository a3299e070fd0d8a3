// The run's status by what happened in which order: a change of a chip turns a
// later failure into 3 and a stop into 2, and a stop never hides a failure.
#include "platform/run_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct status_case {
    const char* events; // c: a chip changed, f: a failure reported
    std::int32_t status;
    std::int32_t stopped;
};

TEST(RunStatus, FollowsTheOrderOfChangesAndFailures) {
    const status_case cases[] = {
        {"", status_done, status_unchanged},   {"f", status_unchanged, status_unchanged},
        {"c", status_done, status_stopped},    {"cf", status_failed, status_failed},
        {"fc", status_failed, status_failed},  {"fcf", status_failed, status_failed},
        {"cff", status_failed, status_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("events \"") + c.events + "\"");
        run_status_power_on();
        for (const char* e = c.events; *e != '\0'; ++e) {
            if (*e == 'c') {
                note_flash_changed();
            } else {
                note_run_failed();
            }
        }
        EXPECT_EQ(run_status(), c.status);
        EXPECT_EQ(stop_status(), c.stopped);
    }
    run_status_power_on();
    EXPECT_FALSE(run_failed());
    EXPECT_FALSE(flash_changed());
}

} // namespace
