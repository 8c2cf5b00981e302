/*
 * Boots the simulated firmware on the board model for each test run and collects everything it
 * prints. hal_run powers the board on, points the board's serial sink at the result, and hands
 * firmware_main to sim_kernel_run. firmware_main brings up the core, registers a log handler,
 * starts an "Init" thread running kivo_background and a "Test" thread running the body, then
 * enters kivo_run. The Test thread records the virtual end time and ends the whole run with status
 * 0. The file-scope pointers and echo flag are set only while hal_run is running, so hal_run_log
 * and hal_run_sink can read the current run's text from inside a body.
 */
#include "hal_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"

namespace {

// Lives on hal_run's stack; its pointers stay valid because sim_kernel_run returns before hal_run
// does.
struct RunContext {
    const std::function<void()>* body;
    HalRunOptions options;
    HalRunResult* result;
};

std::string* current_log = nullptr;
std::string* current_sink = nullptr;
bool echo = false;

// `context` is the HalRunResult::log string given when the handler was registered in
// firmware_main.
void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    if(echo) {
        std::fwrite(data, 1, size, stderr);
        std::fflush(stderr);
    }
}

int32_t init_thread(void*) {
    kivo_background();
    return 0;
}

int32_t test_thread(void* context) {
    auto* run = static_cast<RunContext*>(context);
    if(run->options.full_init) kivo_hal_init();
    (*run->body)();
    // Taken before sim_kernel_exit, so end_us is the virtual time at which the body returned.
    run->result->end_us = sim_kernel_now_us();
    // Ends the simulated CPU from inside the Test thread; this is why a body that returns gives
    // status 0.
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    auto* run = static_cast<RunContext*>(arg);
    kivo_init();
    // Registered right after kivo_init, before the HAL's early init, so output from every later
    // step lands in the result.
    kivo_log_add_handler(KivoLogHandler{capture_log, &run->result->log});
    kivo_hal_init_early();
    KivoThread* init = kivo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    kivo_thread_set_priority(init, KivoThreadPriorityInit);
    kivo_thread_start(init);
    // 32 KiB of stack for test bodies; the Init thread gets 4096 bytes.
    KivoThread* test = kivo_thread_alloc_ex("Test", 32 * 1024, test_thread, run);
    kivo_thread_start(test);
    kivo_run();
}

} // namespace

BoardSettings& hal_test_settings() {
    return board_settings();
}

HalRunResult hal_run(const std::function<void()>& body, const HalRunOptions& options) {
    HalRunResult result;
    RunContext context{&body, options, &result};
    current_log = &result.log;
    current_sink = &result.sink;
    echo = options.echo_stderr;
    // Captures `result` by reference, so it is cleared again before hal_run returns its copy of
    // the result.
    board_settings().log_sink = [&result](const uint8_t* data, size_t size) {
        result.sink.append(reinterpret_cast<const char*>(data), size);
        if(echo) {
            std::fwrite(data, 1, size, stderr);
            std::fflush(stderr);
        }
    };
    board_power_on();
    SimKernelConfig config{};
    config.run_limit_us = options.run_limit_us;
    result.status = sim_kernel_run(firmware_main, &context, &config);
    // The run limit takes the power away at its instant.
    if(result.status == SIM_KERNEL_EXIT_RUN_LIMIT) {
        board_power_cut();
    } else {
        board_power_off();
    }
    // Drops the lambda that points into this call's `result`, and the globals below stop
    // hal_run_log and hal_run_sink from reading it later.
    board_settings().log_sink = nullptr;
    current_log = nullptr;
    current_sink = nullptr;
    return result;
}

// Echo is forced on so a death test can match the crash report on standard error; the process
// exits with the run's status.
void hal_run_and_exit(const std::function<void()>& body, const HalRunOptions& options) {
    HalRunOptions echoing = options;
    echoing.echo_stderr = true;
    const HalRunResult result = hal_run(body, echoing);
    std::exit(result.status);
}

// Outside a run this returns an empty string instead of dereferencing a null pointer.
const std::string& hal_run_log() {
    static const std::string empty;
    return current_log ? *current_log : empty;
}

const std::string& hal_run_sink() {
    static const std::string empty;
    return current_sink ? *current_sink : empty;
}
