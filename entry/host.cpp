// Process entry on the host: opens the simulated board, rebuilds the command
// line from the shell's words and runs the main sequence.
#include "platform/host/host.h"
#include "app/main_sequence.h"
#include "platform/services.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (!host_open_standard_streams()) {
        return 255;
    }
    host_install_signal_handlers();
    std::string error;
    if (!host_open_board(error)) {
        std::fprintf(stderr, "romwarden: %s\n", error.c_str());
        return 255;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::string line = quote_command_line(words);
    // One wide character per byte: the utility narrows them back unchanged.
    std::wstring wide;
    wide.reserve(line.size());
    for (const char c : line) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    process_exit(main_sequence(wide.c_str()));
}
