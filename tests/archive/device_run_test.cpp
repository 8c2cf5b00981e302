// The device run of the archive tests: a crashed run always says so in its log.
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/thread.h"

using namespace archive_test;

namespace {

using DeviceRunTest = DeviceTest;

TEST_F(DeviceRunTest, CrashReportIsInTheLog) {
    EXPECT_EQ(run([](Storage*) { kivo_crash("broken on purpose"); }), SIM_KERNEL_EXIT_CRASH);
    EXPECT_EQ(log_count("[CRASH]"), 1u) << log;
    EXPECT_TRUE(log_has("[CRASH][Test] broken on purpose")) << log;
    EXPECT_TRUE(log_has("System halted")) << log;
}

// Another thread holds the log when the crash comes: the halting system writes its
// report to the log handlers regardless, once.
TEST_F(DeviceRunTest, CrashWhileAnotherThreadHoldsTheLogIsNamed) {
    EXPECT_EQ(run([](Storage*) {
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                                  if(std::string((const char*)data, size) == "slow") kivo_delay_tick(100);
                              },
                              nullptr});
        KivoThread* logger = kivo_thread_alloc_ex(
            "Logger", 4096,
            [](void*) -> int32_t {
                kivo_log_puts("slow");
                return 0;
            },
            nullptr);
        kivo_thread_set_priority(logger, KivoThreadPriorityHigh);
        kivo_thread_start(logger); // runs at once and blocks inside its handler, the log held
        kivo_crash("crashed behind the logger");
    }), SIM_KERNEL_EXIT_CRASH);
    EXPECT_FALSE(log.empty());
    EXPECT_TRUE(log_has("[CRASH][Test] crashed behind the logger")) << log;
    EXPECT_FALSE(log_has("did not reach the log")) << log;
    EXPECT_EQ(log_count("[CRASH]"), 1u) << log;
}

} // namespace
