#include "platform/bare/semihost.h"

namespace {

// Operation numbers of the Arm semihosting interface.
enum : std::uint32_t {
    sys_open = 0x01,
    sys_write = 0x05,
    sys_get_cmdline = 0x15,
    sys_exit_extended = 0x20,
};

// The open mode that selects standard error when the file name is ":tt".
constexpr std::uint32_t open_mode_append = 8;
// The reason of an exit that the program asked for itself.
constexpr std::uint32_t stopped_application_exit = 0x20026;

// One semihosting call in ARM state: operation in r0, the address of its
// parameter block in r1, result in r0.
std::int32_t semihost_call(std::uint32_t operation, const void* block) {
    register std::uint32_t r0 asm("r0") = operation;
    register const void* r1 asm("r1") = block;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return static_cast<std::int32_t>(r0);
}

std::uint32_t address_word(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

} // namespace

bool semihost_command_line(char* text, std::size_t size) {
    if (size == 0) {
        return false;
    }
    std::uint32_t block[2] = {address_word(text), static_cast<std::uint32_t>(size)};
    if (semihost_call(sys_get_cmdline, block) != 0 || block[1] >= size) {
        text[0] = '\0';
        return false;
    }
    text[block[1]] = '\0';
    return true;
}

std::int32_t semihost_open_stderr() {
    static const char console_name[] = ":tt";
    const std::uint32_t block[3] = {address_word(console_name), open_mode_append,
                                    sizeof console_name - 1};
    return semihost_call(sys_open, block);
}

void semihost_write(std::int32_t handle, const char* text, std::size_t length) {
    if (handle < 0) {
        return;
    }
    const std::uint32_t block[3] = {static_cast<std::uint32_t>(handle), address_word(text),
                                    static_cast<std::uint32_t>(length)};
    semihost_call(sys_write, block);
}

void semihost_exit(std::int32_t status) {
    const std::uint32_t block[2] = {stopped_application_exit, static_cast<std::uint32_t>(status)};
    semihost_call(sys_exit_extended, block);
    // An emulator without the extended exit ignores the call; stop here.
    for (;;) {
    }
}
