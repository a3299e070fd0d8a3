// The main sequence: start-up, options, device dumps, one action, registry
// erase, reset and the exit prompt; and the console conventions of the run.
#include "app/main_sequence.h"

#include "access/layout.h"
#include "app/options.h"
#include "flashdrv/bus.h"
#include "image/actions.h"
#include "image/backup.h"
#include "image/checked.h"
#include "image/dry_run.h"
#include "image/dump.h"
#include "image/erase.h"
#include "image/header.h"
#include "image/journal.h"
#include "image/update.h"
#include "platform/console.h"
#include "platform/physmem.h"
#include "platform/services.h"

#include <cinttypes>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// The board generation word: the only one this utility knows.
constexpr std::uint32_t board_generation = 0x20;

constexpr const wchar_t* board_library_name = L"mtxsvc_app.dll";
constexpr const wchar_t* reset_export_name = L"ResetAfter_us";
constexpr std::uint32_t reset_delay_us = 1000;

// The register that must read 0 before a cold reboot, and the page mapped for it.
constexpr std::uint32_t reset_register_phys = 0x40F00008;
constexpr std::uint32_t reset_register_map_size = 0x8000;

// Bytes shown of each partition in a device dump.
constexpr std::uint32_t device_dump_bytes = 48;

struct sequence_state {
    std::uint32_t board_id = 0;
    std::uint32_t board_flags = 0;
    library_handle board_library = nullptr;
    reset_after_us_fn reset_entry = nullptr;
    flash_ptr flash = nullptr; // window 0: the start of flash
    flash_layout* layout = nullptr;
    chip_desc* chip = nullptr;
};

sequence_state state;

// The flash is there to be read and written: window 0 mapped, chip attached.
bool flash_ready() {
    return state.flash != nullptr && state.layout != nullptr && state.chip != nullptr;
}

// A stop request at a question once the flash work began ends the run here,
// as one at a block boundary does: the flash keeps what the work left, and
// nothing more happens (no registry erase, no reset).
[[noreturn]] void stop_at_key_wait() {
    print_msg(msg_error, "Stopped while waiting for a key\n\r");
    process_exit(stop_status());
}

// Waits for y or n (either case). End of input answers n: nothing
// destructive happens unasked.
bool ask_yes_no(const char* question) {
    console_print("%s", question);
    for (;;) {
        const int key = console_key_read();
        if (key == key_stop_request) {
            stop_at_key_wait();
        }
        if (key == key_end_of_input) {
            return false;
        }
        const int folded = key | 0x20;
        if (folded == 'y') {
            return true;
        }
        if (folded == 'n') {
            return false;
        }
    }
}

// Leaving confirmation: false when the user declined, and the run must end.
bool confirm_or_leave(const char* question) {
    return options.quiet != 0 || ask_yes_no(question);
}

void exit_prompt() {
    if (options.quiet != 0) {
        return;
    }
    console_print("\n\r Press 'e'to Exit !");
    for (;;) {
        const int key = console_key_read();
        if (key == key_stop_request) {
            stop_at_key_wait();
        }
        if (key == key_end_of_input || key == 'e' || key == 'E') {
            return;
        }
    }
}

// The first bytes of a partition, through window 0.
void partition_words(std::uint32_t base) {
    dump_words(state.flash + base, device_dump_bytes);
}

void opening_device_dumps() {
    const flash_layout& layout = *state.layout;
    print_msg(msg_device, "\n\rRunning on Quorlex V (0x%x)", static_cast<unsigned>(state.board_id));
    print_msg(msg_device, "\n\rPBL Dump at 0x%08x ", static_cast<unsigned>(layout.boot_base));
    partition_words(layout.boot_base);
    const std::uint8_t* pbl = find_pbl_record(state.flash);
    if (pbl != nullptr) {
        const pbl_record record = decode_pbl_record(pbl);
        print_msg(msg_device, "\n\rPrimary Bootloader Version %d.%d \n\r", record.version_major,
                  record.version_minor);
    }
    print_msg(msg_device, "\n\rOS    Dump at 0x%08x ", static_cast<unsigned>(layout.os_base));
    partition_words(layout.os_base);
    print_msg(msg_device, "\n\r");
}

// No banner, no version line and no final line end here.
void closing_device_dumps() {
    const flash_layout& layout = *state.layout;
    print_msg(msg_device, "\n\rPBL Dump at 0x%08x ", static_cast<unsigned>(layout.boot_base));
    partition_words(layout.boot_base);
    print_msg(msg_device, "\n\rOS  Dump at 0x%08x ", static_cast<unsigned>(layout.os_base));
    partition_words(layout.os_base);
}

// An image file that did not open ends the run.
std::int32_t opened_or_fatal(std::int32_t result) {
    if (result == image_not_opened) {
        fatal_error(1, image_open_failure());
    }
    return result;
}

bool keep_unchanged() {
    return options.keep_unchanged != 0;
}

bool dry_run() {
    return options.dry_run != 0;
}

// What the run is to change, for the backup's span.
backup_request backup_request_now() {
    backup_request request{};
    request.update = options.action == action_update;
    request.erase = options.action == action_erase;
    request.address = options.action_address;
    request.size = options.action_size;
    request.registry = options.registry_erase != 0;
    request.registry_base = state.layout->reg_base;
    request.registry_size = state.layout->reg_size;
    request.keep_unchanged = keep_unchanged();
    return request;
}

// The backup of /W, once per run, before the first command that changes a
// chip; false when it failed, and nothing may be erased.
bool backup_before_change() {
    return options.backup_path == nullptr ||
           write_backup(options.backup_path, backup_span_of(backup_request_now()));
}

// Under /N the backup is only named, before the first plan line: one file
// covers the action's blocks and the registry's.
void name_dry_run_backup(bool registry_step) {
    const bool action_named = options.action == action_update || options.action == action_erase;
    if (options.backup_path != nullptr && (!registry_step || !action_named)) {
        report_backup_dry_run(options.backup_path, backup_span_of(backup_request_now()));
    }
}

// A backup path that the run must not write is refused before anything is done.
bool backup_path_refused() {
    const bool changes = options.action == action_update || options.action == action_erase ||
                         options.registry_erase != 0;
    return options.backup_path != nullptr && changes &&
           !backup_path_allowed(options.backup_path,
                                options.action == action_update ? options.image_path : nullptr);
}

void dump_action() {
    print_msg(msg_progress, "\n\rDump to %s from Adr: 0x%x Size %x\n\r", options.image_path,
              static_cast<unsigned>(options.action_address),
              static_cast<unsigned>(options.action_size));
    opened_or_fatal(dump_partition(options.image_path, options.action_address, options.action_size,
                                   options.raw_dump != 0, options.boot_flags));
}

// False when the user declined the update.
bool update_action() {
    print_msg(msg_progress, "Checking Image....\n\r");
    std::strcpy(name_buffer, "*** Unknown ***");
    check_counts_erased_chunks(keep_unchanged() || dry_run());
    if (opened_or_fatal(check_image(options.image_path)) != 0) {
        report_failure("No Valid Image found: %s\n\r", options.image_path);
        return true;
    }
    print_msg(msg_progress, "Image File %s Ok.\n\rImg-ID=[%s]\n\rImg-Adr 0x%x\n\r",
              options.image_path, name_buffer, static_cast<unsigned>(options.action_address));
    if (dry_run()) {
        // The backup's span comes from the plan, and its line before the plan's.
        if (opened_or_fatal(show_update_plan(options.image_path, options.action_address,
                                             keep_unchanged(), plan_view::made)) == 0) {
            name_dry_run_backup(false);
            show_made_plan(plan_view::dry_run);
        }
        close_image_file();
        return true;
    }
    print_msg(msg_progress, "!!!!!!!!!!!!!!!!!!!!\n\r");
    print_msg(msg_progress, "! DO NOT POWER OFF !\n\r");
    print_msg(msg_progress, "!!!!!!!!!!!!!!!!!!!!\n\r");
    if (keep_unchanged()) {
        opened_or_fatal(
            show_update_plan(options.image_path, options.action_address, true, plan_view::summary));
    }
    if (!confirm_or_leave("\n\rContinue With Update? (y/n)")) {
        return false;
    }
    if (!backup_before_change()) {
        forget_checked_image();
        return true;
    }
    opened_or_fatal(update_partition(options.image_path, options.action_address, keep_unchanged()));
    return true;
}

// False when the user declined the erase.
bool erase_action() {
    // What the run is, before its plan and its backup: the same erase as an
    // interrupted one erases that one's block again.
    if (options.action_size != 0) {
        journal_set_run(0, 0, options.action_address, options.action_size);
    }
    if (dry_run()) {
        if (show_erase_plan(options.action_address, options.action_size, keep_unchanged(),
                            plan_view::made) == 0) {
            name_dry_run_backup(false);
            show_made_plan(plan_view::dry_run);
        }
        return true;
    }
    if (keep_unchanged()) {
        show_erase_plan(options.action_address, options.action_size, true, plan_view::summary);
    }
    if (!confirm_or_leave("\n\rContinue With Erase? (y/n)")) {
        return false;
    }
    if (!backup_before_change()) {
        return true;
    }
    print_msg(msg_progress, "Please Wait...");
    if (erase_partition(options.action_address, options.action_size, keep_unchanged()) == 0) {
        print_msg(msg_progress, "Erased !\n\r");
    }
    return true;
}

// The one main action; false when the user declined it.
bool main_action() {
    switch (options.action) {
    case action_dump:
        dump_action();
        return true;
    case action_update:
        return update_action();
    case action_erase:
        return erase_action();
    default:
        return true;
    }
}

void registry_erase_step() {
    const std::uint32_t base = state.layout->reg_base;
    const std::uint32_t size = state.layout->reg_size;
    if (dry_run()) {
        if (show_erase_plan(base, size, keep_unchanged(), plan_view::made) == 0) {
            name_dry_run_backup(true);
            show_made_plan(plan_view::dry_run);
        }
        return;
    }
    if (options.quiet == 0 && !ask_yes_no("\n\r Erase Flash Registry? (y/n)")) {
        return;
    }
    if (!backup_before_change()) {
        return;
    }
    print_msg(msg_progress, "Erase Registry 0x%08lx...0x%08lx. Please Wait...",
              static_cast<unsigned long>(base), static_cast<unsigned long>(size));
    if (erase_partition(base, size, keep_unchanged()) == 0) {
        print_msg(msg_progress, "Registry Erased !\n\r");
    }
}

// The board library restarts the board shortly; until it does, show that we wait.
[[noreturn]] void await_scheduled_reset() {
    for (;;) {
        console_putc('R');
    }
}

void reset_step() {
    const std::int32_t cold = options.reset_kind == reset_cold ? 1 : 0;
    if (request_board_reset(cold) == 1) {
        await_scheduled_reset();
    }
    if (cold != 0) {
        void* reg = map_physical(reset_register_phys, 0, reset_register_map_size, 0);
        if (reg != nullptr) {
            bus_write32(static_cast<std::uint8_t*>(reg), 0);
        }
    }
    hal_request(hal_request_reboot);
}

std::int32_t exit_code() {
    return run_status();
}

// After an action or a registry erase that did not complete, the board must
// not boot what it left half done.
void reset_unless_incomplete(bool failed_before_work) {
    if (run_failed() && !failed_before_work) {
        print_msg(msg_error, "No Reset: the Run did not complete\n\r");
        return;
    }
    reset_step();
}

} // namespace

std::int32_t narrow_command_line(const wchar_t* wide) {
    if (wide == nullptr || wide[0] == L'\0') {
        return 0;
    }
    const std::size_t length = std::wcslen(wide);
    if (length >= command_line_size) {
        // The board's C library knows no %zu.
        report_failure("Command Line too long: %lu characters, at most %lu\n\r",
                       static_cast<unsigned long>(length),
                       static_cast<unsigned long>(command_line_size - 1));
        return -1;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const std::wint_t code = std::char_traits<wchar_t>::to_int_type(wide[i]);
        if (code > 0xFF) {
            report_failure("Command Line character 0x%lX has no 8-bit form\n\r",
                           static_cast<unsigned long>(code));
            return -1;
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        options.command_line[i] = static_cast<char>(static_cast<unsigned char>(wide[i]));
    }
    options.command_line[length] = '\0';
    return 0;
}

std::int32_t main_sequence(const wchar_t* wide_command_line) {
    options.image_path = default_image_path;
    state.board_id = query_board_id();
    state.board_flags = board_generation;
    if (narrow_command_line(wide_command_line) != 0) {
        return -1;
    }
    state.flash = flash_setup(1);
    state.layout = get_layout();
    state.chip = get_chip();
    if (!flash_ready()) {
        report_failure("Cannot map Flash, no Flash access\n\r");
    }
    split_command_line(options.command_line);
    load_board_library();

    if (!interpret_options() || backup_path_refused()) {
        release_command_line();
        exit_prompt();
        return exit_code();
    }

    idle_timer_reset();
    if (flash_ready() && (options.action == action_update || options.action == action_erase)) {
        journal_look(options.action_word, options.image_path, options.action == action_update);
        journal_set_backup(options.backup_path);
    }
    if ((verbosity & msg_device) != 0 && flash_ready()) {
        opening_device_dumps();
    }
    // Only "no Flash access" can have failed so far; it keeps the reset.
    const bool failed_before_work = run_failed();
    if (flash_ready() && !main_action()) {
        release_command_line();
        return 0;
    }
    if (options.registry_erase != 0 && flash_ready() && !backup_failed()) {
        registry_erase_step();
    }
    if (options.reset_kind != reset_none && dry_run()) {
        print_msg(msg_progress, "No Reset in a dry Run\n\r");
    } else if (options.reset_kind != reset_none) {
        reset_unless_incomplete(failed_before_work);
    }
    if ((verbosity & msg_device) != 0 && flash_ready()) {
        closing_device_dumps();
    }

    flash_teardown();
    // A dry run redoes nothing: the journal stays for the run that does.
    journal_finish(exit_code() == 0 && !dry_run());
    release_command_line();
    exit_prompt();
    return exit_code();
}

void fatal_error(std::int32_t code, const char* text) {
    print_msg(msg_error, "ERROR(%d): %s\n\r", static_cast<int>(code), text);
    print_msg(msg_error, "Enter Key to exit !");
    if (options.quiet == 0) {
        console_key_read();
    }
    if (open_image_file != nullptr) {
        std::fclose(open_image_file);
        open_image_file = nullptr;
    }
    release_command_line();
    process_exit(-code);
}

void dump_words(const std::uint8_t* start, std::uint32_t count) {
    for (std::uint32_t line = 0; line < count / 16; ++line) {
        const std::uint8_t* bytes = start + static_cast<std::size_t>(line) * 16;
        print_msg(msg_device, "\n\r %08" PRIxPTR " ", reinterpret_cast<std::uintptr_t>(bytes));
        for (std::size_t word = 0; word < 4; ++word) {
            print_msg(msg_device, "%08" PRIx32 " ", read_le32(bytes + word * 4));
        }
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint8_t c = bytes[i];
            if (c >= 0x20 && c <= 0x7F) {
                print_msg(msg_device, "%c", c);
            } else {
                print_msg(msg_device, ".");
            }
        }
    }
}

std::uint32_t query_board_id() {
    return 0;
}

void* load_board_library() {
    if (state.board_library == nullptr) {
        state.board_library = library_load(board_library_name);
        if (state.board_library != nullptr) {
            state.reset_entry = reinterpret_cast<reset_after_us_fn>(
                symbol_lookup(state.board_library, reset_export_name));
        }
    }
    return state.board_library;
}

std::int32_t request_board_reset(std::int32_t cold) {
    if (state.reset_entry == nullptr) {
        return 0;
    }
    state.reset_entry(reset_delay_us, static_cast<std::uint32_t>(cold));
    return 1;
}

void main_sequence_power_on() {
    state = sequence_state{};
}
