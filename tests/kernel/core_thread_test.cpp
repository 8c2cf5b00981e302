// Threads: life cycle, application ids, configuration checks, flags, preemption,
// and whole-run properties (determinism, deadlock report).
#include "scenario.h"

#include <gtest/gtest.h>

namespace {

// Marks the current thread's name and appid, then returns its context pointer converted to an
// int32 as the thread's return code.
int32_t return_code_body(void* context) {
    KivoThreadId self = kivo_thread_get_current_id();
    mark(std::string("run-") + kivo_thread_get_name(self) + "-" + kivo_thread_get_appid(self));
    return (int32_t)(intptr_t)context;
}

// State callback: marks each state change with its numeric value.
void record_state(KivoThread*, KivoThreadState state, void*) {
    mark("state-" + std::to_string(state));
}

TEST(Thread, StartJoinRestart) {
    EXPECT_EQ(0, run_scenario([] {
        // Context 7 passes through return_code_body and becomes the return code.
        KivoThread* t = kivo_thread_alloc_ex("Worker", 1024, return_code_body, (void*)7);
        kivo_thread_set_appid(t, "worker_app");
        kivo_thread_set_state_callback(t, record_state);
        EXPECT_EQ(KivoThreadStateStopped, kivo_thread_get_state(t));
        kivo_thread_start(t);
        EXPECT_TRUE(kivo_thread_join(t));
        EXPECT_EQ(7, kivo_thread_get_return_code(t));
        // The context can be replaced between runs, and a restart of the same thread picks it up
        // and returns 9.
        kivo_thread_set_context(t, (void*)9);
        kivo_thread_start(t);
        kivo_thread_join(t);
        EXPECT_EQ(9, kivo_thread_get_return_code(t)) << "the second run's code";
        kivo_thread_free(t);
    }));
    // Starting (2) in the starter, Running (3) and Stopping (1) in the thread,
    // Stopped (0) in the reaper; the joiner polls every 2 ticks.
    EXPECT_EQ(
        "state-2@0 state-3@0 run-Worker-worker_app@0 state-1@0 state-0@0 state-2@2 state-3@2 "
        "run-Worker-worker_app@2 state-1@2 state-0@2",
        marks_text());
}

// Starting a thread of higher priority than the caller runs its body before kivo_thread_start
// returns. A lower one waits until the caller blocks.
TEST(Thread, HigherPriorityThreadRunsBeforeStartReturns) {
    EXPECT_EQ(0, run_scenario([] {
        KivoThread* high = kivo_thread_alloc_ex("High", 1024, return_code_body, nullptr);
        kivo_thread_set_priority(high, KivoThreadPriorityHigh);
        KivoThread* low = kivo_thread_alloc_ex("Low", 1024, return_code_body, nullptr);
        kivo_thread_set_priority(low, KivoThreadPriorityLow);
        kivo_thread_start(low);
        mark("low-started");
        kivo_thread_start(high);
        mark("high-started");
        kivo_thread_join(high);
        kivo_thread_join(low);
        kivo_thread_free(high);
        kivo_thread_free(low);
    }));
    // High's body runs between its start and "high-started". Low runs only once the test thread
    // blocks in join. Both report the appid "driver" of the thread that created them.
    EXPECT_EQ("low-started@0 run-High-driver@0 high-started@0 run-Low-driver@0", marks_text());
}

// Creates, runs and joins a Child, which marks the appid it received from this thread.
int32_t parent_body(void*) {
    KivoThread* child = kivo_thread_alloc_ex("Child", 1024, return_code_body, nullptr);
    kivo_thread_start(child);
    kivo_thread_join(child);
    kivo_thread_free(child);
    return 0;
}

TEST(Thread, ApplicationIds) {
    EXPECT_EQ(0, run_scenario([] {
        // "Test" itself was allocated before the scheduler started.
        EXPECT_STREQ("driver", kivo_thread_get_appid(kivo_thread_get_current_id()));
        // One parent with appid "svc_app" and one with null. Each Child takes its parent's appid,
        // and a null one shows as "unknown".
        for(const char* appid : {"svc_app", (const char*)nullptr}) {
            KivoThread* parent = kivo_thread_alloc_ex("Parent", 1024, parent_body, nullptr);
            kivo_thread_set_appid(parent, appid);
            kivo_thread_start(parent);
            kivo_thread_join(parent);
            kivo_thread_free(parent);
        }
        // A null id and a task that is not a KivoThread both report "system".
        EXPECT_STREQ("system", kivo_thread_get_appid(nullptr));
        EXPECT_STREQ("system", kivo_thread_get_appid(xTaskGetIdleTaskHandle())) << "not a KivoThread";
    }));
    // The second child runs at tick 4, after the joins around the first parent have taken their
    // ticks.
    EXPECT_EQ("run-Child-svc_app@0 run-Child-unknown@4", marks_text());
}

// Standard output is buffered per thread, passed on line by line and flushed when
// the body returns; without a write callback it goes to the log output as is.
TEST(Thread, StandardOutput) {
    static std::string written;
    written.clear();
    EXPECT_EQ(0, run_scenario([] {
        KivoThread* t = kivo_thread_alloc_ex(
            "Printer",
            1024,
            [](void*) -> int32_t {
                // The complete line "one\n" goes to the callback at once, and "tw" stays buffered.
                // The mark shows the callback already received "one\n".
                kivo_thread_stdout_write("one\ntw", 6);
                mark("wrote-" + written);
                // "o" completes "two". Without a newline, it is flushed only when the body
                // returns, as a separate "two" call.
                kivo_thread_stdout_write("o", 1);
                return 0;
            },
            nullptr);
        kivo_thread_set_stdout_callback(
            t, [](const char* data, size_t size, void*) { written.append(data, size).append("|"); }, nullptr);
        kivo_thread_start(t);
        kivo_thread_join(t);
        kivo_thread_free(t);
        // Raw has no stdout callback, so its text goes straight to the scenario log.
        KivoThread* raw = kivo_thread_alloc_ex(
            "Raw",
            1024,
            [](void*) -> int32_t {
                kivo_thread_stdout_write("raw text", 8);
                return 0;
            },
            nullptr);
        kivo_thread_start(raw);
        kivo_thread_join(raw);
        kivo_thread_free(raw);
    }));
    EXPECT_EQ("wrote-one\n|@0", marks_text());
    EXPECT_EQ("one\n|two|", written);
    EXPECT_NE(std::string::npos, scenario_log().find("raw text"));
}

// More finished threads than the reaper queue holds: the ninth waits in the queue
// until the reaper (priority 4) gets the processor, and all of them stop.
TEST(Thread, ReaperQueueBacksUp) {
    EXPECT_EQ(0, run_scenario([] {
        KivoThread* threads[10];
        for(auto& t : threads) {
            // Each High-priority thread runs to its end inside kivo_thread_start, before the loop
            // goes on.
            t = kivo_thread_alloc_ex("Short", 1024, [](void*) -> int32_t { return 0; }, nullptr);
            kivo_thread_set_priority(t, KivoThreadPriorityHigh);
            kivo_thread_start(t);
        }
        int stopping = 0;
        for(auto& t : threads) stopping += kivo_thread_get_state(t) == KivoThreadStateStopping;
        EXPECT_EQ(10, stopping) << "the reaper has not run yet";
        for(auto& t : threads) {
            kivo_thread_join(t);
            EXPECT_EQ(0, kivo_thread_get_return_code(t));
            kivo_thread_free(t);
        }
        // Freeing all ten finishes at tick 2, despite the backlog.
        EXPECT_EQ(2u, kivo_get_tick());
    }));
}

TEST(ThreadDeathTest, StackSizeLimits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static so the capture-less lambda reads the current case's size.
    static size_t size;
    struct Case {
        size_t size;
        int status;
    };
    // 262140 and 4 are accepted and exit with 0. 262144, 0 and 1022 fail a kivo_check with code 3.
    for(Case c : {Case{262140, 0}, Case{4, 0}, Case{262144, 3}, Case{0, 3}, Case{1022, 3}}) {
        size = c.size;
        EXPECT_EXIT(
            exit(run_scenario([] { kivo_thread_free(kivo_thread_alloc_ex("S", size, return_code_body, nullptr)); })),
            testing::ExitedWithCode(c.status),
            c.status ? "kivo_check failed" : "")
            << "stack size " << c.size;
    }
}

TEST(ThreadDeathTest, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Joining oneself, setting a running thread's name, reading a running thread's
    // return code, a returning service thread.
    EXPECT_EXIT(
        exit(run_scenario([] {
            // A thread joining itself fails the check.
            KivoThread* self = kivo_thread_get_current();
            kivo_thread_join(self);
        })),
        testing::ExitedWithCode(3),
        "kivo_check failed");
    EXPECT_EXIT(
        exit(run_scenario([] { kivo_thread_set_name(kivo_thread_get_current(), "x"); })),
        testing::ExitedWithCode(3),
        "kivo_check failed");
    EXPECT_EXIT(
        exit(run_scenario([] { kivo_thread_get_return_code(kivo_thread_get_current()); })),
        testing::ExitedWithCode(3),
        "kivo_check failed");
    EXPECT_EXIT(
        exit(run_scenario([] {
            // A service thread whose body returns ends the run. The message carries the service
            // thread's name, "[Svc]".
            kivo_thread_start(kivo_thread_alloc_service("Svc", 1024, return_code_body, nullptr));
            kivo_delay_tick(1);
        })),
        testing::ExitedWithCode(3),
        "\\[Svc\\] Service threads MUST NOT return");
    EXPECT_EXIT(
        exit(run_scenario([] {
            KivoThread* t = kivo_thread_alloc_ex("Done", 1024, return_code_body, nullptr);
            kivo_thread_set_priority(t, KivoThreadPriorityHigh);
            kivo_thread_start(t); // finished, waiting in the reaper queue
            // Resuming a thread that has already finished, through the kernel directly, ends the
            // run with code 3.
            vTaskResume((TaskHandle_t)t);
            kivo_delay_tick(1);
        })),
        testing::ExitedWithCode(3),
        "You are doing it wrong");
}

TEST(ThreadFlags, WaitResults) {
    EXPECT_EQ(0, run_scenario([] {
        KivoThreadId self = kivo_thread_get_current_id();
        EXPECT_EQ((uint32_t)KivoFlagErrorResource, kivo_thread_flags_wait(0x1, KivoFlagWaitAny, 0));
        EXPECT_EQ((uint32_t)KivoFlagErrorTimeout, kivo_thread_flags_wait(0x1, KivoFlagWaitAny, 5));
        EXPECT_EQ(5u, kivo_get_tick());
        // 0x80000000 is not a valid flag, and a null thread id is refused. Both return
        // KivoFlagErrorParameter.
        EXPECT_EQ((uint32_t)KivoFlagErrorParameter, kivo_thread_flags_set(self, 0x80000000));
        EXPECT_EQ((uint32_t)KivoFlagErrorParameter, kivo_thread_flags_set(nullptr, 0x1));
        EXPECT_EQ((uint32_t)KivoFlagErrorParameter, kivo_thread_flags_wait(0x80000000, KivoFlagWaitAny, 0));
        EXPECT_EQ(0x6u, kivo_thread_flags_set(self, 0x6));
        // NoClear returns every set flag, 0x6, and leaves them in place.
        EXPECT_EQ(0x6u, kivo_thread_flags_wait(0x2, KivoFlagWaitAny | KivoFlagNoClear, 0));
        // Without NoClear the wait still returns all flags, 0x6, but clears only the waited bit
        // 0x2.
        EXPECT_EQ(0x6u, kivo_thread_flags_wait(0x2, KivoFlagWaitAny, 0)) << "NoClear kept the bits";
        EXPECT_EQ(0x4u, kivo_thread_flags_wait(0x4, KivoFlagWaitAny, 0)) << "0x2 cleared, 0x4 left";
        EXPECT_EQ((uint32_t)KivoFlagErrorResource, kivo_thread_flags_wait(0x4, KivoFlagWaitAny, 0));
    }));
}

// WaitAll collects bits that arrive at different times, from another thread and
// from an interrupt, within one time-out.
TEST(ThreadFlags, WaitAllCollectsAcrossWakeUps) {
    EXPECT_EQ(0, run_scenario([] {
        // Static, initialised with the test thread's id, so the capture-less Setter and interrupt
        // lambdas can address it.
        static KivoThreadId waiter = kivo_thread_get_current_id();
        spawn("Setter", KivoThreadPriorityHigh, [] {
            kivo_delay_tick(3);
            kivo_thread_flags_set(waiter, 0x1);
        });
        at_interrupt(6000, [] { kivo_thread_flags_set(waiter, 0x2); });
        // 0x1 arrives at tick 3 from Setter and 0x2 at 6000 us from the interrupt. WaitAll returns
        // 0x3 only when both are in, at tick 6.
        EXPECT_EQ(0x3u, kivo_thread_flags_wait(0x3, KivoFlagWaitAll, 20));
        EXPECT_EQ(6u, kivo_get_tick());
        spawn("Late", KivoThreadPriorityHigh, [] {
            kivo_delay_tick(2);
            kivo_thread_flags_set(waiter, 0x1);
        });
        // Late sets 0x1 at tick 8, but 0x2 never comes again, so the wait runs out 10 ticks after
        // it began at tick 6.
        EXPECT_EQ((uint32_t)KivoFlagErrorTimeout, kivo_thread_flags_wait(0x3, KivoFlagWaitAll, 10));
        EXPECT_EQ(16u, kivo_get_tick()) << "the time-out counts from the first wait";
    }));
}

// Equal priorities take turns on each tick of processor time they use.
TEST(Scheduling, TimeSlicesBetweenEqualPriorities) {
    EXPECT_EQ(0, run_scenario([] {
        for(const char* name : {"A", "B"}) {
            // Both bodies spend 1 ms of processor time per pass, so each mark starts a new tick.
            spawn(name, KivoThreadPriorityNormal, [name] {
                for(int i = 0; i < 3; i++) {
                    mark(name);
                    kivo_delay_us(1000);
                }
            });
        }
        // Below A and B, so they run. The 10-tick sleep outlasts their 6 ms of work.
        kivo_thread_set_current_priority(KivoThreadPriorityLow);
        kivo_delay_tick(10);
    }));
    EXPECT_EQ("A@0 B@1 A@2 B@3 A@4 B@5", marks_text());
}

// Runs one fixed mixed run and returns its marks. Three producers at priorities 15 to 17 put five
// values each. Seven interrupts put values with time-out 0. The consumer marks each value with its
// microsecond time until 20 ticks pass with nothing received.
std::string scenario_trace() {
    run_scenario([] {
        static KivoMessageQueue* q;
        q = kivo_message_queue_alloc(4, sizeof(int));
        for(int p = 0; p < 3; p++) {
            spawn(("P" + std::to_string(p)).c_str(), (KivoThreadPriority)(15 + p), [p] {
                for(int i = 0; i < 5; i++) {
                    int v = p * 10 + i;
                    // The queue holds 4 ints, so producers block here whenever the consumer falls
                    // behind.
                    kivo_message_queue_put(q, &v, KivoWaitForever);
                    kivo_delay_us(300 * (p + 1));
                    kivo_delay_tick(p);
                }
            });
        }
        for(int i = 0; i < 7; i++) {
            // Due at 50, 750, …, 4250 us. With time-out 0 a put into a full queue is lost.
            at_interrupt(700 * i + 50, [i] {
                int v = 100 + i;
                kivo_message_queue_put(q, &v, 0);
            });
        }
        int v;
        while(kivo_message_queue_get(q, &v, 20) == KivoStatusOk) {
            mark(std::to_string(v) + "/" + std::to_string(sim_kernel_now_us()));
        }
    });
    return marks_text();
}

TEST(Scheduling, SameRunSameTrace) {
    // A trace over 100 characters shows the run did real work before its reruns are compared.
    std::string first = scenario_trace();
    EXPECT_GT(first.size(), 100u);
    // Three reruns must give exactly the same trace.
    for(int i = 0; i < 3; i++) EXPECT_EQ(first, scenario_trace());
}

TEST(Scheduling, DeadlockReportNamesWaits) {
    static std::string report;
    report.clear();
    // Zero-initialised, with only the report writer set. The deadlock report is collected into
    // report.
    SimKernelConfig config{};
    config.report_writer = [](const char* text, void*) { report += text; };
    int status = run_scenario(
        [] {
            static KivoMutex* a;
            a = kivo_mutex_alloc(KivoMutexTypeNormal);
            static KivoMutex* b;
            b = kivo_mutex_alloc(KivoMutexTypeNormal);
            // Test holds a. Other takes b and then waits for a, while Test waits for b: each waits
            // forever on the other.
            kivo_mutex_acquire(a, KivoWaitForever);
            spawn("Other", KivoThreadPriorityNormal, [] {
                kivo_mutex_acquire(b, KivoWaitForever);
                kivo_mutex_acquire(a, KivoWaitForever);
            });
            // One tick lets Other take b before Test asks for it.
            kivo_delay_tick(1);
            kivo_mutex_acquire(b, KivoWaitForever);
        },
        &config);
    // With every thread blocked for good, run_scenario returns SIM_KERNEL_EXIT_DEADLOCK instead of
    // hanging.
    EXPECT_EQ(SIM_KERNEL_EXIT_DEADLOCK, status);
    EXPECT_NE(std::string::npos, report.find("\"Test\" priority 16: blocked waiting for mutex")) << report;
    EXPECT_NE(std::string::npos, report.find("held by \"Other\", forever")) << report;
    EXPECT_NE(std::string::npos, report.find("held by \"Test\", forever")) << report;
    // The report also lists the kernel's own waiting tasks, Init and TimersSrv, with their
    // priorities.
    EXPECT_NE(std::string::npos, report.find("\"Init\" priority 4: blocked waiting for message in queue")) << report;
    EXPECT_NE(std::string::npos, report.find("\"TimersSrv\" priority 2: blocked")) << report;
}

} // namespace
