/*
 * Implements the shared test helpers: a temporary folder that deletes itself, shell commands run
 * through popen, repeatable byte patterns, whole host-file reads and writes, and whole-file access
 * through the library. Image owns one card image and one volume object. create and open each call
 * close first, and close tears down the volume before the image beneath it.
 */
#include "fatvol_fixture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace fatvol_test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fatvol-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, so tmpl holds the folder's real name afterwards.
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ShellResult shell(const std::string& command) {
    ShellResult result;
    // Standard error is merged into the pipe, so output captures both streams.
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if(!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    while((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    // A command ended by a signal reports -1, the same as a popen failure.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void require_tool(const std::string& name) {
    ShellResult r = shell("command -v " + name);
    // A failed ASSERT returns only from this helper, so the calling test keeps running unless it
    // checks for a fatal failure.
    ASSERT_EQ(r.status, 0) << name << " is missing: run scripts/setup-deps.sh";
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes data(size);
    // The same size and seed always produce the same bytes; each byte is bits 16 to 23 of one
    // multiply-add step.
    uint32_t x = seed * 2654435761u + 12345;
    for(auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

Bytes read_host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so an unreadable file yields no
    // bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_host_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Image::~Image() {
    close();
}

void Image::create(const std::string& file, uint64_t bytes) {
    close();
    std::string error;
    path = file;
    image = card_image_create(file, bytes, &error);
    ASSERT_NE(image, nullptr) << error;
    volume = fatvol_volume_alloc();
}

void Image::open(const std::string& file) {
    close();
    std::string error;
    path = file;
    image = card_image_open(file, true, &error);
    ASSERT_NE(image, nullptr) << error;
    volume = fatvol_volume_alloc();
}

void Image::close() {
    if(volume) {
        // The volume is unmounted and freed before the image under it is closed.
        if(fatvol_is_mounted(volume)) fatvol_unmount(volume);
        fatvol_volume_free(volume);
        volume = nullptr;
    }
    if(image) {
        card_image_close(image);
        image = nullptr;
    }
}

FatVolResult Image::mount(uint8_t partition) {
    return fatvol_mount(volume, device(), partition);
}

FatVolResult put(FatVolVolume* volume, const std::string& path, const Bytes& data) {
    FatVolFile* file = fatvol_file_alloc();
    // Create-always truncates an existing file, so putting empty bytes empties it.
    FatVolResult r = fatvol_file_open(volume, file, path.c_str(), FATVOL_WRITE | FATVOL_CREATE_ALWAYS);
    size_t done = 0;
    if(r == FatVolOk) r = fatvol_file_write(file, data.data(), data.size(), &done);
    // A short write with no error is reported as FatVolDenied.
    if(r == FatVolOk && done != data.size()) r = FatVolDenied;
    FatVolResult c = fatvol_file_close(file);
    // The close result counts only when every earlier step succeeded, so the first failure is
    // returned.
    if(r == FatVolOk) r = c;
    fatvol_file_free(file);
    return r;
}

FatVolResult get(FatVolVolume* volume, const std::string& path, Bytes* data) {
    FatVolFile* file = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(volume, file, path.c_str(), FATVOL_READ);
    data->clear();
    if(r == FatVolOk) {
        data->resize(fatvol_file_size(file));
        size_t done = 0;
        r = fatvol_file_read(file, data->data(), data->size(), &done);
        // A short read becomes FatVolInternal, and data keeps its full resized length.
        if(r == FatVolOk && done != data->size()) r = FatVolInternal;
        fatvol_file_close(file);
    }
    fatvol_file_free(file);
    return r;
}

std::vector<std::string> list(FatVolVolume* volume, const std::string& path) {
    std::vector<std::string> names;
    FatVolDir* dir = fatvol_dir_alloc();
    if(fatvol_dir_open(volume, dir, path.c_str()) == FatVolOk) {
        auto* info = new FatVolInfo;
        while(fatvol_dir_read(dir, info) == FatVolOk && info->name[0]) names.emplace_back(info->name);
        delete info;
        fatvol_dir_close(dir);
    }
    fatvol_dir_free(dir);
    return names;
}

} // namespace fatvol_test
