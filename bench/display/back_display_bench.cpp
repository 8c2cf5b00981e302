// Frames per host second from back_display_draw to the picture rebuilt by the panel
// model, the cost of the panel's refresh pulses while nothing changes (virtual time
// per host time), and the cost of one PNG picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/oled/ssd1320_model.h"
#include "panel/sim_panel.h"
#include "panel/sim_png.h"
#include "services/back_display/back_display.h"
#include "system/display_test/display_test.h"

namespace {

struct Job {
    uint32_t frames; // 0: only wait
    uint32_t idle_ms;
    uint64_t virtual_us = 0;
};

int32_t bench_thread(void* context) {
    auto* job = static_cast<Job*>(context);
    kivo_hal_init();
    KivoThread* srv = kivo_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    kivo_thread_start(srv);
    auto* back = static_cast<BackDisplaySrv*>(kivo_record_open(RECORD_BACK_DISPLAY));
    std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE);
    const uint64_t t0 = sim_kernel_now_us();
    for(uint32_t n = 0; n < job->frames; n++) {
        display_test_back_pattern(frame.data(), n);
        back_display_draw(back, frame.data());
        kivo_delay_ms(16); // the GUI's pace: one frame a refresh
    }
    if(job->idle_ms) kivo_delay_ms(job->idle_ms);
    job->virtual_us = sim_kernel_now_us() - t0;
    sim_kernel_exit(0);
}

void firmware_main(void* arg) {
    kivo_init();
    kivo_hal_init_early();
    KivoThread* thread = kivo_thread_alloc_ex("Bench", 16 * 1024, bench_thread, arg);
    kivo_thread_start(thread);
    kivo_run();
}

// One run; returns the frames the panel showed. Every run takes its firmware's memory
// from the one device heap of the process for good, so a benchmark makes few runs.
uint64_t run_job(Job& job, uint64_t* refreshes = nullptr) {
    board_settings_reset();
    board_settings().log_sink = nullptr;
    board_power_on();
    sim_panel_reset();
    pendrix::oled::Ssd1320Model model;
    model.attach();
    job.virtual_us = 0;
    const int status = sim_kernel_run(firmware_main, &job, nullptr);
    if(status != 0) {
        std::fprintf(stderr, "the run ended with status %d\n", status);
        std::abort();
    }
    uint64_t frames = model.panel().frames;
    if(refreshes) *refreshes += model.refreshes();
    model.detach();
    board_power_off();
    return frames;
}

// Host processor time of the whole process (every thread), seconds.
double process_cpu_s() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

void BM_BackDisplayFrames(benchmark::State& state) {
    Job job{uint32_t(state.range(0)), 0};
    uint64_t frames = 0, virtual_us = 0;
    const double cpu0 = process_cpu_s();
    for(auto _ : state) {
        frames += run_job(job);
        virtual_us += job.virtual_us;
    }
    // The machine may be shared: processor time is the steadier measure.
    const double cpu = process_cpu_s() - cpu0;
    state.counters["frames_per_cpu_s"] = double(frames) / cpu;
    state.counters["virtual_s_per_cpu_s"] = double(virtual_us) / 1e6 / cpu;
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["virtual_s_per_s"] = benchmark::Counter(double(virtual_us) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackDisplayFrames)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BackDisplayIdleRefresh(benchmark::State& state) {
    Job job{0, uint32_t(state.range(0))};
    uint64_t virtual_us = 0, refreshes = 0;
    for(auto _ : state) {
        run_job(job, &refreshes);
        virtual_us += job.virtual_us;
    }
    state.counters["virtual_s_per_s"] = benchmark::Counter(double(virtual_us) / 1e6, benchmark::Counter::kIsRate);
    state.counters["refreshes_per_s"] = benchmark::Counter(double(refreshes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackDisplayIdleRefresh)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PanelPng(benchmark::State& state) {
    const unsigned width = unsigned(state.range(0)), height = unsigned(state.range(1));
    std::vector<uint32_t> pixels(size_t(width) * height);
    for(size_t i = 0; i < pixels.size(); i++) pixels[i] = uint32_t(i * 2654435761u) & 0xF0F0F0;
    const std::string path = (std::filesystem::temp_directory_path() / "pendrix-bench-panel.png").string();
    std::string error;
    for(auto _ : state) {
        SimImage image = sim_png_magnify(width, height, pixels, sim_png_scale_for(width));
        benchmark::DoNotOptimize(sim_png_write(path, image, error));
    }
    std::filesystem::remove(path);
    state.counters["pictures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PanelPng)->Args({160, 80})->Args({72, 16})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
