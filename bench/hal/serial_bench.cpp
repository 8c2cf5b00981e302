// Throughput of the simulated serial link with its peer and of flash programming:
// host time per virtual second, which bounds how much faster than the device an
// update can run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "card/card.h"
#include "firmware_run.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/coproc/coproc_model.h"
#include "system/updater/sl_updater/sl_updater.h"

namespace {

// A body to run on a device thread, its argument, and the virtual time the body took.
struct Job {
    void (*body)(void*);
    void* arg;
    uint64_t virtual_us = 0;
};

// Entry point for sim_kernel_run: initialises the system and the HAL, then starts one 16 KiB
// thread that runs the job and ends the simulated run with sim_kernel_exit(0).
void firmware_main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    kivo_init();
    kivo_hal_init_early();
    KivoThread* thread = kivo_thread_alloc_ex(
        "Bench",
        16 * 1024,
        [](void* context) -> int32_t {
            auto* j = static_cast<Job*>(context);
            // Measured on the simulated clock, so virtual_us is device time, not host time.
            const uint64_t t0 = sim_kernel_now_us();
            j->body(j->arg);
            j->virtual_us = sim_kernel_now_us() - t0;
            sim_kernel_exit(0);
        },
        job);
    kivo_thread_start(thread);
    kivo_run();
}

// Powers the board up with default settings and no log sink, runs the job until it exits, powers
// the board off, and returns the job's virtual microseconds.
uint64_t run_job(void (*body)(void*), void* arg) {
    board_settings_reset();
    board_settings().log_sink = nullptr;
    board_power_on();
    Job job{body, arg};
    sim_kernel_run(firmware_main, &job, nullptr);
    board_power_off();
    return job.virtual_us;
}

// The firmware's boot-loader client sends an image with Kermit over USART2 at
// 921600 baud to the co-processor model's boot loader, which installs it: the link
// with the peer and the protocol it carries (menus, rate change, packets and their
// acknowledgements). Each run must install the image.
void BM_KermitToBootLoader(benchmark::State& state) {
    namespace fs = std::filesystem;
    // Image size in bytes: 256 KiB or 1 MiB, as registered below.
    const size_t size = static_cast<size_t>(state.range(0));
    // The directory name includes the process id, so concurrent bench processes each get their own
    // directory.
    const fs::path root = fs::temp_directory_path() / ("serial_bench_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "card" / "ext" / "update");
    fs::create_directories(root / "card" / "bkp");
    fs::create_directories(root / "state");
    std::vector<uint8_t> image(size);
    // The fixed seed gives the same image bytes every run; the model's stored copy is compared
    // with them at the end.
    std::mt19937 rng(7);
    for(auto& b : image) b = static_cast<uint8_t>(rng());
    {
        // The image goes to the card path the updater is given inside the firmware lambda.
        std::ofstream out(root / "card" / "ext" / "update" / "radio.rps", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    uint64_t virtual_us = 0;
    // The firmware lambda captures nothing, so it can reach this variable and `installed` only
    // because both are static.
    static uint64_t switches;
    for(auto _ : state) {
        board_settings_reset();
        // A sink that drops every byte, unlike run_job, which sets none.
        board_settings().log_sink = [](const uint8_t*, size_t) {};
        board_power_on();
        PendrixCardSettings card;
        card.root = (root / "card").string();
        pendrix_card_configure(card);
        pendrix::coproc::CoprocConfig config;
        config.state_dir = (root / "state").string();
        pendrix::coproc::CoprocModel model(config);
        model.attach();
        static bool installed;
        installed = false;
        std::string log;
        test_support::FirmwareRunOptions options;
        options.hal_init = true;
        const int status = test_support::run_firmware(
            [] {
                SlUpdater* updater = sl_updater_alloc();
                sl_updater_set_progress_callback(updater, [](SlUpdaterProgressPhase, uint8_t, void*) {}, nullptr);
                installed = sl_updater_run(updater, "/ext/update/radio.rps", true, 30, 0);
                sl_updater_free(updater);
                switches = sim_kernel_switch_count();
            },
            &log, options, &virtual_us);
        model.detach();
        board_power_off();
        // A run fails unless the firmware exited with 0, the updater reported success, the model
        // counted exactly one successful install, and it received exactly `size` bytes.
        if(status != 0 || !installed || model.installs_succeeded() != 1 || model.transfer_bytes() != size) {
            state.SkipWithError("the boot loader did not install the image");
            break;
        }
    }
    // The image the model kept in its state directory after the last run must match the image
    // sent, byte for byte.
    std::ifstream in(root / "state" / "coproc" / "nwp_slot0.rps", std::ios::binary);
    const std::vector<uint8_t> kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if(kept != image) state.SkipWithError("the installed image differs from the one sent");
    fs::remove_all(root);
    // virtual_us holds the last run's value only.
    state.counters["virtual_s"] = double(virtual_us) / 1e6;
    state.counters["task_switches"] = double(switches);
    // For example, three iterations of 1 MiB count as 3 MiB processed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
// The device runs on host threads: wall time is the measure.
BENCHMARK(BM_KermitToBootLoader)->Arg(256 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Programs `pages` consecutive 8192-byte pages filled with 0xA5, starting at page 0; each page
// number is cast to uint16_t.
void BM_FlashProgram(benchmark::State& state) {
    const size_t pages = static_cast<size_t>(state.range(0));
    uint64_t virtual_us = 0;
    for(auto _ : state) {
        virtual_us = run_job(
            [](void* arg) {
                const size_t n = *static_cast<size_t*>(arg);
                std::vector<uint8_t> page(8192, 0xA5);
                for(size_t i = 0; i < n; i++) kivo_hal_flash_program_page(static_cast<uint16_t>(i), page.data(), page.size());
            },
            const_cast<size_t*>(&pages));
    }
    state.counters["virtual_s"] = double(virtual_us) / 1e6;
    // 128 pages of 8192 bytes make 1 MiB per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pages) * 8192);
}
BENCHMARK(BM_FlashProgram)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
