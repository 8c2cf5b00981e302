#pragma once
// Host helpers for the archive tests: temporary directories, files, shell commands.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace archive_test {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system temporary directory, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Runs a shell command; fails the current test when its status is not 0.
void shell(const std::string& command);
std::string capture(const std::string& command);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& data);
void write_file(const std::filesystem::path& path, const std::string& text);

// Every regular file and directory under `root`, by relative path; directories map to
// the marker "<dir>", files to their content. Symbolic links are left out.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

Bytes pseudo_random(size_t size, uint32_t seed);

// A source tree that exercises the name handling: nested folders, a name over 100
// characters (and one over 255), an empty file, a symbolic link and a hard link.
void make_sample_tree(const std::filesystem::path& root);

} // namespace archive_test
