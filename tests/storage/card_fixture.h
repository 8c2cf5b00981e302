/*
 * Gives each test a fresh card inside a new temporary host directory. The constructor creates the
 * directory with mkdtemp, points the card root at its "card" subfolder and configures the card
 * with those settings, and the destructor deletes the whole tree. The path helpers only join
 * strings onto the root or base and never touch the disk.
 */
#pragma once
// A fresh card in a temporary host directory, for tests of the back-end and the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "card/card.h"

class TempCard {
public:
    // The root the caller set in settings is always replaced by the temporary path.
    explicit TempCard(PendrixCardSettings settings = {}) {
        char pattern[] = "/tmp/pendrix-card-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        // If mkdtemp fails, the test is marked failed, but a fixed fallback path is still used so
        // that construction completes.
        base_ = made ? made : "/tmp/pendrix-card-fallback";
        settings.root = base_ + "/card";
        settings_ = settings;
        pendrix_card_configure(settings);
    }
    ~TempCard() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(base_, ignored);
    }
    // Copies are deleted because two objects would remove the same directory.
    TempCard(const TempCard&) = delete;
    TempCard& operator=(const TempCard&) = delete;

    // Host paths of the card and of a directory beside it (outside the card).
    std::string root() const { return settings_.root; }
    // With no argument the path ends in a slash, for example root + "/ext/".
    std::string ext(const std::string& relative = "") const { return settings_.root + "/ext/" + relative; }
    std::string bkp(const std::string& relative = "") const { return settings_.root + "/bkp/" + relative; }
    std::string outside(const std::string& relative = "") const { return base_ + "/outside/" + relative; }

    static void write_host_file(const std::string& path, const std::string& content) {
        // Parents are created first, so nested names such as "dir/held.bin" can be written.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read_host_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string base_;
    PendrixCardSettings settings_;
};
