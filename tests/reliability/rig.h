// The rig of the reliability tests: simulated boards whose flash starts with
// random contents, a view of flash.bin that follows every program and erase
// as it happens, the board's "Flash Control" lock as another process takes
// it, and the counts that the README's reliability section reports.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rel {

struct board_kind {
    const char* name;
    const char* toml;
    std::uint32_t flash_size;
    std::uint32_t block;
    std::uint32_t reg_base;
    std::uint32_t reg_size;
};

// A 16-bit board with one 16 MB chip, and a pair of them on a 32-bit bus.
extern const board_kind chip16;
extern const board_kind pair;

using test::hex;
using test::random_bytes;

// What the tests of this program did, for the summary printed at its end.
struct tally {
    int processes = 0;         // runs of romwarden
    int fault_runs = 0;        // runs on a board with [faults]
    int interrupted = 0;       // updates killed midway
    int dumps_during_work = 0; // dumps taken while another process wrote the flash
    int update_lengths = 0;    // image lengths updated
};
tally& counts();

// One simulated board in a temporary folder.
class board {
  public:
    explicit board(const board_kind& kind, const std::string& extra_toml = {}, unsigned seed = 1);

    const board_kind& kind() const { return kind_; }
    const std::filesystem::path& dir() const { return dir_; }
    // A file beside the board directory (images, dumps).
    std::string path(const std::string& name) const { return (tmp_ / name).string(); }

    std::string flash() const;
    void set_flash(const std::string& bytes) const;
    void set_toml(const std::string& extra_toml) const;

    test::run_result run(const std::vector<std::string>& args, int timeout_s = 90);
    test::running_program spawn(const std::vector<std::string>& args);
    // What every run prints before its options are interpreted.
    const std::string& startup();

  private:
    board_kind kind_;
    test::temp_dir tmp_;
    std::filesystem::path dir_;
    std::string startup_;
};

// flash.bin mapped shared, read only: it shows what the model holds at once.
class flash_view {
  public:
    explicit flash_view(const std::filesystem::path& board_dir);
    ~flash_view();
    flash_view(const flash_view&) = delete;
    flash_view& operator=(const flash_view&) = delete;
    const std::uint8_t* data() const { return data_; }
    bool equals(std::uint32_t address, const std::string& bytes, std::size_t from,
                std::size_t length) const;

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The board's "Flash Control" lock, taken the way every process on the board
// takes it.
class flash_lock {
  public:
    explicit flash_lock(const std::filesystem::path& board_dir);
    ~flash_lock();
    flash_lock(const flash_lock&) = delete;
    flash_lock& operator=(const flash_lock&) = delete;
    // True when this process got the lock (it then holds it).
    bool try_take();
    void release();

  private:
    int fd_ = -1;
};

// The lock is free only for the moment an update reads its next block: a
// waiter that sleeps in the kernel is woken too late more often than not.
// This waits until the program holds the lock, then spins until this process
// holds it (the program has just finished a block). False, without the lock,
// when the program ends or the seconds pass first.
bool take_between_blocks(flash_lock& lock, const test::running_program& program, int seconds);

// Lets the other processes run before the spawned one when processors are short.
void lower_priority(const test::running_program& program);

// Ends a spawned program with SIGKILL and reaps it; its exit code.
int kill_program(test::running_program& program);

// Runs the utility without the privileges that let root read and write
// everything, so that file permissions count as they do for any user (when
// root runs the tests, as the user nobody through setpriv). The program is
// started as a spawn_program; input goes to its standard input.
test::run_result run_as_user(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& input = {});
test::running_program spawn_as_user(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    const std::string& input = {});
// The user id run_as_user runs as.
unsigned user_id();

// A 16-bit board directory for run_as_user with the given flash contents:
// reachable, owned by the user the run takes.
std::filesystem::path user_board(const test::temp_dir& tmp, const std::string& contents);

// Sleeps for the given microseconds.
void pause_us(unsigned us);

// Of a range of whole blocks compared with what it held before and what the
// update writes: for each block 'o' (old), 'n' (new) or 'x' (neither).
std::string block_states(const std::string& flash, std::uint32_t address, std::uint32_t block,
                         const std::string& before, const std::string& image);
std::string block_states(const flash_view& view, std::uint32_t address, std::uint32_t block,
                         const std::string& before, const std::string& image);

// Whether flash equals before everywhere outside [address, address + length).
bool unchanged_outside(const std::string& flash, const std::string& before, std::uint32_t address,
                       std::uint32_t length);

} // namespace rel
