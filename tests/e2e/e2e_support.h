#pragma once
// Helpers of the end-to-end tests: scratch directories, running the simulator as a
// process, reading its report, comparing directory trees.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct Process {
    int status = -1; // exit status, -1 when killed by a signal
    std::string out; // standard output
    std::string err; // standard error
};

// Runs `argv` with standard input closed, output captured.
Process run_process(const std::vector<std::string>& argv);

std::string slurp(const fs::path& path);
void put(const fs::path& path, const std::string& content);
std::vector<uint8_t> bytes_of(const fs::path& path);

// Relative path -> content ("/" suffix and empty content for directories).
std::map<std::string, std::string> tree(const fs::path& root);

// A fresh scratch directory under the system's temporary directory.
fs::path scratch(const std::string& name);

} // namespace e2e
