// The simulated CPU on its own: scheduling order, virtual time, interrupts,
// priority inheritance, deadlock detection and run teardown.
#include "sim/kernel/rtos.h"
#include "sim/kernel/sim_kernel.h"

#include <gtest/gtest.h>

#include <string>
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

} // namespace
