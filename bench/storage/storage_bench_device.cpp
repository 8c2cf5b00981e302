/*
 * storage_bench_on_device powers the board on, runs firmware_main under the simulated kernel, then
 * powers the board off. firmware_main starts an init thread, which brings up the hardware layer if
 * asked, starts the storage service and then a bench thread. The bench thread opens the storage
 * record, runs the body (the whole benchmark loop) and ends the run with status 0. Any other
 * status skips the benchmark.
 */
#include "storage_bench_device.h"

#include "kernel/sim_kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"

namespace {

struct DeviceBody {
    bool with_hal;
    std::function<void(Storage*)> body;
};

int32_t body_thread(void* context) {
    auto* run = static_cast<DeviceBody*>(context);
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    run->body(storage);
    // Exiting with 0 here is what storage_bench_on_device counts as a normal end of the run.
    sim_kernel_exit(0);
}

int32_t init_thread(void* context) {
    if(static_cast<DeviceBody*>(context)->with_hal) kivo_hal_init();
    KivoThread* service = kivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    kivo_thread_start(service);
    KivoThread* body = kivo_thread_alloc_ex("Bench", 32768, body_thread, context);
    kivo_thread_start(body);
    kivo_background();
}

void firmware_main(void* arg) {
    kivo_init();
    if(static_cast<DeviceBody*>(arg)->with_hal) kivo_hal_init_early();
    KivoThread* init = kivo_thread_alloc_ex("Init", 4096, init_thread, arg);
    kivo_thread_set_priority(init, KivoThreadPriorityInit);
    kivo_thread_start(init);
    kivo_run();
}

}  // namespace

void storage_bench_on_device(benchmark::State& state, bool with_hal, const std::function<void(Storage*)>& body) {
    // The threads reach `run` through their context pointer, so it must outlive sim_kernel_run,
    // which it does as a local of this call.
    DeviceBody run{with_hal, body};
    board_power_on();
    const int status = sim_kernel_run(firmware_main, &run, nullptr);
    board_power_off();
    if(status != 0) state.SkipWithError("the device run did not end normally");
}
