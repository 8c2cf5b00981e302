#pragma once
// Runs firmware code on the simulated device: a fresh simulated CPU with the storage
// service over a card in a temporary directory, and the test's body in a firmware
// thread. Virtual time only; the log is captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "services/storage/storage.h"
#include "tar_fixture.h"

namespace archive_test {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs `body` in a firmware thread once the storage service is up; returns the
    // run's exit status (0 when the body returned).
    int run(const std::function<void(Storage*)>& body);

    // Host directory of a card path ("/ext/a" -> <card>/ext/a).
    std::filesystem::path host(const std::string& card_path) const;

    bool log_has(const std::string& text) const { return log.find(text) != std::string::npos; }
    size_t log_count(const std::string& text) const;
    // Card capacity for the runs (0: the default 8 GiB); 256 MiB of it is the backup
    // partition.
    uint64_t card_size = 0;
    // Virtual time of the last run in microseconds.
    uint64_t virtual_us = 0;

    TempDir dir;
    std::filesystem::path card;
    std::string log;
};

} // namespace archive_test
