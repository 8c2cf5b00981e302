#include "device_fixture.h"

#include "card/card.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "models/board/board.h"

extern "C" int32_t storage_srv(void* context);

namespace fs = std::filesystem;

namespace archive_test {

namespace {

struct RunContext {
    const std::function<void(Storage*)>* body;
    std::string* log;
    uint64_t end_us;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    auto* run = static_cast<RunContext*>(context);
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    (*run->body)(storage);
    kivo_record_close(RECORD_STORAGE);
    run->end_us = sim_kernel_now_us();
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    auto* run = static_cast<RunContext*>(arg);
    kivo_init();
    kivo_log_set_level(KivoLogLevelDebug);
    kivo_log_add_handler(KivoLogHandler{capture_log, run->log});
    KivoThread* service = kivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    kivo_thread_start(service);
    KivoThread* body = kivo_thread_alloc_ex("Test", 32768, body_thread, run);
    kivo_thread_start(body);
    kivo_run();
}

} // namespace

void DeviceTest::SetUp() {
    card = dir.path() / "card";
    fs::create_directories(card / "ext");
    fs::create_directories(card / "bkp");
}

int DeviceTest::run(const std::function<void(Storage*)>& body) {
    PendrixCardSettings settings;
    settings.root = card.string();
    pendrix_card_configure(settings);
    log.clear();
    RunContext context{&body, &log, 0};
    board_power_on();
    int status = sim_kernel_run(firmware_main, &context, nullptr);
    board_power_off();
    virtual_us = context.end_us;
    return status;
}

fs::path DeviceTest::host(const std::string& card_path) const {
    return card / card_path.substr(1);
}

size_t DeviceTest::log_count(const std::string& text) const {
    size_t count = 0;
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
    return count;
}

} // namespace archive_test
