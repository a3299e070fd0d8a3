#include "platform/bare/startup.h"

#include "platform/bare/board.h"
#include "platform/bare/mmu.h"
#include "platform/bare/semihost.h"

#include <cstddef>
#include <cstdio>

// The exception vectors, alone on their page: the start-up code shows that
// page at the high vectors (0xFFFF0000), which every core has (the XScale has
// no vector base register). Every handler takes the address of the
// instruction that caused the exception, moves to abort mode with the fault
// stack and reports; it runs at 0xFFFF0000, so it leaves the page by an
// absolute jump. The supervisor call of semihosting never arrives here: QEMU
// serves it before the exception is taken.
asm(R"(
    .section .text.romwarden_vectors, "ax", %progbits
    .arm
    .balign 4096
    .global romwarden_vectors
romwarden_vectors:
    b   vector_other            @ reset
    b   vector_undefined
    b   vector_other            @ supervisor call
    b   vector_prefetch_abort
    b   vector_data_abort
    b   vector_other            @ not used
    b   vector_other            @ IRQ
    b   vector_other            @ FIQ
vector_undefined:
    sub r1, lr, #4
    mov r0, #0
    b   vector_report
vector_prefetch_abort:
    sub r1, lr, #4
    mov r0, #1
    b   vector_report
vector_data_abort:
    sub r1, lr, #8
    mov r0, #2
    b   vector_report
vector_other:
    mov r1, lr
    mov r0, #3
vector_report:
    msr cpsr_c, #0xD7           @ abort mode, interrupts masked
    ldr sp, =romwarden_fault_stack + 4096
    ldr pc, =romwarden_report_exception
    .ltorg
    .text
)");

// The vectors above name the fault stack and the report by symbol, from
// assembly that link-time optimisation does not read: without "used" the
// optimiser sees no reference and drops both.
extern "C" {
extern const std::uint32_t romwarden_vectors[];
// The stack on which an exception is reported.
[[gnu::used]] alignas(8) std::uint8_t romwarden_fault_stack[4096];
[[noreturn, gnu::used]] void romwarden_report_exception(std::uint32_t kind, std::uint32_t pc);
}

namespace {

enum : std::uint32_t { kind_undefined = 0, kind_prefetch_abort = 1, kind_data_abort = 2 };

constexpr const char* kind_names[] = {"Undefined instruction", "Prefetch abort", "Data abort",
                                      "Unexpected exception"};

constexpr std::uint32_t sctlr_alignment_check = 1u << 1;
constexpr std::uint32_t sctlr_high_vectors = 1u << 13;

// Fault status codes (short-descriptor format) worth a name in the report.
struct fault_name {
    std::uint32_t status;
    const char* name;
};
constexpr fault_name fault_names[] = {
    {0x01, "alignment"},           {0x05, "translation, section"},
    {0x07, "translation, page"},   {0x08, "synchronous external abort"},
    {0x0D, "permission, section"}, {0x0F, "permission, page"},
};

struct startup_state {
    std::int32_t stderr_handle = -1;
    bool reporting = false;
};

startup_state state;

// A line built without stdio and without the heap: the exception may have
// struck inside either.
struct report_line {
    char text[160];
    std::size_t length = 0;

    void add(const char* s) {
        while (*s != '\0' && length + 1 < sizeof text) {
            text[length++] = *s++;
        }
    }
    void add_hex(std::uint32_t value, int digits) {
        char hex[11] = "0x";
        for (int i = 0; i < digits; ++i) {
            hex[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xF];
        }
        hex[2 + digits] = '\0';
        add(hex);
    }
};

std::uint32_t fault_status_code(std::uint32_t fsr) {
    return ((fsr >> 6) & 0x10) | (fsr & 0xF);
}

void add_fault(report_line& line, std::uint32_t address, std::uint32_t fsr) {
    const std::uint32_t status = fault_status_code(fsr);
    line.add(": address ");
    line.add_hex(address, 8);
    line.add(", fault status ");
    line.add_hex(status, 2);
    for (const fault_name& known : fault_names) {
        if (known.status == status) {
            line.add(" (");
            line.add(known.name);
            line.add(")");
        }
    }
}

} // namespace

extern "C" void romwarden_report_exception(std::uint32_t kind, std::uint32_t pc) {
    if (state.reporting) {
        semihost_exit(exception_exit_status);
    }
    state.reporting = true;
    report_line line;
    line.add(kind_names[kind < 4 ? kind : 3]);
    line.add(" at ");
    line.add_hex(pc, 8);
    if (kind == kind_data_abort) {
        std::uint32_t dfsr = 0;
        std::uint32_t dfar = 0;
        asm volatile("mrc p15, 0, %0, c5, c0, 0\n\t"
                     "mrc p15, 0, %1, c6, c0, 0"
                     : "=r"(dfsr), "=r"(dfar));
        add_fault(line, dfar, dfsr);
    } else if (kind == kind_prefetch_abort && board_machine.core != machine_core::xscale) {
        // (The XScale has no instruction fault registers: its report names
        // only the address that could not be fetched.)
        std::uint32_t ifsr = 0;
        std::uint32_t ifar = 0;
        asm volatile("mrc p15, 0, %0, c5, c0, 1\n\t"
                     "mrc p15, 0, %1, c6, c0, 2"
                     : "=r"(ifsr), "=r"(ifar));
        add_fault(line, ifar, ifsr);
    }
    line.add("\n");
    semihost_write(state.stderr_handle, line.text, line.length);
    semihost_exit(exception_exit_status);
}

void board_start() {
    state = startup_state{};
    state.stderr_handle = semihost_open_stderr();
    board_power_on();
    mmu_power_on();
    if (!mmu_map_vectors(romwarden_vectors)) {
        static const char no_vectors[] = "cannot map the exception vectors\n";
        semihost_write(state.stderr_handle, no_vectors, sizeof no_vectors - 1);
        semihost_exit(exception_exit_status);
    }
    mmu_enable();
    std::uint32_t control = 0;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
    control |= sctlr_alignment_check | sctlr_high_vectors;
    asm volatile("mcr p15, 0, %0, c1, c0, 0\n\t"
                 "mcr p15, 0, %1, c7, c5, 4" // instruction synchronisation barrier
                 :
                 : "r"(control), "r"(0)
                 : "memory");
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}
