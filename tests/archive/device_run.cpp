#include "device_run.h"

#include "card/card.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "models/board/board.h"

extern "C" int32_t storage_srv(void* context);

namespace archive_test {

namespace {

struct RunContext {
    const std::function<void(Storage*)>* body;
    DeviceRun* result;
    KivoLogLevel level;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    auto* run = static_cast<RunContext*>(context);
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    (*run->body)(storage);
    kivo_record_close(RECORD_STORAGE);
    run->result->virtual_us = sim_kernel_now_us();
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    auto* run = static_cast<RunContext*>(arg);
    kivo_init();
    kivo_log_set_level(run->level);
    kivo_log_add_handler(KivoLogHandler{capture_log, &run->result->log});
    KivoThread* service = kivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    kivo_thread_start(service);
    KivoThread* body = kivo_thread_alloc_ex("Test", 32768, body_thread, run);
    kivo_thread_start(body);
    kivo_run();
}

} // namespace

DeviceRun device_run(const std::filesystem::path& card, const std::function<void(Storage*)>& body, KivoLogLevel level) {
    std::filesystem::create_directories(card / "ext");
    std::filesystem::create_directories(card / "bkp");
    PendrixCardSettings settings;
    settings.root = card.string();
    pendrix_card_configure(settings);
    DeviceRun result;
    RunContext context{&body, &result, level};
    board_power_on();
    result.status = sim_kernel_run(firmware_main, &context, nullptr);
    board_power_off();
    return result;
}

} // namespace archive_test
