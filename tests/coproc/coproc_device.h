#pragma once
// Runs the co-processor client on the simulated device: a fresh simulated CPU with
// the hardware layer (serial control, log on USART6 at 230400 baud as on the
// device), the storage service over a card in a temporary directory, the
// co-processor model on USART2 and its reset lines, and the test's body in a
// firmware thread "Test". Virtual time only; the log is captured.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/coproc/coproc_model.h"

namespace coproc_test {

using Bytes = std::vector<uint8_t>;

struct Report {
    std::string status;
    int stage;
    int percent;
};

class CoprocDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `body` in the firmware thread "Test"; returns the run's exit status (0
    // when the body returned).
    int run(const std::function<void()>& body);

    // Runs the whole update worker with the package given (only co-processor groups);
    // collects every progress report. Returns the worker's success.
    bool run_update(bool radio, bool firmware);

    void put(const std::string& card_path, const Bytes& data);
    void put(const std::string& card_path, const std::string& text);
    Bytes state_file(const std::string& relative) const;
    bool log_has(const std::string& text) const { return log.find(text) != std::string::npos; }
    size_t log_count(const std::string& text) const;
    // Virtual time (ms) of the first log line holding `text` at or after `from`, -1 if none.
    long log_time_ms(const std::string& text, size_t from = 0) const;

    std::filesystem::path root;
    pendrix::coproc::CoprocConfig model_config; // state_dir: <root>/state
    std::unique_ptr<pendrix::coproc::CoprocModel> model; // the last run's model
    bool attach_model = true;
    bool log_port = true; // the log goes out on USART6 (paced by the link) as on the device
    bool realtime = false; // the clock follows the host's (for outside processes)
    // Called after the board is powered on, before the run (to attach other peers).
    std::function<void()> before_run;
    std::string log;
    std::vector<Report> reports;
    uint64_t end_us = 0; // virtual time when the body returned
};

Bytes random_bytes(size_t size, uint32_t seed);
Bytes read_host_file(const std::filesystem::path& path);

constexpr const char* radio_path = "/ext/update/pkg/radio.rps";
constexpr const char* firmware_path = "/ext/update/pkg/m4.rps";

} // namespace coproc_test
