// Host cost of the simulated CPU: one task switch (a coroutine stack switch), and a
// message-queue round trip between two threads. Each benchmark iteration is one run
// of a simulated device that performs `n` operations and checks that it did; the
// counters report host time per operation.
#include "kivo/kivo.h"
#include "kivo/rtos/rtos.h"
#include "sim/kernel/sim_kernel.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

int64_t g_n;
StaticTask_t g_tcb[2];
StackType_t g_stack[2][256];
uint64_t g_switches; // switches the run made, taken before it ends

// Two tasks of equal priority that yield to each other: every yield is one switch.
void ping_pong_main(void*) {
    for(int i = 0; i < 2; i++) {
        xTaskCreateStatic(
            [](void*) {
                for(int64_t k = 0; k < g_n; k++) taskYIELD();
                g_switches = sim_kernel_switch_count();
                sim_kernel_exit(0);
            },
            i ? "B" : "A",
            256,
            nullptr,
            16,
            g_stack[i],
            &g_tcb[i]);
    }
    vTaskStartScheduler();
}

void BM_TaskHandOver(benchmark::State& state) {
    g_n = state.range(0);
    uint64_t switches = 0;
    for(auto _ : state) {
        g_switches = 0;
        if(sim_kernel_run(ping_pong_main, nullptr, nullptr) != 0 || g_switches < 2 * uint64_t(g_n) - 1) {
            state.SkipWithError("the tasks did not take turns");
            break;
        }
        switches += g_switches;
    }
    state.counters["ns_per_switch"] =
        benchmark::Counter(double(switches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskHandOver)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

KivoMessageQueue* g_request;
KivoMessageQueue* g_reply;

int32_t server_body(void*) {
    for(;;) {
        uint32_t v;
        kivo_message_queue_get(g_request, &v, KivoWaitForever);
        v++;
        kivo_message_queue_put(g_reply, &v, KivoWaitForever);
    }
}

int32_t client_body(void*) {
    for(int64_t k = 0; k < g_n; k++) {
        uint32_t v = uint32_t(k);
        kivo_message_queue_put(g_request, &v, KivoWaitForever);
        kivo_message_queue_get(g_reply, &v, KivoWaitForever);
        if(v != uint32_t(k + 1)) sim_kernel_exit(1);
    }
    sim_kernel_exit(0);
}

void queue_main(void*) {
    kivo_init();
    g_request = kivo_message_queue_alloc(1, sizeof(uint32_t));
    g_reply = kivo_message_queue_alloc(1, sizeof(uint32_t));
    kivo_thread_start(kivo_thread_alloc_ex("Server", 1024, server_body, nullptr));
    kivo_thread_start(kivo_thread_alloc_ex("Client", 1024, client_body, nullptr));
    kivo_run();
}

void BM_MessageQueueRoundTrip(benchmark::State& state) {
    g_n = state.range(0);
    uint64_t trips = 0;
    for(auto _ : state) {
        if(sim_kernel_run(queue_main, nullptr, nullptr) != 0) state.SkipWithError("wrong reply");
        trips += uint64_t(g_n);
    }
    state.counters["ns_per_round_trip"] =
        benchmark::Counter(double(trips), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MessageQueueRoundTrip)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Busy-waits and cycle-counter polls that switch nothing: the cost of moving the
// clock.
void busy_main(void*) {
    static StaticTask_t tcb;
    static StackType_t stack[256];
    xTaskCreateStatic(
        [](void*) {
            for(int64_t k = 0; k < g_n; k++) vPortBusyWaitMicroseconds(10);
            sim_kernel_exit(0);
        },
        "Busy",
        256,
        nullptr,
        16,
        stack,
        &tcb);
    vTaskStartScheduler();
}

void BM_BusyWait(benchmark::State& state) {
    g_n = state.range(0);
    uint64_t waits = 0;
    for(auto _ : state) {
        if(sim_kernel_run(busy_main, nullptr, nullptr) != 0) {
            state.SkipWithError("the run failed");
            break;
        }
        waits += uint64_t(g_n);
    }
    state.counters["ns_per_busy_wait"] =
        benchmark::Counter(double(waits), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BusyWait)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
