// Device heap of the updater's own screens on the simulated device: the peak the
// graphics library's objects reach (px_mem_peak, above what the GUI holds before the
// screens exist) while each scene is built, fed with reports and shown with its
// spinners turning; the device heap the screens hold (sampled after each report) and
// the lowest free device heap of the run. Counters only; the time is not the point.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>

#include "../../tests/gui/updater_screens.h"
#include "anim_encode.h"
#include "kivo/core/memmgr.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"

namespace {

// A spinner file as the demonstration update carries: a dot going round a ring.
void write_spinner(const std::filesystem::path& card, const char* device_path, int size) {
    anim_tool::Animation anim;
    anim.width = size;
    anim.height = size;
    anim.fps = 12;
    for(int f = 0; f < 12; f++) {
        anim_tool::Frame frame;
        frame.rgb.assign(size_t(size * size * 3), 0);
        const double angle = f * M_PI / 6, c = (size - 1) / 2.0, r = size / 2.0 - 1.5;
        for(int y = 0; y < size; y++)
            for(int x = 0; x < size; x++) {
                const bool head = std::hypot(x - (c + r * std::cos(angle)), y - (c + r * std::sin(angle))) < 1.6;
                for(int k = 0; k < 3; k++) frame.rgb[size_t((y * size + x) * 3 + k)] = head ? 0xFF : 0;
            }
        anim.frames.push_back(frame);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if(!anim_tool::encode(anim, &bytes, &error)) return;
    const std::filesystem::path path = card / (device_path + 1);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

void BM_UpdaterScreensHeapPeak(benchmark::State& state) {
    TestDir dir;
    write_spinner(dir.path(), UPDATE_EXECUTOR_SPINNER_BACK, 16);
    write_spinner(dir.path(), UPDATE_EXECUTOR_SPINNER_FRONT, 8);
    size_t install = 0, success = 0, fail = 0, min_free = 0, total = 0, held = 0;
    for(auto _ : state) {
        gui_run(dir.path(), [&](Gui* gui) {
            gui_settle(50);
            const size_t free_before = memmgr_get_free_heap();
            // Device heap the screens hold (their modules, animation files and frame
            // buffers included), sampled after every report.
            auto sample = [&] {
                const size_t now = memmgr_get_free_heap();
                if(free_before > now && free_before - now > held) held = free_before - now;
            };
            auto start = [&] {
                gui_lock(gui);
                const size_t base = px_mem_used();
                px_mem_reset_peak();
                gui_unlock(gui);
                return base;
            };
            auto peak_since = [&](size_t base) {
                gui_lock(gui);
                const size_t peak = px_mem_peak() - base;
                gui_unlock(gui);
                return peak;
            };
            {
                const size_t base = start();
                Executor executor(gui);
                for(int p = 0; p <= 100; p += 5) {
                    executor.report("Writing flash", UpdateExecutorTaskStageFlashWrite, uint8_t(p));
                    gui_settle(20);
                    sample();
                }
                install = peak_since(base);
                executor.report("Restarting...", UpdateExecutorTaskStageCompleted, 100); // holds 1.5 s
                gui_settle(100);
                sample();
                success = peak_since(base);
            }
            {
                const size_t base = start();
                Executor executor(gui);
                executor.report("Flash write error", UpdateExecutorTaskStageError, 42);
                gui_settle(100);
                sample();
                fail = peak_since(base);
            }
            min_free = memmgr_get_minimum_free_heap();
            total = memmgr_get_total_heap();
        });
    }
    state.counters["install_library_peak_bytes"] = double(install);
    state.counters["install_success_library_peak_bytes"] = double(success);
    state.counters["fail_library_peak_bytes"] = double(fail);
    state.counters["screens_device_heap_bytes"] = double(held);
    state.counters["device_heap_min_free_bytes"] = double(min_free);
    state.counters["device_heap_total_bytes"] = double(total);
}

BENCHMARK(BM_UpdaterScreensHeapPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
