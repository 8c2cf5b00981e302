#include "firmware_run.h"

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"

extern "C" int32_t storage_srv(void* context);

namespace test_support {

namespace {

// The run in progress (runs do not nest).
struct Run {
    const std::function<void()>* body;
    std::string* log;
    const FirmwareRunOptions* options;
    uint64_t* end_us;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    auto* run = static_cast<Run*>(context);
    (*run->body)();
    if(run->end_us) *run->end_us = sim_kernel_now_us();
    sim_kernel_exit(0);
}

void start_threads(Run* run) {
    KivoThread* storage = kivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    if(run->options->storage_appid) kivo_thread_set_appid(storage, run->options->storage_appid);
    kivo_thread_start(storage);

    KivoThread* body = kivo_thread_alloc_ex("Test", run->options->body_stack, body_thread, run);
    if(run->options->body_appid) kivo_thread_set_appid(body, run->options->body_appid);
    kivo_thread_start(body);
}

int32_t init_thread(void* context) {
    auto* run = static_cast<Run*>(context);
    if(run->options->hal_init) kivo_hal_init();
    if(run->options->log_port) kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 230400);
    start_threads(run);
    kivo_background(); // the reaper, as the "Init" thread does on the device
}

void firmware_main(void* arg) {
    auto* run = static_cast<Run*>(arg);
    kivo_init();
    if(run->options->device_boot) kivo_hal_init_early();
    if(run->options->log_level != KivoLogLevelDefault) kivo_log_set_level(run->options->log_level);
    kivo_log_add_handler(KivoLogHandler{capture_log, run->log});
    if(run->options->device_boot) {
        KivoThread* init = kivo_thread_alloc_ex("Init", 4096, init_thread, run);
        kivo_thread_set_priority(init, KivoThreadPriorityInit);
        kivo_thread_start(init);
    } else {
        start_threads(run);
    }
    kivo_run();
}

// A crash whose report never reached the capture: before the capture handler was
// added (in the core's start-up), or while another thread held the log, which keeps
// the report out of the handlers. The message is read as a debugger would read it
// from the halted device, so that a crashed run never looks like a silent one.
void note_lost_crash_report(std::string* log) {
    const char* message = kivo_crash_get_message();
    log->append("\r\n[CRASH] ");
    log->append(message ? message : "(no message)");
    log->append(" (the crash report did not reach the log)\r\n");
}

} // namespace

int run_firmware(
    const std::function<void()>& body,
    std::string* log,
    const FirmwareRunOptions& options,
    uint64_t* end_us) {
    Run run{&body, log, &options, end_us};
    int status = sim_kernel_run(firmware_main, &run, options.kernel);
    if(status == SIM_KERNEL_EXIT_CRASH && log->find("[CRASH]") == std::string::npos) note_lost_crash_report(log);
    return status;
}

void with_storage(const std::function<void(Storage*)>& body) {
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    body(storage);
    kivo_record_close(RECORD_STORAGE);
}

} // namespace test_support
