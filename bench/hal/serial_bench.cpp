// Throughput of the simulated serial link and of flash programming: host time per
// virtual second, which bounds how much faster than the device an update can run.
// A run counts only when the device ran to its end and did the work: every byte
// arrived unharmed at the peer, every page holds what was programmed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/board/board.h"
#include "models/board/board_flash.h"
#include "models/board/board_serial.h"
#include "models/board/board_settings.h"

namespace {

struct Job {
    void (*body)(void*);
    void* arg;
    uint64_t virtual_us = 0;
};

void firmware_main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    kivo_init();
    kivo_hal_init_early();
    KivoThread* thread = kivo_thread_alloc_ex(
        "Bench",
        16 * 1024,
        [](void* context) -> int32_t {
            auto* j = static_cast<Job*>(context);
            const uint64_t t0 = sim_kernel_now_us();
            j->body(j->arg);
            j->virtual_us = sim_kernel_now_us() - t0;
            sim_kernel_exit(0);
        },
        job);
    kivo_thread_start(thread);
    kivo_run();
}

struct JobResult {
    int status = -1; // the run's exit status: 0 when the body returned
    uint64_t virtual_us = 0;
};

// `check` looks at the board after the run, before it is powered off.
template <typename Check>
JobResult run_job(void (*body)(void*), void* arg, Check check, bool* checked) {
    board_settings_reset();
    board_settings().log_sink = nullptr;
    board_power_on();
    Job job{body, arg};
    JobResult result;
    result.status = sim_kernel_run(firmware_main, &job, nullptr);
    result.virtual_us = job.virtual_us;
    *checked = result.status == 0 && check();
    board_power_off();
    return result;
}

void BM_SerialLink921600(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    uint64_t virtual_us = 0;
    static uint64_t received, wrong;
    static size_t sent_total;
    for(auto _ : state) {
        bool valid = false;
        JobResult run = run_job(
            [](void* arg) {
                const size_t n = *static_cast<size_t*>(arg);
                received = 0;
                wrong = 0;
                sent_total = 0;
                BoardSerialPeer peer{};
                peer.on_byte = [](void*, uint8_t byte, bool garbled) {
                    received++;
                    if(garbled || byte != 0x5A) wrong++;
                };
                board_serial_attach(BoardSerialUsart2, &peer);
                board_serial_peer_set_baud(BoardSerialUsart2, 921600);
                KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
                kivo_hal_serial_init(&handle, 921600);
                std::vector<uint8_t> data(4096, 0x5A);
                for(size_t sent = 0; sent < n; sent += data.size())
                    sent_total += kivo_hal_serial_tx(&handle, data.data(), data.size(), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
                kivo_hal_serial_tx_wait_complete(&handle);
            },
            const_cast<size_t*>(&size),
            [&] { return sent_total == size && received == size && wrong == 0; },
            &valid);
        if(!valid || run.virtual_us == 0) {
            state.SkipWithError("the link did not carry every byte unharmed");
            break;
        }
        virtual_us = run.virtual_us;
    }
    state.counters["virtual_s"] = double(virtual_us) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_SerialLink921600)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_FlashProgram(benchmark::State& state) {
    const size_t pages = static_cast<size_t>(state.range(0));
    uint64_t virtual_us = 0;
    for(auto _ : state) {
        bool valid = false;
        JobResult run = run_job(
            [](void* arg) {
                const size_t n = *static_cast<size_t*>(arg);
                std::vector<uint8_t> page(8192, 0xA5);
                for(size_t i = 0; i < n; i++) kivo_hal_flash_program_page(static_cast<uint16_t>(i), page.data(), page.size());
            },
            const_cast<size_t*>(&pages),
            [&] {
                if(board_flash_pages_written() != pages) return false;
                const uint8_t* image = board_flash_image();
                for(size_t i = 0; i < pages * 8192; i++) {
                    if(image[i] != 0xA5) return false;
                }
                return true;
            },
            &valid);
        if(!valid || run.virtual_us == 0) {
            state.SkipWithError("the run did not program every page");
            break;
        }
        virtual_us = run.virtual_us;
    }
    state.counters["virtual_s"] = double(virtual_us) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pages) * 8192);
}
BENCHMARK(BM_FlashProgram)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
