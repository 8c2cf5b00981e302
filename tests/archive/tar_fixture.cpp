/*
 * Builds and inspects scratch file trees for the archive tests. A TempDir supplies a unique
 * directory and deletes it with all its contents when destroyed. write_file and make_sample_tree
 * fill such a directory, and tree flattens one into a map of relative path to content, so two
 * trees compare with a single equality. shell and capture run host commands: the first fails the
 * test on a nonzero status, the second returns standard output. pseudo_random gives the same bytes
 * for the same size and seed.
 */
#include "tar_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace archive_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pendrix-archive-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own buffer.
    char* made = mkdtemp(buf.data());
    if(!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(path_, ec);
}

void shell(const std::string& command) {
    int status = std::system(command.c_str());
    // ASSERT_EQ here returns from shell only: the calling test is marked failed but keeps running.
    ASSERT_EQ(status, 0) << command;
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A failed popen yields empty output, and the command's exit status is never checked.
    if(!pipe) return out;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)data.data(), (std::streamsize)data.size());
}

void write_file(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> result;
    for(auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Checked before the type tests, because is_regular_file follows the link and would record
        // link_to_a as a copy of a.txt.
        if(it->is_symlink()) continue;
        if(it->is_directory()) {
            result[rel] = "<dir>";
        } else if(it->is_regular_file()) {
            Bytes data = read_file(it->path());
            result[rel] = std::string(data.begin(), data.end());
        }
    }
    return result;
}

Bytes pseudo_random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    // Each byte takes two draws. About one byte in seven becomes one of 'a' to 'd'; the others
    // keep the low byte of a draw.
    for(auto& b : data) b = (uint8_t)(rng() % 7 ? rng() : 'a' + rng() % 4);
    return data;
}

void make_sample_tree(const fs::path& root) {
    fs::create_directories(root / "res" / "fonts");
    fs::create_directories(root / "res" / "empty_dir");
    write_file(root / "res" / "fonts" / "big.bin", pseudo_random(70000, 1));
    write_file(root / "res" / "a.txt", std::string("hello\n"));
    write_file(root / "res" / "empty.dat", Bytes());
    write_file(root / "res" / "exact.bin", pseudo_random(512, 2));
    std::string long_dir = "res/" + std::string(60, 'd') + "/" + std::string(50, 'e');
    // The path below root is 4+60+1+50+1+94 = 210 characters long.
    write_file(root / long_dir / (std::string(90, 'f') + ".txt"), pseudo_random(1000, 3));
    std::string very_long = "res/" + std::string(120, 'g') + "/" + std::string(150, 'h');
    // The path below root is 4+120+1+150+6 = 281 characters long.
    write_file(root / very_long / "x.bin", pseudo_random(10, 4));
    fs::create_symlink("a.txt", root / "res" / "link_to_a");
    // This must come after a.txt is written, since the hard link needs an existing target.
    fs::create_hard_link(root / "res" / "a.txt", root / "res" / "hard_a.txt");
}

} // namespace archive_test
