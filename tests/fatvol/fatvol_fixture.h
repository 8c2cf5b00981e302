#pragma once
// Test helpers for the file system library: image files in a temporary folder,
// shell commands (the Debian tools as peers), and whole-file reads and writes
// through the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "fatvol/fatvol.h"

// Results print as numbers in failure messages.
inline void PrintTo(FatVolResult r, std::ostream* os) {
    *os << "FatVolResult(" << static_cast<int>(r) << ")";
}

namespace fatvol_test {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct ShellResult {
    int status = -1; // exit status
    std::string output; // standard output and error
};
ShellResult shell(const std::string& command);
// Fails the test (not skips) when a tool is missing.
void require_tool(const std::string& name);

Bytes pattern(size_t size, uint32_t seed);
Bytes read_host_file(const std::filesystem::path& path);
void write_host_file(const std::filesystem::path& path, const Bytes& data);

// An image file opened as a block device with a volume object.
struct Image {
    std::string path;
    CardImage* image = nullptr;
    FatVolVolume* volume = nullptr;

    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();
    void create(const std::string& file, uint64_t bytes);
    void open(const std::string& file);
    void close(); // unmounts and closes the file
    FatVolBlockDevice* device() { return card_image_device(image); }
    FatVolResult mount(uint8_t partition = 0);
};

// Whole files through the library.
FatVolResult put(FatVolVolume* volume, const std::string& path, const Bytes& data);
FatVolResult get(FatVolVolume* volume, const std::string& path, Bytes* data);
// Names of a directory, in listing order.
std::vector<std::string> list(FatVolVolume* volume, const std::string& path);

} // namespace fatvol_test
