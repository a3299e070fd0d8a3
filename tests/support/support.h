// Test fixtures shared by every test program: temporary folders, simulated
// board directories and runs of the built programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test {

// A fresh folder under the system's temporary folder, removed with the object.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Writes board.toml with the given text and a flash.bin of flash_size bytes
// of fill into dir (created if needed).
void make_board(const std::filesystem::path& dir, const std::string& board_toml,
                std::uint32_t flash_size, std::uint8_t fill = 0xFF);

struct run_result {
    int exit_code = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

using env_list = std::vector<std::pair<std::string, std::string>>;

// Runs program with args, feeding input on standard input (then end of
// input); env entries are added to (or replace) the environment. A run that
// takes longer than timeout_s seconds is killed.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}, const env_list& env = {}, int timeout_s = 60);

// A program started without waiting for it, for tests that run several at
// once or stop one midway. Its standard input gets the given bytes, then end
// of input.
struct running_program {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

running_program spawn_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = {}, const env_list& env = {});
running_program spawn_romwarden(const std::filesystem::path& board,
                                const std::vector<std::string>& args,
                                const std::string& input = {});
// Collects the output until the program ends and reaps it; a program that
// takes longer than timeout_s seconds is killed (and the test fails).
run_result finish_program(running_program& program, int timeout_s = 60);
// True while the program has not ended (it is not reaped here).
bool program_running(const running_program& program);

// In a forked child: adds env to the environment and replaces the process by
// program with args; exit status 127 when it cannot be started.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               const env_list& env = {});

// Path of a built program (romwarden, romwarden-board, romwarden-image).
std::string program_path(const std::string& name);

// Runs the utility on the board directory.
run_result run_romwarden(const std::filesystem::path& board, const std::vector<std::string>& args,
                         const std::string& input = {}, int timeout_s = 60);

// length bytes of a seeded pseudo-random sequence, the same for the same seed.
std::string random_bytes(std::size_t length, unsigned seed);

// value in lower-case hexadecimal, zero-padded to width digits.
std::string hex(std::uint32_t value, int width = 8);

} // namespace test
