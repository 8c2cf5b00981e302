// Host cost of frames through the front display service: front_display_draw from a
// GUI-like thread, the service's message handling, encoding, the upload in step with
// the scan and the LED matrix model, with the power service beside it. Frames per
// host second at the GUI's rate (one every 16 ms of virtual time), and the virtual
// time a host second covers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/charger/battery_model.h"
#include "models/charger/charger_model.h"
#include "models/led_matrix/led_matrix.h"
#include "services/front_display/front_display.h"

extern "C" int32_t power_srv_app(void* context);

namespace {

struct Job {
    int frames = 0;
    uint64_t virtual_us = 0;
    uint64_t shown = 0;
};

int32_t gui_thread(void* context) {
    auto* job = static_cast<Job*>(context);
    auto* front = static_cast<FrontDisplaySrv*>(kivo_record_open(RECORD_FRONT_DISPLAY));
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    const uint64_t t0 = sim_kernel_now_us();
    const uint64_t shown0 = led_matrix_frames();
    for(int n = 0; n < job->frames; n++) {
        for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 3 + n);
        front_display_draw(front, frame.data());
        kivo_delay_ms(16);
    }
    job->virtual_us = sim_kernel_now_us() - t0;
    job->shown = led_matrix_frames() - shown0;
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    kivo_init();
    kivo_hal_init_early();
    KivoThread* power = kivo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
    kivo_thread_start(power);
    KivoThread* front = kivo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    kivo_thread_start(front);
    KivoThread* gui = kivo_thread_alloc_ex("Gui", 8192, gui_thread, arg);
    kivo_thread_start(gui);
    kivo_run();
}

void BM_FrontDisplayServiceFrames(benchmark::State& state) {
    Job job;
    job.frames = static_cast<int>(state.range(0));
    double wall_s = 0;
    for(auto _ : state) {
        board_settings_reset();
        board_settings().log_sink = nullptr;
        board_power_on();
        pendrix::power::BatteryModel battery;
        pendrix::power::ChargerModel charger(battery);
        charger.attach();
        led_matrix_attach();
        const auto start = std::chrono::steady_clock::now();
        sim_kernel_run(firmware_main, &job, nullptr);
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        led_matrix_detach();
        charger.detach();
        board_power_off();
    }
    state.counters["frames_per_host_s"] = double(job.frames) * double(state.iterations()) / wall_s;
    state.counters["virtual_per_host"] = double(job.virtual_us) / 1e6 * double(state.iterations()) / wall_s;
    state.counters["shown"] = double(job.shown);
}
BENCHMARK(BM_FrontDisplayServiceFrames)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
