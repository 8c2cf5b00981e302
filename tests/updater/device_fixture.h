#pragma once
// Runs firmware code on the simulated device in tests: a fresh simulated CPU with the
// reaper, the storage service over a card in a temporary directory, and the test's
// body in a firmware thread. Virtual time only; the log is captured.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater_test {

using Bytes = std::vector<uint8_t>;

class DeviceTest : public ::testing::Test {
protected:
    // Exit status of a run that ended in a device restart.
    static constexpr int restart_status = 77;
    // Exit status of a run whose body returned.
    static constexpr int body_done_status = 0;

    void SetUp() override;
    void TearDown() override;

    // Runs `body` in a firmware thread "Test" (priority normal) once the storage service
    // is up; returns the run's exit status.
    int run(const std::function<void()>& body);

    // Host access to the card, by storage path ("/ext/...").
    std::filesystem::path host_path(const std::string& card_path) const;
    void put(const std::string& card_path, const Bytes& data);
    void put(const std::string& card_path, const std::string& text);
    bool has(const std::string& card_path) const;
    std::string get(const std::string& card_path) const;

    bool log_has(const std::string& text) const { return log.find(text) != std::string::npos; }

    std::filesystem::path root; // temporary directory of the test
    std::string log; // every log line of the last run
    bool restarted = false;
};

// For death tests outside a run: the crash report goes to the log handlers, so show
// them on standard error.
void crash_report_to_stderr();

// Runs a shell command; its standard output and error go to `output`.
int run_command(const std::string& command, std::string* output = nullptr);

Bytes read_host_file(const std::filesystem::path& path);
void write_host_file(const std::filesystem::path& path, const Bytes& data);
Bytes random_bytes(size_t size, uint32_t seed);
uint32_t crc32_of(const Bytes& data);

struct DfuElementSpec {
    uint32_t address;
    Bytes data;
    uint8_t target = 0; // alternate setting: elements of another setting form another target
};

// A DfuSe file made by Debian's dfu-util tools: dfuse-pack, then dfu-suffix with the
// identifiers given (the updater expects 0x0483, 0xDF11, 0xFFFF).
Bytes make_dfu_with_dfu_util(
    const std::filesystem::path& work_dir,
    const std::vector<DfuElementSpec>& elements,
    uint16_t vendor = 0x0483,
    uint16_t product = 0xDF11,
    uint16_t device = 0xFFFF);

// The same through the project's own writer (for files the tools will not make).
Bytes make_dfu(const std::vector<DfuElementSpec>& elements, uint16_t vendor = 0x0483);

// Recomputes the suffix CRC after a deliberate change.
void fix_dfu_crc(Bytes& file);

} // namespace updater_test
