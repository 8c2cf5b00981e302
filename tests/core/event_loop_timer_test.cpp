// Event-loop timers and the tick, to the tick on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"

namespace {

// Each test clears this log first and then compares it with the full expected sequence, so any
// extra or missing entry fails the test.
std::vector<std::string> trace;

// Stamps each entry with the current virtual tick, so an expected entry such as "fire@350" checks
// both the order of events and the exact tick.
void note(const std::string& what) {
    trace.push_back(what + "@" + std::to_string(kivo_get_tick()));
}

// Shared by setup and the callbacks through their context pointer. It lives on the stack of the
// run_loop lambda, so it stays valid until kivo_event_loop_run returns. fired counts callback
// invocations so a test can stop after the Nth one.
struct Scenario {
    KivoEventLoop* loop;
    KivoEventLoopTimer* timer;
    KivoEventLoopTimer* other;
    int fired = 0;
};

// Runs `setup` in a fresh loop, then the loop until something stops it.
void run_loop(void (*setup)(Scenario&)) {
    // The run must finish with status 0; on failure the run's log is printed with the assertion.
    CoreRunResult result = core_run([setup] {
        // Value-initialised: both timer pointers start null and fired starts at 0.
        Scenario s{};
        s.loop = kivo_event_loop_alloc();
        setup(s);
        // Returns only once a callback calls kivo_event_loop_stop, so "stopped" is always the last
        // trace entry and carries the tick of the stop.
        kivo_event_loop_run(s.loop);
        note("stopped");
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

// A custom event that blocks the loop's thread for `ticks`, as a long callback would.
void block_loop(Scenario& s, uint32_t ticks) {
    // The callback is a captureless lambda passed as a plain function pointer, so the tick count
    // reaches it through this static. Only one blocking setup can be live at a time.
    static uint32_t block_ticks;
    block_ticks = ticks;
    kivo_event_loop_set_custom_event_callback(
        s.loop, [](uint32_t, void*) { kivo_delay_tick(block_ticks); }, nullptr);
    // Raising event 1 during setup makes the blocking callback run on the loop's first pass,
    // before any timer is 100 ticks old.
    kivo_event_loop_set_custom_event(s.loop, 1);
}

// A period of 100 with the loop blocked until tick 350: the due times 100, 200 and 300 collapse
// into one late fire at 350. The next fire lands at 400, on the original multiple-of-100 phase,
// not at 450.
TEST(EventLoopTimer, PeriodicTimerSkipsMissedPeriodsAndKeepsItsPhase) {
    trace.clear();
    run_loop([](Scenario& s) {
        s.timer = kivo_event_loop_timer_alloc(
            s.loop,
            [](void* context) {
                auto* scenario = static_cast<Scenario*>(context);
                note("fire");
                if(++scenario->fired == 2) {
                    // The timer is freed from inside its own callback and the loop is stopped in
                    // the same call, so nothing fires after 400.
                    kivo_event_loop_timer_free(scenario->timer);
                    kivo_event_loop_stop(scenario->loop);
                }
            },
            KivoEventLoopTimerTypePeriodic, &s);
        kivo_event_loop_timer_start(s.timer, 100);
        block_loop(s, 350);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"fire@350", "fire@400", "stopped@400"}));
}

// With a 33-tick tick and the loop blocked until 100, the ticks due at 33, 66 and 99 all run at
// 100. The fourth comes at 132 (4 × 33), so the phase is kept rather than restarting from 100.
TEST(EventLoopTimer, LateTickCatchesUp) {
    trace.clear();
    run_loop([](Scenario& s) {
        kivo_event_loop_tick_set(
            s.loop, 33,
            [](void* context) {
                auto* scenario = static_cast<Scenario*>(context);
                note("tick");
                if(++scenario->fired == 4) kivo_event_loop_stop(scenario->loop);
            },
            &s);
        block_loop(s, 100);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"tick@100", "tick@100", "tick@100", "tick@132", "stopped@132"}));
}

TEST(EventLoopTimer, RequestsAreAppliedByTheLoop) {
    trace.clear();
    run_loop([](Scenario& s) {
        // Started and queried in the same callback: still the previous state.
        s.timer = kivo_event_loop_timer_alloc(
            s.loop,
            [](void* context) {
                auto* scenario = static_cast<Scenario*>(context);
                // Called inside a once timer's callback, this reports 0: the timer no longer
                // counts as running while it fires.
                note(std::string("fire running=") + (kivo_event_loop_timer_is_running(scenario->timer) ? "1" : "0"));
                kivo_event_loop_stop(scenario->loop);
            },
            KivoEventLoopTimerTypeOnce, &s);
        kivo_event_loop_set_custom_event_callback(
            s.loop,
            [](uint32_t events, void* context) {
                auto* scenario = static_cast<Scenario*>(context);
                // Event 1 is the pass that requests the start; event 2 is the following pass,
                // where the loop has already applied it.
                if(events == 1) {
                    // The start is only queued here, which is why the query just below still sees
                    // running=0.
                    kivo_event_loop_timer_start(scenario->timer, 20);
                    note(std::string("started running=") +
                         (kivo_event_loop_timer_is_running(scenario->timer) ? "1" : "0"));
                    // Raising event 2 brings this callback back on the loop's next pass, still at
                    // tick 0. By then the start has been applied, so running, remaining and
                    // interval all reflect it.
                    kivo_event_loop_set_custom_event(scenario->loop, 2);
                } else {
                    note(std::string("next pass running=") +
                         (kivo_event_loop_timer_is_running(scenario->timer) ? "1" : "0") + " remaining=" +
                         std::to_string(kivo_event_loop_timer_get_remaining_time(scenario->timer)) +
                         " interval=" + std::to_string(kivo_event_loop_timer_get_interval(scenario->timer)));
                }
            },
            &s);
        kivo_event_loop_set_custom_event(s.loop, 1);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"started running=0@0", "next pass running=1 remaining=20 interval=20@0",
                                               "fire running=0@20", "stopped@20"}));
}

TEST(EventLoopTimer, OnlyTheLastRequestCounts) {
    // Each case issues a sequence of requests on one timer before the loop first runs. expected is
    // the whole trace, with a second timer ending every run at tick 50.
    struct Case {
        const char* name;
        void (*requests)(KivoEventLoopTimer*);
        std::vector<std::string> expected;
    };
    for(const Case& c : std::vector<Case>{
            {"start, stop",
             [](KivoEventLoopTimer* t) {
                 kivo_event_loop_timer_start(t, 10);
                 kivo_event_loop_timer_stop(t);
             },
             {"end@50", "stopped@50"}},
            {"start, stop, start",
             [](KivoEventLoopTimer* t) {
                 kivo_event_loop_timer_start(t, 10);
                 kivo_event_loop_timer_stop(t);
                 kivo_event_loop_timer_start(t, 30);
             },
             {"fire@30", "end@50", "stopped@50"}},
            {"start, restart",
             [](KivoEventLoopTimer* t) {
                 kivo_event_loop_timer_start(t, 15);
                 kivo_event_loop_timer_restart(t); // the interval in force is still 0
             },
             {"fire@0", "end@50", "stopped@50"}},
        }) {
        trace.clear();
        // Static because the setup lambda below must be captureless to convert to run_loop's
        // function-pointer parameter. It is reassigned before each case runs.
        static void (*requests)(KivoEventLoopTimer*);
        requests = c.requests;
        run_loop([](Scenario& s) {
            // Any fire of this timer shows up as "fire" in the trace. A case that expects no fire
            // therefore proves that its net request was a stop.
            s.timer = kivo_event_loop_timer_alloc(s.loop, [](void*) { note("fire"); }, KivoEventLoopTimerTypeOnce, &s);
            s.other = kivo_event_loop_timer_alloc(
                s.loop,
                [](void* context) {
                    note("end");
                    kivo_event_loop_stop(static_cast<Scenario*>(context)->loop);
                },
                KivoEventLoopTimerTypeOnce, &s);
            // This end timer bounds every case at tick 50, so a stopped timer shows up as no
            // "fire" entry before "end@50".
            kivo_event_loop_timer_start(s.other, 50);
            requests(s.timer);
        });
        EXPECT_EQ(trace, c.expected) << c.name;
    }
}

TEST(EventLoopTimer, EqualTimersFireInStartOrderOnePerPass) {
    trace.clear();
    run_loop([](Scenario& s) {
        auto callback = [](void* context) {
            auto* scenario = static_cast<Scenario*>(context);
            // fired is still 0 only for whichever timer fires first, so the label shows the firing
            // order.
            note(scenario->fired == 0 ? "first" : "second");
            // The second timer is still due but waits for the next pass.
            if(scenario->fired++ == 0) kivo_event_loop_set_custom_event(scenario->loop, 1);
            else kivo_event_loop_stop(scenario->loop);
        };
        // Logs "between" only if the loop runs a custom-event pass between the two timers due at
        // the same tick.
        kivo_event_loop_set_custom_event_callback(s.loop, [](uint32_t, void*) { note("between"); }, nullptr);
        s.timer = kivo_event_loop_timer_alloc(s.loop, callback, KivoEventLoopTimerTypeOnce, &s);
        // Both timers share one callback and one Scenario. They differ only in start order, which
        // decides which fires first.
        s.other = kivo_event_loop_timer_alloc(s.loop, callback, KivoEventLoopTimerTypeOnce, &s);
        kivo_event_loop_timer_start(s.timer, 25);
        kivo_event_loop_timer_start(s.other, 25);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"first@25", "between@25", "second@25", "stopped@25"}));
}

TEST(EventLoopTimer, TimerDueWithTheTickDelaysTheTickByOnePass) {
    trace.clear();
    run_loop([](Scenario& s) {
        // The timer is started before the tick is set, and both become due at 50. The trace
        // expects the timer first and the tick on a later pass at the same tick.
        s.timer = kivo_event_loop_timer_alloc(s.loop, [](void*) { note("timer"); }, KivoEventLoopTimerTypeOnce, &s);
        kivo_event_loop_timer_start(s.timer, 50);
        kivo_event_loop_tick_set(
            s.loop, 50,
            [](void* context) {
                note("tick");
                kivo_event_loop_stop(static_cast<Scenario*>(context)->loop);
            },
            &s);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"timer@50", "tick@50", "stopped@50"}));
}

TEST(EventLoopTimer, StoppingTheFiringTimerFromItsCallback) {
    trace.clear();
    run_loop([](Scenario& s) {
        s.timer = kivo_event_loop_timer_alloc(
            s.loop,
            [](void* context) {
                auto* scenario = static_cast<Scenario*>(context);
                note("fire");
                // Stopping on the third fire (tick 30) takes effect even though the timer is
                // periodic and its callback is the one running. No fire appears before the other
                // timer stops the loop at 100.
                if(++scenario->fired == 3) kivo_event_loop_timer_stop(scenario->timer);
            },
            KivoEventLoopTimerTypePeriodic, &s);
        kivo_event_loop_timer_start(s.timer, 10);
        s.other = kivo_event_loop_timer_alloc(
            s.loop, [](void* context) { kivo_event_loop_stop(static_cast<Scenario*>(context)->loop); },
            KivoEventLoopTimerTypeOnce, &s);
        kivo_event_loop_timer_start(s.other, 100);
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"fire@10", "fire@20", "fire@30", "stopped@100"}));
}

TEST(EventLoopTimer, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*body)();
    };
    // Each body runs in its own core_run below, so the crash one case provokes does not carry into
    // the next.
    for(const Case& c : std::vector<Case>{
            {"free twice",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoEventLoopTimer* timer =
                     kivo_event_loop_timer_alloc(loop, [](void*) {}, KivoEventLoopTimerTypeOnce, nullptr);
                 kivo_event_loop_timer_free(timer);
                 kivo_event_loop_timer_free(timer);
             }},
            {"start after free",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoEventLoopTimer* timer =
                     kivo_event_loop_timer_alloc(loop, [](void*) {}, KivoEventLoopTimerTypeOnce, nullptr);
                 kivo_event_loop_timer_free(timer);
                 kivo_event_loop_timer_start(timer, 5);
             }},
            {"tick of zero ticks",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 // A period of zero ticks is rejected with a check failure.
                 kivo_event_loop_tick_set(loop, 0, [](void*) {}, nullptr);
             }},
            {"unknown timer type",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 // An integer cast into the timer-type enum is passed; the allocator rejects the
                 // type.
                 kivo_event_loop_timer_alloc(loop, [](void*) {}, (KivoEventLoopTimerType)2, nullptr);
             }},
            {"timer request from another thread",
             [] {
                 // Static because the thread entry is a captureless lambda started with a null
                 // context, so the timer reaches it only through this variable.
                 static KivoEventLoopTimer* timer;
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 timer = kivo_event_loop_timer_alloc(loop, [](void*) {}, KivoEventLoopTimerTypeOnce, nullptr);
                 KivoThread* other = kivo_thread_alloc_ex("Other", 4096, [](void*) -> int32_t {
                     // Starting a timer from a thread other than the one that created the loop is
                     // checked and crashes the run.
                     kivo_event_loop_timer_start(timer, 5);
                     return 0;
                 }, nullptr);
                 kivo_thread_start(other);
                 kivo_thread_join(other);
             }},
        }) {
        CoreRunResult result = core_run(c.body);
        EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH) << c.what;
        // The search text includes the closing bracket of the log prefix, so it matches the check
        // message only where it directly follows that prefix.
        EXPECT_NE(result.log.find("] kivo_check failed"), std::string::npos) << c.what << "\n" << result.log;
    }
}

} // namespace
