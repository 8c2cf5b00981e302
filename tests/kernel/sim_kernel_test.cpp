// The simulated CPU on its own: scheduling order, virtual time, interrupts,
// priority inheritance, deadlock detection and run teardown.
#include "kivo/rtos/rtos.h"
#include "sim/kernel/sim_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A task with its own control block and stack.
struct TestTask {
    StaticTask_t tcb;
    StackType_t stack[256];
    TaskHandle_t create(TaskFunction_t fn, const char* name, UBaseType_t prio, void* arg) {
        return xTaskCreateStatic(fn, name, 256, arg, prio, stack, &tcb);
    }
};

std::vector<std::string> g_trace;
void trace(const std::string& s) {
    g_trace.push_back(s + "@" + std::to_string(xTaskGetTickCount()));
}

std::string joined() {
    std::string out;
    for(auto& s : g_trace) out += s + " ";
    return out;
}

template <typename F>
int run(F body, uint8_t prio = 16, const SimKernelConfig* cfg = nullptr) {
    static F* stored;
    stored = &body;
    g_trace.clear();
    return sim_kernel_run_task([](void*) { (*stored)(); }, nullptr, prio, cfg);
}

TEST(SimKernel, DelayWakesAtExactTicks) {
    std::vector<uint32_t> ticks;
    EXPECT_EQ(0, run([&] {
        ticks.push_back(xTaskGetTickCount());
        vTaskDelay(1);
        ticks.push_back(xTaskGetTickCount());
        vTaskDelay(10);
        ticks.push_back(xTaskGetTickCount());
        sim_kernel_busy_wait_us(1500);
        ticks.push_back(xTaskGetTickCount());
        vTaskDelay(1); // from 12.5 ms: sleeps to the next tick boundary
        ticks.push_back(xTaskGetTickCount());
        EXPECT_EQ(13000u, sim_kernel_now_us());
    }));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 11, 12, 13}), ticks);
}

TEST(SimKernel, HigherPriorityTaskRunsBeforeCreateReturns) {
    static TestTask high, equal;
    EXPECT_EQ(0, run([] {
        trace("main-start");
        equal.create([](void*) { trace("equal"); for(;;) vTaskDelay(portMAX_DELAY); }, "Equal", 16, nullptr);
        trace("after-equal");
        high.create([](void*) { trace("high"); for(;;) vTaskDelay(portMAX_DELAY); }, "High", 17, nullptr);
        trace("after-high");
        vTaskDelay(1);
        trace("main-end");
    }));
    EXPECT_EQ("main-start@0 after-equal@0 high@0 after-high@0 equal@0 main-end@1 ", joined());
}

TEST(SimKernel, QueueReceiveTimesOutAtTick) {
    EXPECT_EQ(0, run([] {
        static StaticQueue_t qs;
        static uint8_t storage[4 * sizeof(int)];
        QueueHandle_t q = xQueueCreateStatic(4, sizeof(int), storage, &qs);
        int v = 0;
        EXPECT_EQ(pdFALSE, xQueueReceive(q, &v, 0));
        EXPECT_EQ(0u, xTaskGetTickCount());
        EXPECT_EQ(pdFALSE, xQueueReceive(q, &v, 10));
        EXPECT_EQ(10u, xTaskGetTickCount());
    }));
}

TEST(SimKernel, DeadlockEndsRunWithReport) {
    static std::string report;
    report.clear();
    SimKernelConfig cfg{};
    cfg.report_writer = [](const char* text, void*) { report += text; };
    static StaticQueue_t qs;
    int status = run(
        [] {
            QueueHandle_t m = xSemaphoreCreateMutexStatic(&qs);
            xSemaphoreTake(m, portMAX_DELAY);
            static TestTask other;
            other.create([](void* m) { xSemaphoreTake((QueueHandle_t)m, portMAX_DELAY); }, "Other", 16, m);
            vTaskDelay(5);
            vTaskSuspend(nullptr);
        },
        16,
        &cfg);
    EXPECT_EQ(SIM_KERNEL_EXIT_DEADLOCK, status);
    EXPECT_NE(std::string::npos, report.find("Deadlock at 5000 us")) << report;
    EXPECT_NE(std::string::npos, report.find("\"Other\" priority 16: blocked waiting for mutex")) << report;
    EXPECT_NE(std::string::npos, report.find("held by \"Main\", forever")) << report;
    EXPECT_NE(std::string::npos, report.find("\"Main\" priority 16: suspended")) << report;
}

TEST(SimKernel, RunLimitEndsRun) {
    SimKernelConfig cfg{};
    cfg.run_limit_us = 2500;
    EXPECT_EQ(SIM_KERNEL_EXIT_RUN_LIMIT, run([] {
                  for(;;) vTaskDelay(1);
              },
              16,
              &cfg));
    cfg.run_limit_status = 9;
    EXPECT_EQ(9, run([] { sim_kernel_busy_wait_us(5000); }, 16, &cfg)) << "busy-waits stop at the limit too";
}

TEST(SimKernel, ExitFromInterruptEndsRun) {
    EXPECT_EQ(42, run([] {
        sim_kernel_schedule_in(300, [](void*) { sim_kernel_exit(42); }, nullptr);
        vTaskDelay(portMAX_DELAY);
        ADD_FAILURE() << "the run ended in the interrupt";
    }));
}

// A run that ends leaves no task suspended: each task that ran and has not returned
// is unwound, the last created first, so host objects on its stack (and on the
// interrupt stack, when the run ended in a handler) are destroyed. Their destructors
// run with the scheduler stopped: kernel calls do not block and time stands still.
TEST(SimKernel, EndOfRunUnwindsTasksThatHaveNotReturned) {
    static std::vector<std::string> destroyed;
    static uint64_t end_us;
    static StaticQueue_t qs;
    static uint8_t storage[4];
    static QueueHandle_t q;
    struct Held {
        std::string name;
        explicit Held(const char* n) : name(std::string(n) + " holds a host string beyond the short-string buffer") {}
        ~Held() {
            uint8_t b;
            bool received = xQueueReceive(q, &b, portMAX_DELAY) == pdTRUE;
            sim_kernel_busy_wait_us(50);
            destroyed.push_back(name.substr(0, name.find(' ')) + (received ? "-received" : "") +
                                (sim_kernel_now_us() != end_us ? "-time-moved" : ""));
        }
    };
    enum class End { MainReturns, Deadlock, RunLimit, InHandler };
    struct Case {
        End end;
        int status;
        const char* destroyed;
    };
    static const Case cases[] = {
        {End::MainReturns, 0, "second first "},
        {End::Deadlock, SIM_KERNEL_EXIT_DEADLOCK, "second first "},
        {End::RunLimit, SIM_KERNEL_EXIT_RUN_LIMIT, "busy first "},
        {End::InHandler, 7, "handler busy first "},
    };
    static TestTask first, second, busy, never;
    for(const auto& c : cases) {
        static const Case* current;
        current = &c;
        destroyed.clear();
        SimKernelConfig cfg{};
        cfg.report_writer = [](const char*, void*) {};
        cfg.run_limit_us = 20000;
        int status = run(
            [] {
                q = xQueueCreateStatic(4, 1, storage, &qs);
                first.create(
                    [](void*) {
                        Held held("first");
                        uint8_t b;
                        xQueueReceive(q, &b, portMAX_DELAY);
                    },
                    "First",
                    17,
                    nullptr);
                if(current->end == End::MainReturns || current->end == End::Deadlock) {
                    second.create(
                        [](void*) {
                            Held held("second");
                            vTaskDelay(portMAX_DELAY);
                        },
                        "Second",
                        17,
                        nullptr);
                } else {
                    if(current->end == End::InHandler) {
                        sim_kernel_schedule_in(3000, [](void*) {
                            Held held("handler");
                            end_us = sim_kernel_now_us();
                            sim_kernel_exit(7);
                        }, nullptr);
                    }
                    busy.create(
                        [](void*) {
                            Held held("busy");
                            end_us = 20000;
                            sim_kernel_busy_wait_us(50000);
                        },
                        "Busy",
                        17,
                        nullptr);
                }
                // Created, never run: nothing to unwind.
                if(current->end == End::MainReturns) {
                    never.create([](void*) { destroyed.push_back("never"); }, "Never", 1, nullptr);
                }
                end_us = sim_kernel_now_us();
                if(current->end == End::Deadlock) vTaskSuspend(nullptr);
                if(current->end != End::MainReturns) vTaskDelay(portMAX_DELAY);
            },
            16,
            &cfg);
        EXPECT_EQ(c.status, status);
        std::string seen;
        for(const auto& d : destroyed) seen += d + " ";
        EXPECT_EQ(c.destroyed, seen) << int(c.end);
    }
}

// Every run starts from time 0 with no tasks, and ends without leaving host
// threads behind.
TEST(SimKernel, RunsAreIndependent) {
    auto host_threads = [] {
        int n = 0;
        FILE* f = fopen("/proc/self/status", "r");
        char line[256];
        while(fgets(line, sizeof(line), f)) sscanf(line, "Threads: %d", &n);
        fclose(f);
        return n;
    };
    int before = host_threads();
    for(int i = 0; i < 20; i++) {
        int status = run([] {
            EXPECT_EQ(0u, sim_kernel_now_us());
            EXPECT_EQ(3u, uxTaskGetNumberOfTasks()); // Main, idle, timer task
            static TestTask workers[3];
            for(auto& w : workers) w.create([](void*) { for(;;) vTaskDelay(3); }, "W", 15, nullptr);
            vTaskDelay(7);
        });
        ASSERT_EQ(0, status);
    }
    EXPECT_EQ(before, host_threads());
}

TEST(SimKernel, InterruptSwitchOnReturnOnlyWhenRequested) {
    static TestTask waiter;
    static StaticSemaphore_t sem_buffer;
    static SemaphoreHandle_t sem;
    static bool request;
    for(bool req : {true, false}) {
        request = req;
        EXPECT_EQ(0, run([] {
            sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
            waiter.create(
                [](void*) {
                    xSemaphoreTake(sem, portMAX_DELAY);
                    trace("woken-" + std::to_string(sim_kernel_now_us()));
                    vTaskSuspend(nullptr);
                },
                "Waiter",
                20,
                nullptr);
            sim_kernel_schedule_in(
                1200,
                [](void*) {
                    BaseType_t woken = pdFALSE;
                    xSemaphoreGiveFromISR(sem, &woken);
                    if(request) portYIELD_FROM_ISR(woken);
                },
                nullptr);
            sim_kernel_busy_wait_us(3000);
            trace("main");
        }));
        // Without the request the woken task waits for the next tick.
        EXPECT_EQ(req ? "woken-1200@1 main@3 " : "woken-2000@2 main@3 ", joined());
    }
}

TEST(SimKernel, UrgentInterruptsIgnoreCriticalSections) {
    static std::vector<std::string> seen;
    seen.clear();
    EXPECT_EQ(0, run([] {
        SimKernelIrq urgent{16 + 9, 2, true};
        SimKernelIrq normal{16 + 61, 10, false};
        sim_kernel_schedule_irq_ns(100000, [](void*) { seen.push_back("urgent-" + std::to_string(sim_kernel_active_exception())); }, nullptr, &urgent);
        sim_kernel_schedule_irq_ns(100000, [](void*) { seen.push_back("normal-" + std::to_string(sim_kernel_now_us())); }, nullptr, &normal);
        taskENTER_CRITICAL();
        sim_kernel_busy_wait_us(500);
        seen.push_back("exit");
        taskEXIT_CRITICAL();
        EXPECT_EQ(0u, sim_kernel_active_exception());
    }));
    EXPECT_EQ((std::vector<std::string>{"urgent-25", "exit", "normal-500"}), seen);
}

// The tick is an interrupt of the lowest priority: a critical section, a raised mask,
// disabled interrupts or a running handler hold it back, and of the ticks that fall
// due meanwhile only one stays pending. The tick count stands still inside and then
// lags virtual time by the ticks lost; delays count ticks, so they end later.
TEST(SimKernel, TickIsHeldBackWhileInterruptsAreMasked) {
    enum class Hold { Critical, Mask, Disable, Handler };
    struct Case {
        Hold hold;
        uint64_t busy_us; // from 0.5 ms on
        uint32_t tick_after; // right after the section
    };
    static const Case cases[] = {
        {Hold::Critical, 300, 0}, // no tick due
        {Hold::Critical, 800, 1}, // one tick due: delivered at the end
        {Hold::Critical, 34000, 1}, // 34 due, 33 lost (a flash page program)
        {Hold::Mask, 34000, 1},
        {Hold::Disable, 34000, 1},
        {Hold::Handler, 34000, 1},
        {Hold::Critical, 2500, 1},
    };
    static TestTask sleeper;
    for(const auto& c : cases) {
        static const Case* current;
        current = &c;
        static uint32_t inside;
        static uint64_t sleeper_woke_us;
        sleeper_woke_us = 0;
        EXPECT_EQ(0, run([] {
            sleeper.create(
                [](void*) {
                    vTaskDelay(10);
                    sleeper_woke_us = sim_kernel_now_us();
                    vTaskSuspend(nullptr);
                },
                "Sleeper",
                17,
                nullptr);
            sim_kernel_busy_wait_us(500);
            auto busy = [] {
                sim_kernel_busy_wait_us(current->busy_us);
                inside = xTaskGetTickCountFromISR();
            };
            static std::function<void()> in_handler;
            in_handler = busy;
            switch(current->hold) {
            case Hold::Critical:
                taskENTER_CRITICAL();
                busy();
                taskEXIT_CRITICAL();
                break;
            case Hold::Mask: {
                uint32_t saved = ulSetInterruptMask();
                busy();
                vClearInterruptMask(saved);
                break;
            }
            case Hold::Disable:
                portDISABLE_INTERRUPTS();
                busy();
                portENABLE_INTERRUPTS();
                break;
            case Hold::Handler:
                sim_kernel_schedule_in(0, [](void*) { in_handler(); }, nullptr);
                sim_kernel_busy_wait_us(1);
                break;
            }
            EXPECT_EQ(0u, inside) << "the count stands still inside";
            EXPECT_EQ(current->tick_after, xTaskGetTickCount());
            const uint64_t lost = (500 + current->busy_us) / 1000 - (current->tick_after ? 1 : 0);
            const uint64_t end_us = sim_kernel_now_us();
            vTaskDelay(2);
            EXPECT_EQ(current->tick_after + 2, xTaskGetTickCount());
            EXPECT_EQ((current->tick_after + 2 + lost) * 1000, sim_kernel_now_us()) << "after " << end_us;
            vTaskDelay(20);
            EXPECT_EQ((10 + lost) * 1000, sleeper_woke_us) << "the sleeper wakes at tick 10";
        })) << "busy " << c.busy_us;
    }
}

TEST(SimKernel, CancelledEventNeverRuns) {
    static int runs;
    runs = 0;
    EXPECT_EQ(0, run([] {
        SimKernelEventId a = sim_kernel_schedule_in(100, [](void*) { runs += 1; }, nullptr);
        sim_kernel_schedule_in(200, [](void*) { runs += 10; }, nullptr);
        EXPECT_TRUE(sim_kernel_cancel(a));
        EXPECT_FALSE(sim_kernel_cancel(a));
        vTaskDelay(1);
    }));
    EXPECT_EQ(10, runs);
}

// A busy-wait made of many short waits (a driver polling a peripheral) sees the same
// things at the same times as one long wait: interrupts with and without a switch
// request, a higher-priority task's time-out, and the time slice of an equal-priority
// task at the tick.
TEST(SimKernel, ShortBusyWaitsSeeWhatOneLongWaitSees) {
    static TestTask other;
    static StaticSemaphore_t sem_buffer;
    static SemaphoreHandle_t sem;
    static uint64_t step_ns;
    std::string traces[2];
    const uint64_t steps[] = {3000000, 700};
    for(int i = 0; i < 2; i++) {
        step_ns = steps[i];
        EXPECT_EQ(0, run([] {
            sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
            // Woken by a request from an interrupt at 1.2 ms, then a time-out at tick 2.
            other.create(
                [](void*) {
                    xSemaphoreTake(sem, portMAX_DELAY);
                    trace("woken-" + std::to_string(sim_kernel_now_us()));
                    vTaskDelay(1);
                    trace("delay-" + std::to_string(sim_kernel_now_us()));
                    vTaskSuspend(nullptr);
                },
                "Other",
                20,
                nullptr);
            sim_kernel_schedule_in(
                1200,
                [](void*) {
                    BaseType_t woken = pdFALSE;
                    xSemaphoreGiveFromISR(sem, &woken);
                    portYIELD_FROM_ISR(woken);
                },
                nullptr);
            sim_kernel_schedule_in(
                2500, [](void*) { trace("event-" + std::to_string(sim_kernel_now_ns())); }, nullptr);
            const uint64_t end = sim_kernel_now_ns() + 3000000;
            while(sim_kernel_now_ns() < end) sim_kernel_busy_wait_ns(std::min(step_ns, end - sim_kernel_now_ns()));
            trace("main-" + std::to_string(sim_kernel_now_us()));
        }));
        traces[i] = joined();
    }
    EXPECT_EQ("woken-1200@1 delay-2000@2 event-2500000@2 main-3000@3 ", traces[0]);
    EXPECT_EQ(traces[0], traces[1]);

    // Two equal-priority tasks busy-waiting in short steps take turns at every tick.
    static TestTask peer;
    EXPECT_EQ(0, run([] {
        peer.create(
            [](void*) {
                for(int n = 0; n < 3; n++) {
                    const uint64_t start = sim_kernel_now_us();
                    while(sim_kernel_now_us() - start < 400) sim_kernel_busy_wait_ns(700);
                    trace("peer");
                }
                vTaskSuspend(nullptr);
            },
            "Peer",
            16,
            nullptr);
        for(int n = 0; n < 3; n++) {
            const uint64_t start = sim_kernel_now_us();
            while(sim_kernel_now_us() - start < 1500) sim_kernel_busy_wait_ns(700);
            trace("main");
        }
    }));
    // Each loop counts virtual time from its start, the turns of the other task included.
    EXPECT_EQ("peer@1 peer@1 main@2 peer@3 main@3 main@5 ", joined());
}

// A model schedules an event from the task that polls it (a register write), between
// two short busy-waits: the next waits stop there, to the nanosecond, whatever their
// length; and a run limit inside a stretch of short waits ends the run on it.
TEST(SimKernel, EventScheduledBetweenShortBusyWaitsRunsOnTime) {
    static uint64_t step_ns, scheduled_ns, ran_ns, seen_ns;
    for(const uint64_t step : {uint64_t(700), uint64_t(90), uint64_t(1)}) {
        SCOPED_TRACE(step);
        step_ns = step;
        scheduled_ns = ran_ns = seen_ns = 0;
        EXPECT_EQ(0, run([] {
            const uint64_t end = 900000;
            while(sim_kernel_now_ns() < end) {
                if(!scheduled_ns && sim_kernel_now_ns() >= 500000) {
                    scheduled_ns = sim_kernel_now_ns() + 350;
                    sim_kernel_schedule_irq_ns(scheduled_ns, [](void*) { ran_ns = sim_kernel_now_ns(); }, nullptr, nullptr);
                }
                if(ran_ns && !seen_ns) seen_ns = sim_kernel_now_ns();
                sim_kernel_busy_wait_ns(std::min(step_ns, end - sim_kernel_now_ns()));
            }
        }));
        EXPECT_NE(0u, scheduled_ns);
        EXPECT_EQ(scheduled_ns, ran_ns);
        // The wait it fell into ended where it was meant to, not at the event.
        EXPECT_GE(seen_ns, ran_ns);
        EXPECT_LT(seen_ns, ran_ns + step);
    }

    // The last wait that fits ends on the limit; the next one ends the run there.
    static uint64_t last_ns;
    for(const uint64_t step : {uint64_t(300), uint64_t(1)}) {
        SCOPED_TRACE(step);
        step_ns = step;
        last_ns = 0;
        SimKernelConfig cfg{};
        cfg.run_limit_us = 1500;
        EXPECT_EQ(SIM_KERNEL_EXIT_RUN_LIMIT, run(
                                                 [] {
                                                     for(;;) {
                                                         last_ns = sim_kernel_now_ns();
                                                         sim_kernel_busy_wait_ns(step_ns);
                                                     }
                                                 },
                                                 16,
                                                 &cfg));
        EXPECT_EQ(1500000u, last_ns);
    }
}

// Many pending events, scheduled out of time order and several at one time, some
// cancelled: they run in time order, those of one time in scheduling order.
TEST(SimKernel, PendingEventsRunInTimeThenSchedulingOrder) {
    static std::vector<std::pair<uint64_t, int>> ran;
    static std::vector<std::pair<uint64_t, int>> expected;
    ran.clear();
    expected.clear();
    EXPECT_EQ(0, run([] {
        std::vector<SimKernelEventId> ids;
        for(int i = 0; i < 300; i++) {
            const uint64_t at = 1000 + uint64_t((i * 37) % 75) * 10; // four events at each time
            ids.push_back(sim_kernel_schedule_at(
                at, [](void* n) { ran.emplace_back(sim_kernel_now_us(), int(reinterpret_cast<intptr_t>(n))); },
                reinterpret_cast<void*>(intptr_t(i))));
            expected.emplace_back(at, i);
        }
        for(int i = 0; i < 300; i += 7) EXPECT_TRUE(sim_kernel_cancel(ids[size_t(i)]));
        std::erase_if(expected, [](const std::pair<uint64_t, int>& e) { return e.second % 7 == 0; });
        std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
        sim_kernel_busy_wait_us(500); // before the first: nothing runs
        EXPECT_TRUE(ran.empty());
        vTaskDelay(3);
        EXPECT_FALSE(sim_kernel_cancel(ids[1])); // has run
    }));
    EXPECT_EQ(expected, ran);
}

TEST(SimKernel, PollingTheCycleCounterAdvancesTime) {
    EXPECT_EQ(0, run([] {
        uint32_t start = ulPortGetCycleCount();
        int reads = 0;
        while(ulPortGetCycleCount() - start < 160u * 1000u) reads++;
        EXPECT_EQ(1000u * 1000u / SIM_KERNEL_CYCLE_READ_COST_NS - 1, (unsigned)reads);
        EXPECT_EQ(1u, xTaskGetTickCount());
    }));
}

TEST(SimKernel, DeleteAndSuspendTasks) {
    static TestTask a, b;
    EXPECT_EQ(0, run([] {
        TaskHandle_t ha = a.create([](void*) { for(;;) { trace("a"); vTaskDelay(2); } }, "A", 17, nullptr);
        b.create([](void*) { trace("b"); vTaskDelete(nullptr); }, "B", 17, nullptr);
        vTaskDelay(3);
        vTaskSuspend(ha);
        EXPECT_EQ(eSuspended, eTaskGetState(ha));
        vTaskDelay(4);
        vTaskResume(ha); // runs at once: higher priority
        trace("resumed");
        vTaskDelete(ha);
        vTaskDelay(5);
        EXPECT_EQ(3u, uxTaskGetNumberOfTasks());
    }));
    EXPECT_EQ("a@0 b@0 a@2 a@7 resumed@7 ", joined());
}

[[gnu::noinline]] void use_stack() {
    volatile char big[64 * 1024];
    for(size_t i = 0; i < sizeof(big); i += 512) big[i] = 1;
}

// Touches `bytes` of stack below the caller's frame.
[[gnu::noinline]] void use_stack_bytes(size_t bytes) {
    auto* p = static_cast<volatile char*>(__builtin_alloca(bytes));
    for(size_t i = 0; i < bytes; i += 256) p[i] = 1;
    p[0] = 1;
}

// The high-water mark is the free part of the declared stack, in device words: the
// host bytes used divided by the host-to-device allowance.
TEST(SimKernel, StackHighWaterMarkIsMeasured) {
    static StaticTask_t tcb;
    static StackType_t stack[8192]; // 32 KiB
    static UBaseType_t before, after;
    static size_t reported_used, reported_host;
    EXPECT_EQ(0, run([] {
        xTaskCreateStatic(
            [](void*) {
                before = uxTaskGetStackHighWaterMark(nullptr);
                use_stack();
                after = uxTaskGetStackHighWaterMark(nullptr);
                vTaskSuspend(nullptr);
            },
            "Deep",
            8192,
            nullptr,
            17,
            stack,
            &tcb);
        SimKernelStackUse uses[8];
        size_t n = sim_kernel_stack_report(uses, 8);
        ASSERT_EQ(3u, n) << "Main, the timer task and Deep";
        EXPECT_STREQ("Deep", uses[2].name);
        EXPECT_EQ(32768u, uses[2].declared_bytes);
        EXPECT_FALSE(uses[2].overflowed);
        reported_used = uses[2].used_bytes;
        reported_host = uses[2].host_used_bytes;
    }));
    const unsigned a = SIM_KERNEL_HOST_STACK_ALLOWANCE;
    EXPECT_LT(before, 8192u);
    EXPECT_GT(before, 8192u - 2048u / a) << "a fresh task has used little";
    EXPECT_GE(8192u - after, 64u * 1024u / a / 4u) << "64 KiB of host stack in use: " << after;
    EXPECT_LT(8192u - after, 64u * 1024u / a / 4u + 1024u) << after;
    EXPECT_GE(reported_host, 64u * 1024u);
    EXPECT_EQ((reported_host + a - 1) / a, reported_used);
    EXPECT_LE(32768u - size_t(after) * 4u - reported_used, 3u) << "the report and the high-water mark agree";
}

// A task that uses more host stack than its declared size allows has overflowed it:
// without a fault handler the kernel ends the run as a crash, naming the task.
TEST(SimKernel, StackOverflowEndsTheRun) {
    static StaticTask_t tcb;
    static StackType_t stack[256]; // 1 KiB
    static size_t use;
    static std::string report;
    const size_t allowed = 1024u * SIM_KERNEL_HOST_STACK_ALLOWANCE;
    const struct {
        size_t use;
        int status;
    } cases[] = {{allowed / 2, 0}, {allowed + 512, SIM_KERNEL_EXIT_CRASH}, {64 * 1024, SIM_KERNEL_EXIT_CRASH}};
    for(const auto& c : cases) {
        use = c.use;
        report.clear();
        SimKernelConfig cfg{};
        cfg.report_writer = [](const char* text, void*) { report += text; };
        int status = run(
            [] {
                xTaskCreateStatic(
                    [](void*) {
                        use_stack_bytes(use);
                        vTaskDelay(1);
                        vTaskSuspend(nullptr);
                    },
                    "Small",
                    256,
                    nullptr,
                    17,
                    stack,
                    &tcb);
                vTaskDelay(2);
            },
            16,
            &cfg);
        EXPECT_EQ(c.status, status) << c.use;
        if(c.status) {
            EXPECT_NE(std::string::npos, report.find("Stack overflow in task \"Small\"")) << report;
        }
    }
}

// A host thread outside the simulation feeds the idle device.
TEST(SimKernel, InjectionWakesStalledCpu) {
    static StaticQueue_t qs;
    static uint8_t storage[4];
    static QueueHandle_t q;
    SimKernelConfig cfg{};
    cfg.stall_handler = [](void*) { return SimKernelStallWaitInjection; };
    static std::thread* feeder;
    EXPECT_EQ(0, run([] {
                  q = xQueueCreateStatic(4, 1, storage, &qs);
                  feeder = new std::thread([] {
                      for(int i = 0; i < 3; i++) {
                          sim_kernel_inject([](void*) {
                              uint8_t b = 1;
                              xQueueSendFromISR(q, &b, nullptr);
                          }, nullptr);
                      }
                  });
                  uint8_t b;
                  for(int i = 0; i < 3; i++) EXPECT_EQ(pdTRUE, xQueueReceive(q, &b, portMAX_DELAY));
                  EXPECT_EQ(0u, sim_kernel_now_us()) << "injections take no virtual time";
              },
              16,
              &cfg));
    feeder->join();
    delete feeder;
}

// A task that spins on memory without a kernel call lets no virtual time pass, so
// the interrupt it waits for never comes: the stall guard names it and ends the
// process with status 4.
TEST(SimKernelDeathTest, StallGuardNamesTheSpinningTask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimKernelConfig cfg{};
    cfg.stall_guard_ms = 200;
    EXPECT_EXIT(
        exit(run(
            [] {
                static TestTask spinner;
                static volatile bool flag;
                flag = false;
                vTaskDelay(2);
                sim_kernel_schedule_in(1000, [](void*) { flag = true; }, nullptr);
                spinner.create(
                    [](void*) {
                        while(!flag) {
                        }
                    },
                    "Spinner",
                    17,
                    nullptr);
            },
            16,
            &cfg)),
        testing::ExitedWithCode(SIM_KERNEL_EXIT_STALL),
        "Stall at 2000 us \\(tick 2\\): virtual time has stood still for [0-9]+ ms of host time; task \"Spinner\" "
        "keeps the processor");
}

// Waiting for the host is no stall: a realtime run idles in host time while virtual
// time follows it, and the guard leaves it alone.
TEST(SimKernel, StallGuardLeavesHostWaitsAlone) {
    SimKernelConfig cfg{};
    cfg.stall_guard_ms = 20;
    cfg.realtime = true;
    EXPECT_EQ(0, run([] { vTaskDelay(100); }, 16, &cfg));
}

// The guard counts the processor time of the simulation's thread: a simulation that
// does not get the processor (a loaded host, a stopped process) lets no virtual time
// pass either, and is no stall however long that lasts in host time.
TEST(SimKernel, StallGuardCountsTheSimulationsProcessorTime) {
    SimKernelConfig cfg{};
    cfg.stall_guard_ms = 20;
    EXPECT_EQ(0, run([] {
        vTaskDelay(1);
        // The guard looks eight times per 20 ms: 40 looks are more than 20 ms of host
        // time without virtual time passing, and none of the simulation's processor.
        sim_kernel_wait_stall_guard_looks(40);
        vTaskDelay(1);
    }, 16, &cfg));
}

TEST(SimKernel, NotificationActions) {
    EXPECT_EQ(0, run([] {
        TaskHandle_t self = xTaskGetCurrentTaskHandle();
        struct Case {
            eNotifyAction action;
            uint32_t value;
            BaseType_t result;
            uint32_t after;
        };
        // Starting from 0x5 with a notification already pending.
        for(Case c : {Case{eSetBits, 0x2, pdPASS, 0x7},
                      Case{eIncrement, 0, pdPASS, 0x6},
                      Case{eSetValueWithOverwrite, 0x9, pdPASS, 0x9},
                      Case{eSetValueWithoutOverwrite, 0x9, pdFAIL, 0x5},
                      Case{eNoAction, 0x9, pdPASS, 0x5}}) {
            xTaskGenericNotify(self, 2, 0x5, eSetValueWithOverwrite, nullptr);
            EXPECT_EQ(c.result, xTaskGenericNotify(self, 2, c.value, c.action, nullptr));
            uint32_t value = 0;
            EXPECT_EQ(pdTRUE, xTaskGenericNotifyWait(2, 0, 0xFFFFFFFF, &value, 0));
            EXPECT_EQ(c.after, value) << "action " << c.action;
        }
        uint32_t value = 1;
        EXPECT_EQ(pdFALSE, xTaskGenericNotifyWait(2, 0, 0, &value, 3)) << "nothing pending";
        EXPECT_EQ(3u, xTaskGetTickCount());
        EXPECT_EQ(0u, value) << "cleared on the previous exit";
        xTaskGenericNotify(self, 1, 0xF0, eSetBits, nullptr);
        EXPECT_EQ(0xF0u, ulTaskGenericNotifyValueClear(self, 1, 0x30));
        EXPECT_EQ(pdTRUE, xTaskGenericNotifyWait(1, 0, 0, &value, 0));
        EXPECT_EQ(0xC0u, value);
        EXPECT_EQ(pdFAIL, xTaskGenericNotifyStateClear(self, 1));
    }));
}

TEST(SimKernel, EventGroupWakesEverySatisfiedWaiter) {
    static StaticEventGroup_t buffer;
    static EventGroupHandle_t group;
    static TestTask tasks[3];
    EXPECT_EQ(0, run([] {
        group = xEventGroupCreateStatic(&buffer);
        struct Waiter {
            const char* name;
            EventBits_t bits;
            BaseType_t all;
        };
        static Waiter waiters[] = {{"any", 0x3, pdFALSE}, {"all", 0x3, pdTRUE}, {"other", 0x8, pdFALSE}};
        for(int i = 0; i < 3; i++) {
            tasks[i].create(
                [](void* p) {
                    auto* w = static_cast<Waiter*>(p);
                    EventBits_t got = xEventGroupWaitBits(group, w->bits, pdTRUE, w->all, 10);
                    trace(std::string(w->name) + "-" + std::to_string(got));
                    vTaskSuspend(nullptr);
                },
                waiters[i].name,
                17,
                &waiters[i]);
        }
        vTaskDelay(2);
        EXPECT_EQ(0x4u, xEventGroupSetBits(group, 0x1 | 0x2 | 0x4)) << "0x1 and 0x2 consumed, 0x4 stays";
        vTaskDelay(20);
    }));
    EXPECT_EQ("any-7@2 all-7@2 other-4@10 ", joined());
}

} // namespace
