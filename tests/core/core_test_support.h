#pragma once
// Runs firmware scenarios for the core's tests.
//
// core_run() boots a fresh simulated CPU the way the firmware's main does (kivo_init,
// an "Init" thread at priority 4 that becomes the thread reaper) and runs `body` in a
// KivoThread "Test" at the default priority. Everything logged, crash reports
// included, is captured. The run ends when the body returns (status 0), on a crash
// (status 3) or on a deadlock (status 4).
#include <cstdint>
#include <functional>
#include <string>

struct CoreRunResult {
    int status = -1;
    std::string log;
};

struct CoreRunOptions {
    // Stack of the "Test" thread.
    uint32_t stack_size = 16 * 1024;
    // Run limit in virtual microseconds (0: none).
    uint64_t run_limit_us = 600ull * 1000 * 1000;
};

CoreRunResult core_run(const std::function<void()>& body, const CoreRunOptions& options = {});

// Text logged so far in the current run (for checks inside a body).
const std::string& core_run_log();
// Clears the text captured so far.
void core_run_log_clear();

// Outside a run: makes the logger exist and send everything to standard error, so that
// death tests can match the crash report.
void core_log_to_stderr();
