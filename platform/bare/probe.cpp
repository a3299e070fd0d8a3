// The probe's modes that every board has (see probe.h):
//
//   romwarden-probe.elf unaligned      an unaligned word load after start-up
//   romwarden-probe.elf undefined      an undefined instruction
//   romwarden-probe.elf prefetch       a jump into address space with no access
//   romwarden-probe.elf unaligned-raw  the same before start-up (MMU and check off)
//   romwarden-probe.elf keys           echoes the keys until the end of input
//   romwarden-probe.elf exit N         ends with status N
//
// and the board's own (its flash model).
#include "platform/bare/probe.h"
#include "platform/bare/semihost.h"
#include "platform/bare/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the platform's reserved address space begins (nothing is bound there
// in the probe).
constexpr std::uintptr_t reserved_address = 0xC0000000;

int failures = 0;

std::uint32_t unaligned_load(std::uintptr_t address) {
    std::uint32_t value = 0;
    asm volatile("ldr %0, [%1]" : "=r"(value) : "r"(address) : "memory");
    return value;
}

alignas(4) std::uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

} // namespace

void probe_report(bool ok, const char* what, std::uint32_t seen) {
    std::printf("%s %s (read 0x%08lx)\n", ok ? "ok  " : "FAIL", what,
                static_cast<unsigned long>(seen));
    if (!ok) {
        ++failures;
    }
}

int probe_failures() {
    return failures;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "unaligned-raw") == 0) {
        const std::uint32_t value = unaligned_load(reinterpret_cast<std::uintptr_t>(bytes) + 1);
        std::printf("unaligned load without start-up: 0x%08lx\n",
                    static_cast<unsigned long>(value));
        return 0;
    }
    board_start();
    std::printf("command line: %d words:", argc);
    for (int i = 0; i < argc; ++i) {
        std::printf(" [%s]", argv[i]);
    }
    std::printf("\n");
    if (std::strcmp(mode, "unaligned") == 0) {
        const std::uint32_t value = unaligned_load(reinterpret_cast<std::uintptr_t>(bytes) + 1);
        std::printf("unaligned load after start-up: 0x%08lx\n", static_cast<unsigned long>(value));
        return 0;
    }
    if (std::strcmp(mode, "undefined") == 0) {
        asm volatile(".inst 0xe7f000f0"); // permanently undefined
        std::printf("undefined instruction executed\n");
        return 0;
    }
    if (std::strcmp(mode, "prefetch") == 0) {
        // The first reserved slot: address space without any access.
        reinterpret_cast<void (*)()>(reserved_address)();
        std::printf("returned from reserved address space\n");
        return 0;
    }
    if (std::strcmp(mode, "keys") == 0) {
        for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            std::printf("key 0x%02x\n", c);
        }
        std::printf("end of input\n");
        return 0;
    }
    if (std::strcmp(mode, "exit") == 0 && argc > 2) {
        std::fflush(stdout);
        semihost_exit(std::atoi(argv[2]));
    }
    if (const int status = probe_board_mode(mode, argc, argv); status >= 0) {
        std::fflush(stdout);
        semihost_exit(status);
    }
    std::printf("modes: %s, unaligned, unaligned-raw, undefined, prefetch, keys, exit N\n",
                probe_board_modes);
    return 0;
}
