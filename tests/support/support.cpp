#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; i += 4) {
        const auto word = static_cast<std::uint32_t>(random());
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(4, length - i));
    }
    return bytes;
}

std::string hex(std::uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

temp_dir::temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "romwarden-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void make_board(const std::filesystem::path& dir, const std::string& board_toml,
                std::uint32_t flash_size, std::uint8_t fill) {
    std::filesystem::create_directories(dir);
    write_file(dir / "board.toml", board_toml);
    write_file(dir / "flash.bin", std::string(flash_size, static_cast<char>(fill)));
}

namespace {

// Reads both pipes until the child closes them or the deadline passes.
// Each descriptor it closes is set to -1.
void drain(int& out_fd, int& err_fd, run_result& result, int timeout_s, pid_t child) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<int*, 2> owners{&out_fd, &err_fd};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int open = 2;
    std::array<char, 65536> chunk{};
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "program did not finish within " << timeout_s << " s";
            return;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                *owners[i] = -1;
                --open;
            }
        }
    }
}

} // namespace

void exec_program(const std::string& program, const std::vector<std::string>& args,
                  const env_list& env) {
    for (const auto& [name, value] : env) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

running_program spawn_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input, const env_list& env) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        const int pipe_ends[] = {in_pipe[0],  in_pipe[1],  out_pipe[0],
                                 out_pipe[1], err_pipe[0], err_pipe[1]};
        for (const int fd : pipe_ends) {
            close(fd);
        }
        exec_program(program, args, env);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Small inputs fit the pipe; a child that stops reading early must not block us.
    std::signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        [[maybe_unused]] const ssize_t n = write(in_pipe[1], input.data(), input.size());
    }
    close(in_pipe[1]);
    return running_program{child, out_pipe[0], err_pipe[0]};
}

run_result finish_program(running_program& program, int timeout_s) {
    run_result result;
    drain(program.out_fd, program.err_fd, result, timeout_s, program.pid);
    for (int* fd : {&program.out_fd, &program.err_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    int status = 0;
    waitpid(program.pid, &status, 0);
    program.pid = -1;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool program_running(const running_program& program) {
    if (program.pid <= 0) {
        return false;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(program.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const env_list& env, int timeout_s) {
    running_program running = spawn_program(program, args, input, env);
    return finish_program(running, timeout_s);
}

std::string program_path(const std::string& name) {
    return std::string(ROMWARDEN_BIN_DIR) + "/" + name;
}

running_program spawn_romwarden(const std::filesystem::path& board,
                                const std::vector<std::string>& args, const std::string& input) {
    return spawn_program(program_path("romwarden"), args, input,
                         {{"ROMWARDEN_BOARD", board.string()}});
}

run_result run_romwarden(const std::filesystem::path& board, const std::vector<std::string>& args,
                         const std::string& input, int timeout_s) {
    return run_program(program_path("romwarden"), args, input,
                       {{"ROMWARDEN_BOARD", board.string()}}, timeout_s);
}

} // namespace test
