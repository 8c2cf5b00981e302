/*
 * Boots the simulated kernel around one test body. core_run parks its CoreRun in current_run and
 * starts core_main, which brings up the kernel, hooks log capture and starts the Init thread. Init
 * then starts the Test thread, whose body's return ends the simulation. Logged text and deadlock
 * reports both collect in the same CoreRun.
 */
#include "core_test_support.h"

#include <cstdio>

#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"

namespace {

struct CoreRun {
    std::function<void()> body;
    CoreRunOptions options;
    std::string log;
};

// Points at core_run's local CoreRun only while sim_kernel_run is running, so core_run_log and
// core_run_log_clear work only from inside a body.
CoreRun* current_run;

void capture_handler(const uint8_t* data, size_t size, void* context) {
    auto* run = static_cast<CoreRun*>(context);
    run->log.append(reinterpret_cast<const char*>(data), size);
}

void stderr_handler(const uint8_t* data, size_t size, void*) {
    std::fwrite(data, 1, size, stderr);
    std::fflush(stderr);
}

int32_t test_body(void* context) {
    auto* run = static_cast<CoreRun*>(context);
    run->body();
    // Ending the simulation here gives the run status 0 as soon as the body returns.
    sim_kernel_exit(0);
}

int32_t init_body(void* context) {
    auto* run = static_cast<CoreRun*>(context);
    KivoThread* thread = kivo_thread_alloc_ex("Test", run->options.stack_size, test_body, run);
    kivo_thread_start(thread);
    kivo_background();
}

void core_main(void* arg) {
    auto* run = static_cast<CoreRun*>(arg);
    kivo_init();
    kivo_log_add_handler(KivoLogHandler{capture_handler, run});
    KivoThread* init = kivo_thread_alloc_ex("Init", 4096, init_body, run);
    kivo_thread_set_priority(init, KivoThreadPriorityInit);
    kivo_thread_start(init);
    kivo_run();
    // kivo_run is not expected to return; if it does, the run ends as a crash.
    kivo_crash("Kernel is Dead");
}

} // namespace

CoreRunResult core_run(const std::function<void()>& body, const CoreRunOptions& options) {
    CoreRun run{body, options, {}};
    current_run = &run;
    SimKernelConfig config{};
    config.run_limit_us = options.run_limit_us;
    // Keep the deadlock report in the captured text.
    config.report_writer = [](const char* text, void* context) {
        static_cast<CoreRun*>(context)->log.append(text);
    };
    config.report_context = &run;
    CoreRunResult result;
    result.status = sim_kernel_run(core_main, &run, &config);
    result.log = run.log;
    current_run = nullptr;
    return result;
}

const std::string& core_run_log() {
    return current_run->log;
}

void core_run_log_clear() {
    current_run->log.clear();
}

void core_log_to_stderr() {
    kivo_log_init();
    kivo_log_add_handler(KivoLogHandler{stderr_handler, nullptr});
}
