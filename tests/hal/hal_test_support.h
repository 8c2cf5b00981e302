#pragma once
// Runs hardware-layer scenarios on the simulated board in virtual time.
//
// hal_run() powers the board on from the current settings, boots a fresh simulated
// CPU the way the firmware's main does (core initialised, kivo_hal_init_early, an
// "Init" thread that turns into the thread reaper) and runs `body` in a thread "Test"
// at the default priority. The run ends when the body returns (status 0), on a
// restart, a crash (3) or a deadlock (4). Everything logged is captured.
#include <cstdint>
#include <functional>
#include <string>

#include "models/board/board_settings.h"

struct HalRunOptions {
    bool full_init = false; // also kivo_hal_init() before the body
    bool echo_stderr = false; // death tests match the crash report on standard error
    uint64_t run_limit_us = 120ull * 1000 * 1000;
};

struct HalRunResult {
    int status = -1;
    std::string log; // through the log handlers (crash reports included)
    std::string sink; // bytes that left USART6
    uint64_t end_us = 0; // virtual time when the body returned
};

HalRunResult hal_run(const std::function<void()>& body, const HalRunOptions& options = {});

// For death tests: runs and ends the process with the run's status.
[[noreturn]] void hal_run_and_exit(const std::function<void()>& body, const HalRunOptions& options = {});

// The board settings of a test: defaults, nothing persisted, log sink captured.
BoardSettings& hal_test_settings();

// Text captured from the log handlers so far in the current run.
const std::string& hal_run_log();
// Bytes that left USART6 so far in the current run.
const std::string& hal_run_sink();
