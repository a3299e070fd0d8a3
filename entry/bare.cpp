// Process entry on the emulated board: start-up, then the main sequence with
// the command line that scripts/qemu-run gave QEMU.
#include "app/main_sequence.h"
#include "platform/bare/semihost.h"
#include "platform/bare/startup.h"
#include "platform/services.h"

#include <cstddef>
#include <cstdio>

namespace {

// QEMU hands over the utility's command line after the program's own file
// name and a space. A line that does not fit here is far beyond what the
// utility accepts (255 characters).
constexpr std::size_t line_size = 4096;

struct entry_state {
    char line[line_size];
    wchar_t wide[line_size];
};

entry_state state;

// The command line without the program's name, one wide character per byte.
const wchar_t* wide_command_line() {
    if (!semihost_command_line(state.line, sizeof state.line)) {
        std::fprintf(stderr, "cannot read the command line (at most %u characters)\n",
                     static_cast<unsigned>(line_size - 1));
        process_exit(-1);
    }
    const char* options = state.line;
    while (*options != '\0' && *options != ' ') {
        ++options;
    }
    if (*options == ' ') {
        ++options;
    }
    std::size_t length = 0;
    for (; options[length] != '\0'; ++length) {
        state.wide[length] = static_cast<wchar_t>(static_cast<unsigned char>(options[length]));
    }
    state.wide[length] = L'\0';
    return state.wide;
}

} // namespace

int main() {
    board_start();
    process_exit(main_sequence(wide_command_line()));
}
