// The logger's line format, levels and handlers, and the crash report.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"

namespace {

// Stamps the next log line with an exact tick: the test fails if the clock is already past the
// target, otherwise it sleeps for the difference, so a target of 1234 from a start at 0 sleeps
// 1234 ticks.
void delay_until_tick(uint32_t tick) {
    uint32_t now = kivo_get_tick();
    ASSERT_LE(now, tick);
    kivo_delay_tick(tick - now);
}

TEST(Log, LineFormatByteForByte) {
    CoreRunResult result = core_run([] {
        delay_until_tick(1234);
        // Clearing after the delay drops everything printed earlier, so the comparison below sees
        // only the one line.
        core_run_log_clear();
        KIVO_LOG_I("SvcStartup", "Starting %d services", 6);
    });
    EXPECT_EQ(result.status, 0);
    // The line is the tick, a space, a colour escape, the level letter and tag in brackets, a
    // space, the reset escape, the formatted message, then CR LF.
    EXPECT_EQ(result.log, "1234 \x1b[0;32m[I][SvcStartup] \x1b[0mStarting 6 services\r\n");
}

TEST(Log, EveryLevelHasItsLetterAndColour) {
    CoreRunResult result = core_run([] {
        // Trace lets all five levels through, and with no delay every line is stamped at tick 0.
        kivo_log_set_level(KivoLogLevelTrace);
        core_run_log_clear();
        KIVO_LOG_E("T", "e");
        KIVO_LOG_W("T", "w");
        KIVO_LOG_I("T", "i");
        KIVO_LOG_D("T", "d");
        KIVO_LOG_T("T", "t");
    });
    // Only the escape code and the letter differ between the five lines; the tag, the reset and
    // the line ending are the same in each.
    const char* expected = "0 \x1b[0;31m[E][T] \x1b[0me\r\n"
                           "0 \x1b[0;33m[W][T] \x1b[0mw\r\n"
                           "0 \x1b[0;32m[I][T] \x1b[0mi\r\n"
                           "0 \x1b[0;34m[D][T] \x1b[0md\r\n"
                           "0 \x1b[0;35m[T][T] \x1b[0mt\r\n";
    EXPECT_EQ(result.log, expected);
}

TEST(Log, LevelFiltersLines) {
    // One row per level setting: what is set, what the getter then reports, and which levels get
    // through.
    struct Case {
        KivoLogLevel set;
        KivoLogLevel effective;
        const char* letters; // levels printed, in E W I D T order
    };
    // Default reports back as Info and prints the same letters, and None prints nothing, so the
    // effective level is an inclusive cut-off in E W I D T order.
    for(Case c : {Case{KivoLogLevelDefault, KivoLogLevelInfo, "EWI"}, Case{KivoLogLevelNone, KivoLogLevelNone, ""},
                  Case{KivoLogLevelError, KivoLogLevelError, "E"}, Case{KivoLogLevelInfo, KivoLogLevelInfo, "EWI"},
                  Case{KivoLogLevelDebug, KivoLogLevelDebug, "EWID"},
                  Case{KivoLogLevelTrace, KivoLogLevelTrace, "EWIDT"}}) {
        // Written inside the core run through the by-reference capture and read after core_run
        // returns.
        KivoLogLevel effective{};
        CoreRunResult result = core_run([&] {
            kivo_log_set_level(c.set);
            effective = kivo_log_get_level();
            core_run_log_clear();
            KIVO_LOG_E("X", "E");
            KIVO_LOG_W("X", "W");
            KIVO_LOG_I("X", "I");
            KIVO_LOG_D("X", "D");
            KIVO_LOG_T("X", "T");
        });
        EXPECT_EQ(effective, c.effective) << int(c.set);
        std::string printed;
        for(char letter : std::string("EWIDT")) {
            // Each message is its own level letter, so the tag, the reset escape and the letter
            // together match only the message text and never the "[E][X]" prefix.
            if(result.log.find(std::string("[X] \x1b[0m") + letter) != std::string::npos) printed += letter;
        }
        // Building the string in E W I D T order keeps the comparison independent of where each
        // line appeared.
        EXPECT_EQ(printed, c.letters) << int(c.set);
    }
}

TEST(Log, HandlersAreKeptOnceAndCalledNewestFirst) {
    // Static because the handlers are captureless lambdas, which lets them convert to plain
    // function pointers.
    static std::string seen;
    seen.clear();
    auto a = [](const uint8_t* data, size_t size, void*) { seen += "a:" + std::string((const char*)data, size) + ";"; };
    auto b = [](const uint8_t* data, size_t size, void*) { seen += "b:" + std::string((const char*)data, size) + ";"; };
    CoreRunResult result = core_run([&] {
        EXPECT_TRUE(kivo_log_add_handler({a, nullptr}));
        // A handler is the pair of callback and context, so the same pair a second time is
        // refused.
        EXPECT_FALSE(kivo_log_add_handler({a, nullptr}));
        EXPECT_TRUE(kivo_log_add_handler({a, &seen})); // another context is another handler
        EXPECT_TRUE(kivo_log_add_handler({b, nullptr}));
        // Three handlers are registered and the newest runs first: b, then a with the seen
        // context, then a with none, giving "b:x;a:x;a:x;".
        kivo_log_puts("x");
        // Removal matches the pair exactly, so a second removal finds nothing and reports false.
        EXPECT_TRUE(kivo_log_remove_handler({a, &seen}));
        EXPECT_FALSE(kivo_log_remove_handler({a, &seen}));
        // Only b and the first a remain, again newest first, which adds "b:y;a:y;".
        kivo_log_puts("y");
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(seen, "b:x;a:x;a:x;b:y;a:y;");
}

TEST(Log, NumberPrinters) {
    CoreRunResult result = core_run([] {
        core_run_log_clear();
        for(uint32_t v : {0u, 255u, 0xDEADBEEFu}) {
            // Hex comes out lowercase with no prefix and no leading zeros, so 0 prints "0" and 255
            // prints "ff".
            kivo_log_puthex32(v);
            kivo_log_puts(",");
        }
        for(uint32_t v : {0u, 7u, 4294967295u}) {
            // Decimal output covers the full unsigned range, up to 4294967295.
            kivo_log_putu32(v);
            kivo_log_puts(",");
        }
    });
    EXPECT_EQ(result.log, "0,ff,deadbeef,0,7,4294967295,");
}

TEST(Log, InterruptsGetRawOutputOnlyAndOnlyWhenNoThreadIsLogging) {
    CoreRunResult result = core_run([] {
        core_run_log_clear();
        // This callback runs as an interrupt: the formatted line is dropped and only the raw text
        // reaches the log.
        sim_kernel_schedule_in(1000, [](void*) {
            KIVO_LOG_E("Isr", "formatted lines from interrupts are dropped");
            kivo_log_puts("<raw from isr>");
        }, nullptr);
        // Waiting lets the scheduled interrupt run before the blocking handler below is installed,
        // so its raw text comes first.
        kivo_delay_tick(5);

        // A thread in the middle of its output holds the log back from interrupts.
        static bool handler_blocks = true;
        // Only the first call blocks; the static flag is cleared at once, so later output passes
        // through without delay.
        kivo_log_add_handler({[](const uint8_t*, size_t, void*) {
                                  if(handler_blocks) {
                                      handler_blocks = false;
                                      kivo_delay_tick(10); // the log mutex is held meanwhile
                                  }
                              },
                              nullptr});
        // This fires while the thread sits inside the blocking handler, so its raw output is
        // dropped.
        sim_kernel_schedule_in(5000, [](void*) { kivo_log_puts("<dropped>"); }, nullptr);
        kivo_log_puts("<thread>");
        // Keeps the run going past the handler's 10-tick wait and the scheduled interrupt.
        kivo_delay_tick(20);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.log, "<raw from isr><thread>");
}

// The whole report of a failed check in a thread, line by line.
TEST(Crash, ReportLayout) {
    CoreRunResult result = core_run([] {
        core_run_log_clear();
        // The tick is not 12345 here, so the check fails in the Test thread and the crash report
        // follows.
        kivo_check(kivo_get_tick() == 12345);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    // The whole log must match: a header with the thread's name, twelve numbered register lines
    // with hex values, lr, the stack watermark, a heap total of exactly 2097152, the free and
    // watermark heap figures, then the halt notice and the reset escape.
    std::regex layout(
        "\r\n\x1b\\[0;31m\\[CRASH\\]\\[Test\\] kivo_check failed"
        "(\r\n\tr[0-9]+ : [0-9a-f]+){12}"
        "\r\n\tlr : [0-9a-f]+"
        "\r\n\tstack watermark: [0-9]+"
        "\r\n\t     heap total: 2097152"
        "\r\n\t      heap free: [0-9]+"
        "\r\n\t heap watermark: [0-9]+"
        "\r\n\n"
        "No additional crash handler defined.\r\n"
        "\r\nSystem halted. Connect debugger for more info\r\n"
        "\x1b\\[0m\r\n");
    EXPECT_TRUE(std::regex_match(result.log, layout)) << result.log;
    // The regex only counts twelve register lines of any number, so each of r0 to r11 is looked
    // for by name here.
    for(int r = 0; r < 12; r++) {
        EXPECT_NE(result.log.find("\r\n\tr" + std::to_string(r) + " : "), std::string::npos) << r;
    }
}

TEST(Crash, MessageOfEachCrashKind) {
    struct Case {
        void (*crash)();
        const char* message;
    };
    // Each body is a captureless lambda so it fits the function-pointer field; the last three
    // cases crash on argument checks: level 7, a null text, and a handler with no callback.
    for(Case c : {Case{[] { kivo_check(false); }, "kivo_check failed"},
                  Case{[] { kivo_assert(false); }, "kivo_assert failed"},
                  Case{[] { kivo_crash(nullptr); }, "Fatal Error"},
                  Case{[] { kivo_crash("Kernel is Dead"); }, "Kernel is Dead"},
                  Case{[] { kivo_fw_abort(); }, "AbortHandler"},
                  Case{[] { kivo_log_set_level((KivoLogLevel)7); }, "kivo_check failed"},
                  Case{[] { kivo_log_puts(nullptr); }, "kivo_check failed"},
                  Case{[] { kivo_log_add_handler({nullptr, nullptr}); }, "kivo_check failed"}}) {
        CoreRunResult result = core_run(c.crash);
        EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH) << c.message;
        // The message must end the header line, with the r0 register line directly after it.
        EXPECT_NE(result.log.find(std::string("[CRASH][Test] ") + c.message + "\r\n\tr0 : "), std::string::npos)
            << result.log;
    }
}

TEST(Crash, InsideAnInterruptNamesItAndOmitsTheStack) {
    CoreRunResult result = core_run([] {
        SimKernelIrq irq{};
        // 16 + 42 gives 58, the number the crash header shows below.
        irq.exception_number = 16 + 42;
        // Scheduled one million nanoseconds ahead, and the thread's 10-tick wait lets it fire.
        sim_kernel_schedule_irq_ns(sim_kernel_now_ns() + 1000000, [](void*) { kivo_check(false); }, nullptr, &irq);
        kivo_delay_tick(10);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    // Without the hardware layer's interrupt table the number stands for the name.
    EXPECT_NE(result.log.find("[CRASH][ISR 58] kivo_check failed"), std::string::npos) << result.log;
    // A crash in an interrupt prints no stack watermark but keeps the heap figures.
    EXPECT_EQ(result.log.find("stack watermark"), std::string::npos);
    EXPECT_NE(result.log.find("heap watermark"), std::string::npos);
}

TEST(Crash, ReportOfAThreadThatWasItselfLoggingIsPrinted) {
    CoreRunResult result = core_run([] {
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                                  // The crash happens inside a log handler while this same thread
                                  // is writing its own output, and the report must still reach the
                                  // halt notice.
                                  if(std::string((const char*)data, size) == "boom") kivo_crash("handler failed");
                              },
                              nullptr});
        kivo_log_puts("boom");
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find("[CRASH][Test] handler failed"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("System halted"), std::string::npos);
}

TEST(Crash, ReportIsWrittenWhileAnotherThreadIsLogging) {
    CoreRunResult result = core_run([] {
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                                  // Sleeps 100 ticks inside the handler, which keeps the logger
                                  // thread in the middle of its output.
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
        // High priority makes the logger run as soon as it starts, so it is already blocked in its
        // handler when the check below fails.
        kivo_thread_set_priority(logger, KivoThreadPriorityHigh);
        kivo_thread_start(logger); // runs at once and blocks inside its handler
        kivo_check(false);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    // The logger still holds the lock in its handler; the halting system writes the
    // whole report regardless.
    const size_t report = result.log.find("[CRASH][Test] kivo_check failed");
    ASSERT_NE(report, std::string::npos) << result.log;
    // Searching from the header's position shows the report ran all the way to the halt notice.
    EXPECT_NE(result.log.find("System halted", report), std::string::npos) << result.log;
}

TEST(Crash, ReportOfAnInterruptIsWrittenWhileAThreadIsLogging) {
    CoreRunResult result = core_run([] {
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                                  // Only the "slow" line triggers the interrupt; other output
                                  // passes straight through.
                                  if(std::string((const char*)data, size) != "slow") return;
                                  SimKernelIrq irq{};
                                  irq.exception_number = 16 + 42;
                                  sim_kernel_schedule_irq_ns(
                                      sim_kernel_now_ns() + 1000000, [](void*) { kivo_check(false); }, nullptr, &irq);
                                  // The thread stays inside its handler while the interrupt fires
                                  // one millisecond later and fails its check, so the interrupt's
                                  // report is written while a thread is logging.
                                  kivo_delay_tick(100);
                              },
                              nullptr});
        kivo_log_puts("slow");
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find("[CRASH][ISR 58] kivo_check failed"), std::string::npos) << result.log;
}

} // namespace
