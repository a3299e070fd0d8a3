// Set-up the fuzz targets share: a console that keeps out of the fuzzer's
// report, and a work folder for the files a target hands to the utility.
#pragma once

#include <filesystem>
#include <string>

namespace fuzz {

// Sends standard output, where the utility's console prints, to /dev/null so
// that the fuzzer's own report on standard error stays readable. With
// ROMWARDEN_FUZZ_CONSOLE set the console is left as it is.
void silence_console();

// A new temporary folder, removed with all it holds when the process ends.
// Without one the target cannot run: the process aborts.
std::filesystem::path make_work_dir();

// Replaces the file at path by contents.
void write_file(const std::string& path, const std::string& contents);

} // namespace fuzz
