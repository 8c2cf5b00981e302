#pragma once
// Runs a test scenario as firmware: a fresh simulated CPU, the core initialised,
// the reaper in "Init" (priority 4) and the scenario body in the thread "Test"
// (priority 16). The run ends when the body returns (status 0), on a crash (3) or
// on a deadlock (4). Log output and crash reports are collected in scenario_log()
// and echoed to standard error (death tests match against it).
#include "kivo/kivo.h"
#include "kivo/rtos/rtos.h"
#include "sim/kernel/sim_kernel.h"

#include <functional>
#include <string>
#include <vector>

int run_scenario(std::function<void()> body, const SimKernelConfig* config = nullptr);
const std::string& scenario_log();

// Events with the tick they happened at ("name@tick").
void mark(const std::string& what);
const std::vector<std::string>& marks();
std::string marks_text();

// Runs `fn` in interrupt context at virtual time now + delay_us.
void at_interrupt(uint64_t delay_us, std::function<void()> fn);

// A firmware thread running `fn`, started at once.
KivoThread* spawn(const char* name, KivoThreadPriority priority, std::function<void()> fn);
