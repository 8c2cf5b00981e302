// Synchronisation objects, timers and kernel services of the core, checked to the
// tick on the simulated CPU.
#include "scenario.h"

#include <gtest/gtest.h>

namespace {

// delay_ms adds one tick to its argument, so 1 ms takes the tick from t0 to t0 + 2 and 10 ms then
// adds 11 more to reach t0 + 13. delay_tick adds exactly its count: t0 + 13 + 5 = t0 + 18.
// delay_us is checked against the microsecond clock, not the tick.
TEST(KernelServices, DelaysSleepExactTicks) {
    EXPECT_EQ(0, run_scenario([] {
        uint32_t t0 = kivo_get_tick();
        kivo_delay_ms(1);
        EXPECT_EQ(t0 + 2, kivo_get_tick()) << "delay_ms(1) sleeps ms + 1 ticks";
        kivo_delay_ms(10);
        EXPECT_EQ(t0 + 13, kivo_get_tick());
        kivo_delay_tick(5);
        EXPECT_EQ(t0 + 18, kivo_get_tick());
        uint64_t us = sim_kernel_now_us();
        kivo_delay_us(1500);
        EXPECT_EQ(us + 1500, sim_kernel_now_us());
        // A tick is one millisecond here, so 42 ms converts to exactly 42 ticks.
        EXPECT_EQ(42u, kivo_ms_to_ticks(42));
        EXPECT_TRUE(kivo_kernel_is_running());
        EXPECT_FALSE(kivo_kernel_is_irq_or_masked());
    }));
}

// Spawning Peer does not preempt the test thread, so "before" comes first. The zero delay then
// gives Peer its turn without any tick passing, which is why all three marks carry time 0.
TEST(KernelServices, DelayZeroOnlyYieldsToEqualPriority) {
    EXPECT_EQ(0, run_scenario([] {
        spawn("Peer", KivoThreadPriorityNormal, [] { mark("peer"); });
        mark("before");
        // A zero delay yields but does not sleep, so the tick stays at 0.
        kivo_delay_ms(0);
        mark("after");
    }));
    EXPECT_EQ("before@0 peer@0 after@0", marks_text());
}

// With interrupts masked, a delay cannot block, so it spends the 2 ms as 2000 us on the
// microsecond clock. Unmasked, an interrupt handler sees itself in interrupt context.
TEST(KernelServices, MaskedOrInterruptContext) {
    EXPECT_EQ(0, run_scenario([] {
        KIVO_CRITICAL_ENTER();
        EXPECT_TRUE(kivo_kernel_is_irq_or_masked());
        uint64_t us = sim_kernel_now_us();
        kivo_delay_ms(2); // busy-waits while masked
        EXPECT_EQ(us + 2000, sim_kernel_now_us());
        KIVO_CRITICAL_EXIT();
        EXPECT_FALSE(kivo_kernel_is_irq_or_masked());
        // Static so the capture-less interrupt lambda can write it. The handler runs at 100 us,
        // inside the 1 ms delay that follows.
        static bool in_isr = false;
        at_interrupt(100, [] { in_isr = kivo_kernel_is_irq_or_masked(); });
        kivo_delay_ms(1);
        EXPECT_TRUE(in_isr);
    }));
}

// Loops that wait without blocking end on the device, because everything in them
// takes time: tick reads, yields, kernel calls that poll and find nothing. Each
// loop here is bounded by an iteration count, so a simulator that lets no time pass
// in them fails the checks instead of hanging.
TEST(KernelServices, SpinningLoopsLetTimePass) {
    // Each loop stops at this many passes. Reaching it means simulated time did not advance, and
    // the checks after the loop fail.
    static constexpr long kBound = 1000000;
    // volatile so each pass re-reads the value the interrupt handler writes. Static so the
    // capture-less lambdas can reach it.
    static volatile bool flag;
    EXPECT_EQ(0, run_scenario([] {
        // Yielding until an interrupt sets a flag.
        flag = false;
        // The yield loop must end exactly when the 1000 us interrupt runs, with no further time
        // spent.
        const uint64_t start_us = sim_kernel_now_us();
        at_interrupt(1000, [] { flag = true; });
        long n = 0;
        while(!flag && n < kBound) {
            kivo_thread_yield();
            n++;
        }
        EXPECT_TRUE(flag) << "yield loop";
        EXPECT_EQ(start_us + 1000, sim_kernel_now_us()) << "ends with the interrupt";

        // Reading the tick until 5 ticks have passed.
        uint32_t t0 = kivo_get_tick();
        n = 0;
        while(kivo_get_tick() - t0 < 5 && n < kBound) n++;
        // Exactly 5: the loop may not overshoot to a later tick.
        EXPECT_EQ(t0 + 5, kivo_get_tick()) << "tick loop";

        // Polling a queue, a semaphore and the thread flags with no time-out until an
        // interrupt fills them.
        static KivoMessageQueue* queue;
        // Static, like queue and self, so the capture-less interrupt handler below can reach them.
        static KivoSemaphore* semaphore;
        static KivoThreadId self;
        // Room for one int, so the handler's single put fills it.
        queue = kivo_message_queue_alloc(1, sizeof(int));
        // Maximum 1, initial 0: every acquire fails until the handler releases.
        semaphore = kivo_semaphore_alloc(1, 0);
        self = kivo_thread_get_current_id();
        // At 2000 us one handler fills all three objects, so each poll loop below ends at or after
        // that time.
        at_interrupt(2000, [] {
            int v = 7;
            kivo_message_queue_put(queue, &v, 0);
            kivo_semaphore_release(semaphore);
            kivo_thread_flags_set(self, 0x4);
        });
        int v = 0;
        n = 0;
        while(kivo_message_queue_get(queue, &v, 0) != KivoStatusOk && n < kBound) n++;
        EXPECT_EQ(7, v) << "queue poll";
        n = 0;
        while(kivo_semaphore_acquire(semaphore, 0) != KivoStatusOk && n < kBound) n++;
        // The release happened in the same handler as the put, so this loop may succeed at its
        // first call. Only the bound is checked.
        EXPECT_LT(n, kBound) << "semaphore poll";
        n = 0;
        while(kivo_thread_flags_wait(0x4, KivoFlagWaitAny, 0) != 0x4 && n < kBound) n++;
        EXPECT_LT(n, kBound) << "thread flag poll";

        // An event loop with a periodic timer of interval 0 beside one of 3 ticks.
        static long zero_calls;
        static bool other_fired;
        // Reset on every run because a static local is initialised only once per process.
        zero_calls = 0;
        other_fired = false;
        static KivoEventLoop* loop;
        loop = kivo_event_loop_alloc();
        // Started with interval 0, this periodic timer is due again on every pass of the loop. It
        // stops the loop itself only after kBound calls.
        KivoEventLoopTimer* zero = kivo_event_loop_timer_alloc(
            loop,
            [](void*) {
                if(++zero_calls >= kBound) kivo_event_loop_stop(loop);
            },
            KivoEventLoopTimerTypePeriodic,
            nullptr);
        // A once timer due after 3 ticks. It fires only if the zero-interval timer lets ticks
        // pass.
        KivoEventLoopTimer* other = kivo_event_loop_timer_alloc(
            loop,
            [](void*) {
                other_fired = true;
                kivo_event_loop_stop(loop);
            },
            KivoEventLoopTimerTypeOnce,
            nullptr);
        kivo_event_loop_timer_start(zero, 0);
        kivo_event_loop_timer_start(other, 3);
        // Runs until one of the two callbacks calls kivo_event_loop_stop.
        kivo_event_loop_run(loop);
        EXPECT_TRUE(other_fired) << "event loop timer of interval 0";
        // Fewer than kBound calls means the 3-tick timer, not the counter, ended the loop.
        EXPECT_LT(zero_calls, kBound);
        // Both timers are freed before the loop they belong to.
        kivo_event_loop_timer_free(zero);
        kivo_event_loop_timer_free(other);
        kivo_event_loop_free(loop);
    }));
}

// 26843545 us is the largest delay accepted. One microsecond more fails a kivo_check, which ends
// the run with exit code 3.
TEST(KernelServicesDeathTest, DelayUsMustFitTheCycleCounter) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // rather than a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // run_scenario returns the run's exit status; passing it to exit lets EXPECT_EXIT compare it.
    EXPECT_EXIT(exit(run_scenario([] { kivo_delay_us(26843545); })), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(run_scenario([] { kivo_delay_us(26843546); })), testing::ExitedWithCode(3), "kivo_check failed");
}

// A blocking delay inside an interrupt handler fails the check. The message names the interrupt as
// "[ISR 0]".
TEST(KernelServicesDeathTest, DelayFromInterruptStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        exit(run_scenario([] {
            // Runs at 10 us, during the one-tick delay below.
            at_interrupt(10, [] { kivo_delay_tick(1); });
            kivo_delay_tick(1);
        })),
        testing::ExitedWithCode(3),
        "\\[ISR 0\\] kivo_check failed");
}

TEST(MessageQueue, TimeoutsAndFullQueue) {
    EXPECT_EQ(0, run_scenario([] {
        KivoMessageQueue* q = kivo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 0;
        // A time-out of 0 on an empty queue reports ErrorResource, not ErrorTimeout, and costs no
        // tick.
        EXPECT_EQ(KivoStatusErrorResource, kivo_message_queue_get(q, &v, 0));
        EXPECT_EQ(0u, kivo_get_tick());
        // With a time-out of 10 the call blocks for the full 10 ticks and then reports
        // ErrorTimeout.
        EXPECT_EQ(KivoStatusErrorTimeout, kivo_message_queue_get(q, &v, 10));
        EXPECT_EQ(10u, kivo_get_tick());
        v = 1;
        EXPECT_EQ(KivoStatusOk, kivo_message_queue_put(q, &v, 0));
        v = 2;
        EXPECT_EQ(KivoStatusOk, kivo_message_queue_put(q, &v, 0));
        // Capacity is 2, so a third put with time-out 0 fails with ErrorResource.
        EXPECT_EQ(KivoStatusErrorResource, kivo_message_queue_put(q, &v, 0));
        // Waiting 3 ticks on a full queue moves the tick from 10 to 13.
        EXPECT_EQ(KivoStatusErrorTimeout, kivo_message_queue_put(q, &v, 3));
        EXPECT_EQ(13u, kivo_get_tick());
        // A null message is refused with ErrorParameter even though the queue is also full.
        EXPECT_EQ(KivoStatusErrorParameter, kivo_message_queue_put(q, nullptr, 0));
        EXPECT_EQ(2u, kivo_message_queue_get_count(q));
        EXPECT_EQ(0u, kivo_message_queue_get_space(q));
        // Messages come out oldest first, so the first get returns 1.
        EXPECT_EQ(KivoStatusOk, kivo_message_queue_get(q, &v, 0));
        EXPECT_EQ(1u, v);
        kivo_message_queue_free(q);
    }));
}

// Checks that an interrupt's put wakes a blocked receiver at the interrupt's own time.
TEST(MessageQueue, BlockedReceiverGetsMessageFromInterruptAtItsTime) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoMessageQueue* q;
        q = kivo_message_queue_alloc(1, sizeof(uint32_t));
        at_interrupt(7500, [] {
            uint32_t v = 77;
            // In an interrupt a non-zero time-out is a parameter error. The message is not stored,
            // as the count of 0 shows.
            EXPECT_EQ(KivoStatusErrorParameter, kivo_message_queue_put(q, &v, 5)) << "time-out in an interrupt";
            EXPECT_EQ(0u, kivo_message_queue_get_count(q));
            EXPECT_EQ(KivoStatusOk, kivo_message_queue_put(q, &v, 0));
            EXPECT_EQ(KivoStatusErrorResource, kivo_message_queue_put(q, &v, 0)) << "full";
            EXPECT_EQ(0u, kivo_message_queue_get_space(q));
        });
        uint32_t v = 0;
        // Blocks from tick 0 with 100 ticks of time-out. The handler at 7500 us supplies the
        // message long before that.
        EXPECT_EQ(KivoStatusOk, kivo_message_queue_get(q, &v, 100));
        EXPECT_EQ(77u, v);
        // 7500 us lies between ticks 7 and 8. The receiver runs at once, not at the next tick.
        EXPECT_EQ(7500u, sim_kernel_now_us()) << "woken when the interrupt ran";
    }));
}

// Calls that an interrupt handler may not make, or may make only without waiting.
TEST(InterruptRules, ResultsInInterruptContext) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoMutex* mutex;
        mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
        static KivoSemaphore* sem;
        // Maximum 2, initial 1.
        sem = kivo_semaphore_alloc(2, 1);
        static KivoStreamBuffer* sb;
        // 8 bytes of storage, trigger level 1.
        sb = kivo_stream_buffer_alloc(8, 1);
        static bool done = false;
        at_interrupt(10, [] {
            // Mutex calls from an interrupt return ErrorISR.
            EXPECT_EQ(KivoStatusErrorISR, kivo_mutex_acquire(mutex, 0));
            EXPECT_EQ(KivoStatusErrorISR, kivo_mutex_release(mutex));
            EXPECT_EQ(nullptr, kivo_mutex_get_owner(mutex));
            // Inside an interrupt a semaphore acquire with a non-zero time-out is a parameter
            // error, but time-out 0 works. Count: 1 → 0, then a failed acquire, then two releases
            // to the maximum of 2.
            EXPECT_EQ(KivoStatusErrorParameter, kivo_semaphore_acquire(sem, 1));
            EXPECT_EQ(KivoStatusOk, kivo_semaphore_acquire(sem, 0));
            EXPECT_EQ(KivoStatusErrorResource, kivo_semaphore_acquire(sem, 0));
            EXPECT_EQ(KivoStatusOk, kivo_semaphore_release(sem));
            EXPECT_EQ(KivoStatusOk, kivo_semaphore_release(sem));
            EXPECT_EQ(KivoStatusErrorResource, kivo_semaphore_release(sem)) << "at its maximum";
            // The 1000-tick time-out is not waited out in interrupt context. Only the 8 bytes that
            // fit out of 10 are stored and counted.
            EXPECT_EQ(8u, kivo_stream_buffer_send(sb, "0123456789", 10, 1000));
            EXPECT_EQ((uint32_t)KivoFlagErrorISR, kivo_thread_flags_wait(1, KivoFlagWaitAny, 0));
            // The current id read inside an interrupt yields the appid "system".
            EXPECT_STREQ("system", kivo_thread_get_appid(kivo_thread_get_current_id()));
            done = true;
        });
        // The handler is due at 10 us, within this one-tick sleep, so done is set when it returns.
        kivo_delay_tick(1);
        EXPECT_TRUE(done);
        // 1 initial − 1 acquired + 2 released = 2, as left by the handler.
        EXPECT_EQ(2u, kivo_semaphore_get_count(sem));
        EXPECT_EQ(8u, kivo_stream_buffer_bytes_available(sb));
    }));
}

// A semaphore with maximum 1 and initial 1 acts as binary. A second acquire fails with
// ErrorResource at once, or with ErrorTimeout after the 4 ticks it waited. Releasing past the
// maximum fails with ErrorResource.
TEST(Semaphore, BinaryAndCounting) {
    EXPECT_EQ(0, run_scenario([] {
        KivoSemaphore* bin = kivo_semaphore_alloc(1, 1);
        EXPECT_EQ(KivoStatusOk, kivo_semaphore_acquire(bin, 0));
        EXPECT_EQ(KivoStatusErrorResource, kivo_semaphore_acquire(bin, 0));
        EXPECT_EQ(KivoStatusErrorTimeout, kivo_semaphore_acquire(bin, 4));
        EXPECT_EQ(4u, kivo_get_tick());
        EXPECT_EQ(KivoStatusOk, kivo_semaphore_release(bin));
        EXPECT_EQ(KivoStatusErrorResource, kivo_semaphore_release(bin));
        KivoSemaphore* empty = kivo_semaphore_alloc(1, 0);
        EXPECT_EQ(0u, kivo_semaphore_get_count(empty));
        // Maximum 3 with count 2 leaves space for 1.
        KivoSemaphore* counting = kivo_semaphore_alloc(3, 2);
        EXPECT_EQ(2u, kivo_semaphore_get_count(counting));
        EXPECT_EQ(1u, kivo_semaphore_get_space(counting));
        kivo_semaphore_free(bin);
        kivo_semaphore_free(empty);
        kivo_semaphore_free(counting);
    }));
}

// An initial count above the maximum stops the run, and so does a maximum of 0.
TEST(SemaphoreDeathTest, InitialAboveMaximumStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(run_scenario([] { kivo_semaphore_alloc(1, 2); })), testing::ExitedWithCode(3), "kivo_check failed");
    EXPECT_EXIT(exit(run_scenario([] { kivo_semaphore_alloc(0, 0); })), testing::ExitedWithCode(3), "kivo_check failed");
}

TEST(Mutex, OwnershipAndRecursion) {
    EXPECT_EQ(0, run_scenario([] {
        KivoMutex* normal = kivo_mutex_alloc(KivoMutexTypeNormal);
        // Releasing a mutex nobody holds fails with ErrorResource.
        EXPECT_EQ(KivoStatusErrorResource, kivo_mutex_release(normal)) << "not held";
        EXPECT_EQ(KivoStatusOk, kivo_mutex_acquire(normal, 0));
        EXPECT_EQ(kivo_thread_get_current_id(), kivo_mutex_get_owner(normal));
        EXPECT_EQ(KivoStatusErrorResource, kivo_mutex_acquire(normal, 0)) << "a normal mutex does not nest";
        // A normal mutex held by its own caller cannot be taken again. The waiter times out after
        // 2 ticks instead of locking up.
        EXPECT_EQ(KivoStatusErrorTimeout, kivo_mutex_acquire(normal, 2));
        // Static so the capture-less thread lambda can reach the mutex.
        static KivoMutex* shared = normal;
        static KivoStatus other_release;
        // Other tries to release a mutex held by the test thread. Its result is kept in a static
        // for the check after the join.
        KivoThread* other = spawn("Other", KivoThreadPriorityHigh, [] { other_release = kivo_mutex_release(shared); });
        kivo_thread_join(other);
        EXPECT_EQ(KivoStatusErrorResource, other_release) << "only the owner releases";
        kivo_thread_free(other);
        EXPECT_EQ(KivoStatusOk, kivo_mutex_release(normal));
        EXPECT_EQ(nullptr, kivo_mutex_get_owner(normal));

        // A recursive mutex counts acquisitions: after two acquires, the first release leaves it
        // held. The second release frees it, and a third fails with ErrorResource.
        KivoMutex* recursive = kivo_mutex_alloc(KivoMutexTypeRecursive);
        EXPECT_EQ(KivoStatusOk, kivo_mutex_acquire(recursive, 0));
        EXPECT_EQ(KivoStatusOk, kivo_mutex_acquire(recursive, 0));
        EXPECT_EQ(KivoStatusOk, kivo_mutex_release(recursive));
        EXPECT_EQ(kivo_thread_get_current_id(), kivo_mutex_get_owner(recursive)) << "still held once";
        EXPECT_EQ(KivoStatusOk, kivo_mutex_release(recursive));
        EXPECT_EQ(KivoStatusErrorResource, kivo_mutex_release(recursive));
        kivo_mutex_free(normal);
        kivo_mutex_free(recursive);
    }));
}

// A type value the allocator does not accept ends the run with code 3 and a "Fatal Error" message,
// not a kivo_check failure.
TEST(MutexDeathTest, UnknownTypeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        exit(run_scenario([] { kivo_mutex_alloc((KivoMutexType)2); })), testing::ExitedWithCode(3), "Fatal Error");
}

// Low holds the mutex that High needs while Mid wants the processor: Low inherits
// High's priority, so Mid cannot hold High up.
TEST(Mutex, PriorityInheritance) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoMutex* m;
        m = kivo_mutex_alloc(KivoMutexTypeNormal);
        static KivoSemaphore* go;
        go = kivo_semaphore_alloc(2, 0);
        // Above every thread spawned next, so none of them runs until the test thread drops to
        // Lowest.
        kivo_thread_set_current_priority((KivoThreadPriority)20); // the scenario directs
        KivoThread* low = spawn("Low", KivoThreadPriorityLow, [] {
            // Low runs last of the three and takes the mutex at once, since nobody holds it yet.
            kivo_mutex_acquire(m, KivoWaitForever);
            mark("low-holds");
            // Two releases wake both High and Mid, which are blocked on go. High preempts Low,
            // then blocks on the mutex, and Low inherits its priority.
            kivo_semaphore_release(go);
            kivo_semaphore_release(go);
            // delay_us spends processor time instead of sleeping. Mid, which is now ready, could
            // take over here only if Low's priority were below it.
            kivo_delay_us(3000); // work while holding the mutex
            mark("low-prio-" + std::to_string(uxTaskPriorityGet(nullptr)));
            kivo_mutex_release(m);
            mark("low-released-prio-" + std::to_string(uxTaskPriorityGet(nullptr)));
        });
        KivoThread* high = spawn("High", KivoThreadPriorityHighest, [] {
            // High runs first once the test thread lowers itself, and parks on go here.
            kivo_semaphore_acquire(go, KivoWaitForever);
            kivo_mutex_acquire(m, KivoWaitForever);
            mark("high-got");
            kivo_mutex_release(m);
        });
        KivoThread* mid = spawn("Mid", KivoThreadPriorityNormal, [] {
            // Mid parks here as well, before Low starts.
            kivo_semaphore_acquire(go, KivoWaitForever);
            mark("mid-runs");
            kivo_delay_us(5000);
            mark("mid-done");
        });
        // Lowering the test thread lets the three spawned threads run in priority order: High,
        // Mid, Low.
        kivo_thread_set_current_priority(KivoThreadPriorityLowest);
        kivo_thread_join(low);
        kivo_thread_join(high);
        kivo_thread_join(mid);
        kivo_thread_free(low);
        kivo_thread_free(high);
        kivo_thread_free(mid);
    }));
    // Low holds the mutex at tick 0 and works at High's priority 18 until tick 3. Its release
    // hands the mutex to High at once. Mid then runs from tick 3 to 8, and only afterwards can Low
    // record its own priority, 15.
    EXPECT_EQ("low-holds@0 low-prio-18@3 high-got@3 mid-runs@3 mid-done@8 low-released-prio-15@8", marks_text());
}

// The holder gives back what it inherited when the waiter stops waiting.
TEST(Mutex, InheritanceEndsWhenWaiterTimesOut) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoMutex* m;
        m = kivo_mutex_alloc(KivoMutexTypeNormal);
        // Low priority, so the High thread spawned next runs at once and blocks on the held mutex.
        kivo_thread_set_current_priority(KivoThreadPriorityLow);
        kivo_mutex_acquire(m, KivoWaitForever);
        KivoThread* high = spawn("High", KivoThreadPriorityHighest, [] {
            // A 5-tick time-out: the acquire fails at tick 5 and the mark records its status.
            mark("high-" + std::to_string(kivo_mutex_acquire(m, 5)));
        });
        // High already blocked during the spawn, so the holder starts at High's priority.
        mark("holder-" + std::to_string(uxTaskPriorityGet(nullptr)));
        for(int i = 0; i < 8; i++) {
            // Each pass spends 1 ms of processor time, so marks fall at ticks 1 to 8.
            kivo_delay_us(1000);
            mark("holder-" + std::to_string(uxTaskPriorityGet(nullptr)));
        }
        kivo_mutex_release(m);
        kivo_thread_join(high);
        kivo_thread_free(high);
    }));
    // 18 while High waits (ticks 0 to 4). High gives up at 5, and the holder drops back to 15 in
    // the same tick.
    EXPECT_EQ(
        "holder-18@0 holder-18@1 holder-18@2 holder-18@3 holder-18@4 high--2@5 holder-15@5 holder-15@6 holder-15@7 "
        "holder-15@8",
        marks_text());
}

// A holder of two mutexes keeps the priority it inherited through one of them until
// it has given both back, as the device kernel does: releasing the contended one
// first must not let Mid take the processor from it.
TEST(Mutex, InheritedPriorityStaysWhileAnyMutexIsHeld) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoMutex* contended;
        static KivoMutex* other;
        contended = kivo_mutex_alloc(KivoMutexTypeNormal);
        // A second mutex that nobody else ever asks for. Holding it is what keeps Low's raised
        // priority.
        other = kivo_mutex_alloc(KivoMutexTypeRecursive);
        kivo_thread_set_current_priority((KivoThreadPriority)20); // the scenario directs
        KivoThread* low = spawn("Low", KivoThreadPriorityLow, [] {
            kivo_mutex_acquire(other, KivoWaitForever);
            kivo_mutex_acquire(contended, KivoWaitForever);
            // High and Mid both wake at tick 1. High blocks on contended and raises Low to 18,
            // which keeps Mid out.
            kivo_delay_us(2000); // High and Mid arrive meanwhile
            mark("low-" + std::to_string(uxTaskPriorityGet(nullptr)));
            // High becomes ready at 18, equal to Low's inherited priority. It does not preempt
            // Low; it waits for the next time slice.
            kivo_mutex_release(contended);
            mark("low-released-one-" + std::to_string(uxTaskPriorityGet(nullptr)));
            // 2 ms more of processor time. High's turn comes at tick 3 inside it, then Low
            // resumes.
            kivo_delay_us(2000);
            // Low now holds nothing and drops to its own priority. Mid preempts it before the mark
            // below.
            kivo_mutex_release(other);
            mark("low-released-both-" + std::to_string(uxTaskPriorityGet(nullptr)));
        });
        KivoThread* high = spawn("High", KivoThreadPriorityHighest, [] {
            kivo_delay_tick(1);
            kivo_mutex_acquire(contended, KivoWaitForever);
            mark("high-got");
            kivo_mutex_release(contended);
        });
        KivoThread* mid = spawn("Mid", KivoThreadPriorityNormal, [] {
            kivo_delay_tick(1);
            mark("mid-runs");
        });
        kivo_thread_set_current_priority(KivoThreadPriorityLowest);
        kivo_thread_join(low);
        kivo_thread_join(high);
        kivo_thread_join(mid);
        kivo_thread_free(low);
        kivo_thread_free(high);
        kivo_thread_free(mid);
    }));
    // High, equal to Low's inherited priority, gets the mutex at the next tick's time
    // slice; Mid only once Low holds nothing.
    EXPECT_EQ("low-18@2 low-released-one-18@2 high-got@3 mid-runs@4 low-released-both-15@4", marks_text());
}

TEST(EventFlag, WaitAllAnyAndNoClear) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoEventFlag* f;
        f = kivo_event_flag_alloc();
        spawn("Setter", KivoThreadPriorityNormal, [] {
            kivo_delay_tick(3);
            kivo_event_flag_set(f, 0x1);
        });
        // The Setter sets 0x1 at tick 3, but WaitAll for 0x3 also needs 0x2, so the wait runs out
        // at tick 10.
        EXPECT_EQ((uint32_t)KivoFlagErrorTimeout, kivo_event_flag_wait(f, 0x3, KivoFlagWaitAll, 10));
        EXPECT_EQ(10u, kivo_get_tick());
        EXPECT_EQ(0x1u, kivo_event_flag_get(f)) << "a failed wait clears nothing";
        // Time-out 0 with the wanted bit absent reports ErrorResource.
        EXPECT_EQ((uint32_t)KivoFlagErrorResource, kivo_event_flag_wait(f, 0x2, KivoFlagWaitAny, 0));
        EXPECT_EQ(0x1u, kivo_event_flag_wait(f, 0x1, KivoFlagWaitAny | KivoFlagNoClear, 0));
        EXPECT_EQ(0x1u, kivo_event_flag_get(f)) << "NoClear keeps the bits";
        // set returns the flags after setting: 0x1 | 0x2 = 0x3.
        EXPECT_EQ(0x3u, kivo_event_flag_set(f, 0x2));
        // A successful wait without NoClear clears the bits it waited for, leaving 0.
        EXPECT_EQ(0x3u, kivo_event_flag_wait(f, 0x3, KivoFlagWaitAll, 0));
        EXPECT_EQ(0x0u, kivo_event_flag_get(f));
        EXPECT_EQ(0x4u, kivo_event_flag_set(f, 0x4));
        EXPECT_EQ(0x4u, kivo_event_flag_clear(f, 0x4)) << "clear returns the bits before";
        EXPECT_EQ(0x0u, kivo_event_flag_get(f));
    }));
}

// An interrupt's set returns the new bits at once. The waiter wakes at 2500 us, mid-tick, rather
// than at a tick boundary.
TEST(EventFlag, InterruptSetIsDeferredToTimerTask) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoEventFlag* f;
        f = kivo_event_flag_alloc();
        static uint32_t isr_result = 0;
        at_interrupt(2500, [] { isr_result = kivo_event_flag_set(f, 0x10); });
        EXPECT_EQ(0x10u, kivo_event_flag_wait(f, 0x10, KivoFlagWaitAny, 100));
        EXPECT_EQ(0x10u, isr_result);
        EXPECT_EQ(2500u, sim_kernel_now_us());
    }));
}

// Setting bit 0x1000000 fails a kivo_check and ends the run with code 3.
TEST(EventFlagDeathTest, BitsAbove24Stop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        exit(run_scenario([] { kivo_event_flag_set(kivo_event_flag_alloc(), 0x1000000); })),
        testing::ExitedWithCode(3),
        "kivo_check failed");
}

TEST(StreamBuffer, ReaderWakesAtTriggerLevel) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoStreamBuffer* sb;
        // 16 bytes of storage, trigger level 4.
        sb = kivo_stream_buffer_alloc(16, 4);
        spawn("Writer", KivoThreadPriorityNormal, [] {
            kivo_delay_tick(2);
            kivo_stream_buffer_send(sb, "ab", 2, 0);
            kivo_delay_tick(2);
            kivo_stream_buffer_send(sb, "cd", 2, 0);
        });
        // Zero-filled, so the 4 received bytes are followed by a terminator for EXPECT_STREQ.
        char buf[16] = {};
        EXPECT_EQ(4u, kivo_stream_buffer_receive(sb, buf, sizeof(buf), 100));
        EXPECT_EQ(4u, kivo_get_tick()) << "2 bytes at tick 2 stay below the trigger level";
        EXPECT_STREQ("abcd", buf);
        // Nothing more is written, so the 5-tick wait returns 0 bytes at tick 4 + 5 = 9.
        EXPECT_EQ(0u, kivo_stream_buffer_receive(sb, buf, sizeof(buf), 5));
        EXPECT_EQ(9u, kivo_get_tick());
        // A send with time-out 0 stores only what fits: 16 of the 19 bytes.
        EXPECT_EQ(16u, kivo_stream_buffer_send(sb, "0123456789abcdefXYZ", 19, 0)) << "holds 16 bytes";
    }));
}

// Passed as the subscription's context. The callback reaches it through the void pointer and
// counts each notification.
struct LoopCounter {
    int in_calls = 0;
};

// Edge-triggered In events fire only once the trigger level of 4 is reached. The Writer adds a
// byte per tick at ticks 0 to 4 and nothing reads them. The counts 1, 2 and 3 pass silently, and 4
// at tick 3 and 5 at tick 4 each notify.
TEST(StreamBuffer, EventLoopNotifiedOnlyAtTriggerLevel) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoStreamBuffer* sb;
        sb = kivo_stream_buffer_alloc(16, 4);
        static LoopCounter counter;
        KivoEventLoop* loop = kivo_event_loop_alloc();
        kivo_event_loop_subscribe_stream_buffer(
            loop,
            sb,
            (KivoEventLoopEvent)(KivoEventLoopEventIn | KivoEventLoopEventFlagEdge),
            [](KivoEventLoopObject*, void* ctx) {
                static_cast<LoopCounter*>(ctx)->in_calls++;
                mark("in-" + std::to_string(kivo_stream_buffer_bytes_available(sb)));
            },
            &counter);
        // Static copy of the loop pointer for the capture-less Writer lambda.
        static KivoEventLoop* shared_loop = loop;
        spawn("Writer", KivoThreadPriorityHigh, [] {
            for(int i = 0; i < 5; i++) {
                kivo_stream_buffer_send(sb, "x", 1, 0);
                kivo_delay_tick(1);
            }
            // After the fifth byte and its one-tick sleep, the loop is stopped at tick 5.
            kivo_event_loop_stop(shared_loop);
        });
        kivo_event_loop_run(loop);
        // The buffer is unsubscribed before the loop is freed.
        kivo_event_loop_unsubscribe(loop, sb);
        kivo_event_loop_free(loop);
    }));
    EXPECT_EQ("in-4@3 in-5@4", marks_text());
}

// Freeing a stream buffer that a loop still subscribes to fails a kivo_check. The message carries
// the calling thread's name, "[Test]".
TEST(StreamBufferDeathTest, FreeWhileSubscribedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        exit(run_scenario([] {
            KivoStreamBuffer* sb = kivo_stream_buffer_alloc(16, 4);
            KivoEventLoop* loop = kivo_event_loop_alloc();
            kivo_event_loop_subscribe_stream_buffer(
                loop, sb, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
            kivo_stream_buffer_free(sb);
        })),
        testing::ExitedWithCode(3),
        "\\[Test\\] kivo_check failed");
}

// Timer callbacks run in the kernel's TimersSrv task, which is not a KivoThread, so
// kivo_thread_get_current returns null there. The periodic timer fires every 10 ticks until
// stopped; the once timer fires a single time.
TEST(Timer, PeriodicAndOnceRunInTimerTask) {
    EXPECT_EQ(0, run_scenario([] {
        static KivoTimer* periodic;
        periodic = kivo_timer_alloc(
            [](void*) {
                mark(std::string("tick-") + pcTaskGetName(nullptr));
                EXPECT_EQ(nullptr, kivo_thread_get_current());
            },
            KivoTimerTypePeriodic,
            nullptr);
        KivoTimer* once = kivo_timer_alloc([](void*) { mark("once"); }, KivoTimerTypeOnce, nullptr);
        EXPECT_EQ(KivoStatusOk, kivo_timer_start(periodic, 10));
        EXPECT_EQ(KivoStatusOk, kivo_timer_start(once, 15));
        // Up to tick 35: periodic fires at 10, 20 and 30, once at 15.
        kivo_delay_tick(35);
        EXPECT_EQ(KivoStatusOk, kivo_timer_stop(periodic));
        // 20 more ticks with the periodic timer stopped. No further marks may appear.
        kivo_delay_tick(20);
        EXPECT_FALSE(kivo_timer_is_running(periodic));
        EXPECT_FALSE(kivo_timer_is_running(once));
        kivo_timer_free(once);
        kivo_timer_free(periodic);
        kivo_delay_tick(1);
    }));
    EXPECT_EQ("tick-TimersSrv@10 once@15 tick-TimersSrv@20 tick-TimersSrv@30", marks_text());
}

// Starting a timer with 0 ticks trips the kernel's own assertion. KivoWaitForever is refused
// earlier by a kivo_check. Both end with code 3.
TEST(TimerDeathTest, ZeroPeriodIsKernelAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        exit(run_scenario([] { kivo_timer_start(kivo_timer_alloc([](void*) {}, KivoTimerTypeOnce, nullptr), 0); })),
        testing::ExitedWithCode(3),
        "FreeRTOS Assert");
    EXPECT_EXIT(
        exit(run_scenario(
            [] { kivo_timer_start(kivo_timer_alloc([](void*) {}, KivoTimerTypeOnce, nullptr), KivoWaitForever); })),
        testing::ExitedWithCode(3),
        "kivo_check failed");
}

TEST(CriticalSection, HoldsInterruptsBackUntilExit) {
    EXPECT_EQ(0, run_scenario([] {
        static uint64_t ran_at = 0;
        // Due at 1000 us, which passes while interrupts are masked, so it must wait.
        at_interrupt(1000, [] { ran_at = sim_kernel_now_us(); });
        uint64_t start = sim_kernel_now_us();
        KIVO_CRITICAL_ENTER();
        {
            // The inner enter and exit nest: the inner exit leaves interrupts masked.
            KIVO_CRITICAL_ENTER(); // nests
            // Masked, so this delay busy-waits 1500 us and passes the interrupt's due time.
            kivo_delay_us(1500);
            KIVO_CRITICAL_EXIT();
        }
        kivo_delay_us(1000);
        // At start + 2500 us the interrupt still has not run, because the outer section is open.
        EXPECT_EQ(0u, ran_at);
        KIVO_CRITICAL_EXIT();
        // The held interrupt runs during the outer exit, at 1500 + 1000 = 2500 us after start.
        EXPECT_EQ(start + 2500, ran_at) << "runs as soon as the section ends";
    }));
}

} // namespace

namespace {

// Firmware code used outside a run (plain host unit tests) sees a kernel that has
// not started: nothing blocks, mutexes are uncontended.
TEST(KernelOutsideRun, BehavesAsBeforeTheScheduler) {
    // Runs outside run_scenario, with no scenario active.
    EXPECT_FALSE(sim_kernel_in_run());
    EXPECT_FALSE(kivo_kernel_is_running());
    EXPECT_FALSE(kivo_kernel_is_irq_or_masked());
    EXPECT_EQ(nullptr, kivo_thread_get_current());
    KivoMessageQueue* q = kivo_message_queue_alloc(1, sizeof(int));
    int v = 5;
    // Without a running kernel a get cannot wait: with 100 ticks of time-out it reports
    // ErrorTimeout at once, not ErrorResource.
    EXPECT_EQ(KivoStatusErrorTimeout, kivo_message_queue_get(q, &v, 100)) << "fails at once";
    EXPECT_EQ(KivoStatusOk, kivo_message_queue_put(q, &v, 100));
    // The second put finds the one-slot queue full and fails at once in the same way.
    EXPECT_EQ(KivoStatusErrorTimeout, kivo_message_queue_put(q, &v, 100));
    kivo_message_queue_free(q);
    KivoMutex* m = kivo_mutex_alloc(KivoMutexTypeRecursive);
    // With no other thread, the mutex is uncontended and KivoWaitForever returns Ok.
    EXPECT_EQ(KivoStatusOk, kivo_mutex_acquire(m, KivoWaitForever));
    EXPECT_EQ(KivoStatusOk, kivo_mutex_release(m));
    kivo_mutex_free(m);
    KivoTimer* t = kivo_timer_alloc([](void*) {}, KivoTimerTypeOnce, nullptr);
    // Starting a timer is accepted even though no timer task runs yet.
    EXPECT_EQ(KivoStatusOk, kivo_timer_start(t, 5));
}

TEST(KernelOutsideRunDeathTest, ExitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Outside a run, sim_kernel_exit ends the whole process with the given code.
    EXPECT_EXIT(sim_kernel_exit(7), testing::ExitedWithCode(7), "");
}

} // namespace
