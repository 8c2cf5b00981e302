// A build may replace the crash report's hook.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"

// Defining this hook replaces the default, whose "No additional crash handler defined." line the
// test expects to be absent; the report prints this text between blank lines.
extern "C" void kivo_crash_handler(void) {
    kivo_log_puts("<custom crash handler>\r\n");
}

TEST(Crash, ReplaceableHandlerIsCalledInTheReport) {
    CoreRunResult result = core_run([] { kivo_crash("x"); });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find(" heap watermark: "), std::string::npos);
    EXPECT_NE(result.log.find("\r\n\n<custom crash handler>\r\n\r\nSystem halted"), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("No additional crash handler defined."), std::string::npos);
}
