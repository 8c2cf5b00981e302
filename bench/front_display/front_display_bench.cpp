// Host cost of front display frames: encoding, the OCTOSPI upload in step with the
// scan and the LED matrix model's decoding, as frames per host second (and the
// virtual time they stand for).
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "kivo_hal/kivo_hal_display.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/led_matrix/led_matrix.h"
#include "services/front_display/front_display_driver.h"
#include "services/front_display/front_display_scan.h"

namespace {

struct Job {
    int frames = 0;
    uint64_t virtual_us = 0;
    uint64_t shown = 0;
};

volatile int uploads_done;

void upload_done(void*) {
    uploads_done = uploads_done + 1;
}

// The display brought up as the service does, then `frames` frames sent one after
// another as fast as the uploads allow (each waits for the previous one).
int32_t bench_thread(void* context) {
    auto* job = static_cast<Job*>(context);
    led_matrix_attach();
    kivo_hal_display_power_pin_init();
    kivo_hal_display_power_enable();
    kivo_delay_ms(50);
    front_display_scan_init();
    front_display_driver_init(100);
    uploads_done = 0;
    front_display_driver_set_update_callback(upload_done, nullptr);
    front_display_scan_start();
    front_display_driver_start();
    kivo_delay_ms(5);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    const uint64_t t0 = sim_kernel_now_us();
    for(int n = 0; n < job->frames; n++) {
        for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 3 + n);
        const int before = uploads_done;
        front_display_driver_send_frame(frame.data());
        while(uploads_done == before) kivo_delay_us(100);
    }
    job->virtual_us = sim_kernel_now_us() - t0;
    job->shown = led_matrix_frames();
    led_matrix_detach();
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    kivo_init();
    kivo_hal_init_early();
    KivoThread* thread = kivo_thread_alloc_ex("Bench", 16 * 1024, bench_thread, arg);
    kivo_thread_start(thread);
    kivo_run();
}

void BM_FrontDisplayFrames(benchmark::State& state) {
    Job job;
    job.frames = static_cast<int>(state.range(0));
    for(auto _ : state) {
        board_settings_reset();
        board_settings().log_sink = nullptr;
        board_power_on();
        sim_kernel_run(firmware_main, &job, nullptr);
        board_power_off();
    }
    state.counters["frames_per_host_s"] =
        benchmark::Counter(double(job.frames) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["virtual_ms"] = double(job.virtual_us) / 1e3;
    state.counters["shown"] = double(job.shown);
}
BENCHMARK(BM_FrontDisplayFrames)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encoding alone (table look-ups into the 13,824-byte buffer).
void BM_FrontDisplayEncode(benchmark::State& state) {
    std::vector<uint16_t> index(FRONT_DISPLAY_PIXELS);
    std::vector<uint16_t> gamma(256);
    front_display_index_lut_generate(index.data());
    front_display_gamma_lut_generate(gamma.data(), FRONT_DISPLAY_GAMMA, 100);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(LED_DRIVER_FRAME_BYTES);
    for(auto _ : state) {
        led_driver_encode_buffer(out.data(), frame.data(), index.data(), gamma.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_host_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontDisplayEncode);

} // namespace
BENCHMARK_MAIN();
