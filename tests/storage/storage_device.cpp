#include "storage_device.h"

#include "card/card.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "models/board/board.h"
#include "services/storage/storage_i.h"

namespace storage_test {

namespace {

struct RunContext {
    const std::function<void(Storage*)>* body;
    const char* appid;
    DeviceRun* result;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    auto* run = static_cast<RunContext*>(context);
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    (*run->body)(storage);
    kivo_record_close(RECORD_STORAGE);
    run->result->end_us = sim_kernel_now_us();
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    auto* run = static_cast<RunContext*>(arg);
    kivo_init();
    kivo_log_set_level(KivoLogLevelDebug);
    kivo_log_add_handler(KivoLogHandler{capture_log, &run->result->log});
    KivoThread* service = kivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    kivo_thread_set_appid(service, "storage");
    kivo_thread_start(service);
    KivoThread* body = kivo_thread_alloc_ex("Test", 32768, body_thread, run);
    kivo_thread_set_appid(body, run->appid);
    kivo_thread_start(body);
    kivo_run();
}

} // namespace

DeviceRun run_on_device(const TempCard& card, const std::function<void(Storage*)>& body, const char* appid) {
    (void)card; // configured by the TempCard constructor
    PendrixCardSettings settings = pendrix_card_settings();
    pendrix_card_configure(settings);
    DeviceRun result;
    RunContext context{&body, appid, &result};
    board_power_on();
    result.status = sim_kernel_run(firmware_main, &context, nullptr);
    board_power_off();
    return result;
}

bool log_has(const DeviceRun& run, const std::string& text) {
    return run.log.find(text) != std::string::npos;
}

} // namespace storage_test
