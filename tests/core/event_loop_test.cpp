// The event loop: level and edge subscriptions, coalescing, one-shot subscriptions,
// unsubscribing from callbacks, custom events, stopping and freeing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"

namespace {

// What the callbacks of a scenario saw, in order.
std::vector<std::string> trace;

// Status 0 means the body returned; the log is printed on failure because crash and deadlock
// reports land in it.
void expect_clean(const CoreRunResult& result) {
    EXPECT_EQ(result.status, 0) << result.log;
}

// Reached by the take callback through its context: taken counts messages from both queues and
// stops the loop at the fourth.
struct QueueScenario {
    KivoEventLoop* loop;
    KivoMessageQueue* a;
    KivoMessageQueue* b;
    int taken = 0;
};

TEST(EventLoop, LevelTriggeredQueueIsServedOneMessagePerPassInTurnWithOthers) {
    trace.clear();
    expect_clean(core_run([] {
        QueueScenario s{};
        s.loop = kivo_event_loop_alloc();
        s.a = kivo_message_queue_alloc(4, sizeof(int));
        s.b = kivo_message_queue_alloc(4, sizeof(int));
        // Messages already waiting when subscribing are delivered without a new put.
        for(int i = 1; i <= 3; i++) kivo_message_queue_put(s.a, &i, 0);
        int x = 9;
        kivo_message_queue_put(s.b, &x, 0);
        // Each call takes exactly one message, so a level subscription on a, with three waiting,
        // is served once per pass and b gets its turn after a1: a1, b9, a2, a3.
        auto take = [](KivoEventLoopObject* object, void* context) {
            auto* scenario = static_cast<QueueScenario*>(context);
            int value = 0;
            kivo_check(kivo_message_queue_get((KivoMessageQueue*)object, &value, 0) == KivoStatusOk);
            trace.push_back((object == scenario->a ? "a" : "b") + std::to_string(value));
            // The fourth message empties both queues; both subscriptions remain after run returns
            // and are removed explicitly before the loop is freed.
            if(++scenario->taken == 4) kivo_event_loop_stop(scenario->loop);
        };
        kivo_event_loop_subscribe_message_queue(s.loop, s.a, KivoEventLoopEventIn, take, &s);
        kivo_event_loop_subscribe_message_queue(s.loop, s.b, KivoEventLoopEventIn, take, &s);
        kivo_event_loop_run(s.loop);
        kivo_event_loop_unsubscribe(s.loop, s.a);
        kivo_event_loop_unsubscribe(s.loop, s.b);
        kivo_event_loop_free(s.loop);
    }));
    EXPECT_EQ(trace, (std::vector<std::string>{"a1", "b9", "a2", "a3"}));
}

TEST(EventLoop, NotificationsOfAWaitingItemCoalesce) {
    struct Case {
        KivoEventLoopEvent event;
        std::vector<std::string> calls;
    };
    // Two puts before the loop runs make one waiting entry: an edge subscription gets
    // one call (and must drain), a level subscription is re-queued while messages remain.
    for(const Case& c : {Case{(KivoEventLoopEvent)(KivoEventLoopEventIn | KivoEventLoopEventFlagEdge), {"call 2"}},
                         Case{KivoEventLoopEventIn, {"call 2", "call 1"}}}) {
        trace.clear();
        // A static, because the body lambda passed to core_run captures nothing and must still
        // read the case's event.
        static KivoEventLoopEvent event;
        event = c.event;
        expect_clean(core_run([] {
            KivoEventLoop* loop = kivo_event_loop_alloc();
            KivoMessageQueue* queue = kivo_message_queue_alloc(4, sizeof(int));
            kivo_event_loop_subscribe_message_queue(
                loop, queue, event,
                [](KivoEventLoopObject* object, void*) {
                    auto* q = (KivoMessageQueue*)object;
                    // Records the count before taking one message: edge gets a single "call 2" and
                    // leaves one message behind, level gets "call 2" then "call 1".
                    trace.push_back("call " + std::to_string(kivo_message_queue_get_count(q)));
                    int value;
                    kivo_message_queue_get(q, &value, 0);
                },
                nullptr);
            int value = 1;
            kivo_message_queue_put(queue, &value, 0);
            kivo_message_queue_put(queue, &value, 0);
            // The stop comes 20 ms later from the simulated interrupt context, leaving time for
            // any repeated calls before run returns.
            sim_kernel_schedule_in(20000, [](void* l) { kivo_event_loop_stop((KivoEventLoop*)l); }, loop);
            kivo_event_loop_run(loop);
            kivo_event_loop_unsubscribe(loop, queue);
            kivo_event_loop_free(loop);
        }));
        EXPECT_EQ(trace, c.calls);
    }
}

TEST(EventLoop, OneShotSubscriptionEndsAfterItsFirstEvent) {
    trace.clear();
    expect_clean(core_run([] {
        KivoEventLoop* loop = kivo_event_loop_alloc();
        KivoSemaphore* semaphore = kivo_semaphore_alloc(4, 0);
        auto callback = [](KivoEventLoopObject* object, void*) {
            // Takes one count per call; with two releases before run and a third at 10 ms, the
            // single call leaves two counts, which the final check sees.
            kivo_semaphore_acquire((KivoSemaphore*)object, 0);
            trace.push_back("once");
        };
        kivo_event_loop_subscribe_semaphore(
            loop, semaphore, (KivoEventLoopEvent)(KivoEventLoopEventIn | KivoEventLoopEventFlagOnce), callback, nullptr);
        kivo_semaphore_release(semaphore);
        kivo_semaphore_release(semaphore);
        sim_kernel_schedule_in(10000, [](void* s) { kivo_semaphore_release((KivoSemaphore*)s); }, semaphore);
        // The stop at 20 ms comes after the third release at 10 ms, which the one-shot item must
        // no longer answer.
        sim_kernel_schedule_in(20000, [](void* l) { kivo_event_loop_stop((KivoEventLoop*)l); }, loop);
        // Measured before run, so the gain afterwards shows the loop itself freed the one-shot
        // item.
        size_t free_before_run = xPortGetFreeHeapSize();
        kivo_event_loop_run(loop);
        // The item is gone: subscribing again is allowed, and the heap got it back.
        EXPECT_GT(xPortGetFreeHeapSize(), free_before_run);
        // A second subscription of the same semaphore fails a check (see MisuseStopsTheSystem), so
        // this works only because the one-shot item is gone.
        kivo_event_loop_subscribe_semaphore(loop, semaphore, KivoEventLoopEventIn, callback, nullptr);
        kivo_event_loop_unsubscribe(loop, semaphore);
        kivo_event_loop_free(loop);
        EXPECT_EQ(kivo_semaphore_get_count(semaphore), 2u);
    }));
    EXPECT_EQ(trace, (std::vector<std::string>{"once"}));
}

// A level-triggered one-shot item that is notified while its object is no longer ready
// gets no call and stays subscribed: its one event is still to come.
TEST(EventLoop, LevelTriggeredOneShotWaitsForAReadyObject) {
    trace.clear();
    expect_clean(core_run([] {
        KivoEventLoop* loop = kivo_event_loop_alloc();
        KivoSemaphore* semaphore = kivo_semaphore_alloc(4, 0);
        kivo_event_loop_subscribe_semaphore(
            loop, semaphore, (KivoEventLoopEvent)(KivoEventLoopEventIn | KivoEventLoopEventFlagOnce),
            [](KivoEventLoopObject* object, void*) {
                kivo_semaphore_acquire((KivoSemaphore*)object, 0);
                trace.push_back("once@" + std::to_string(kivo_get_tick()));
            },
            nullptr);
        // Notified, then taken by someone else before the loop looks.
        kivo_semaphore_release(semaphore);
        // Taking the count back leaves the semaphore at 0 while the loop still holds a
        // notification for it.
        EXPECT_EQ(kivo_semaphore_acquire(semaphore, 0), KivoStatusOk);
        uint32_t start = kivo_get_tick();
        // Ticks are 1 ms here (a 10 ms stop gives 10 ticks below): the one call comes at tick 5,
        // the release at 8 ms stays untaken, so the count ends at 1.
        sim_kernel_schedule_in(5000, [](void* s) { kivo_semaphore_release((KivoSemaphore*)s); }, semaphore);
        sim_kernel_schedule_in(8000, [](void* s) { kivo_semaphore_release((KivoSemaphore*)s); }, semaphore);
        sim_kernel_schedule_in(20000, [](void* l) { kivo_event_loop_stop((KivoEventLoop*)l); }, loop);
        kivo_event_loop_run(loop);
        EXPECT_EQ(kivo_semaphore_get_count(semaphore), 1u);
        // Only makes the trace two entries long; its value is not checked.
        trace.push_back("run from " + std::to_string(start));
        kivo_event_loop_free(loop);
    }));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "once@5");
}

// Whatever arrived in the same notification as a Stop is served by the next run.
TEST(EventLoop, BitsThatCameWithAStopReachTheNextRun) {
    struct Case {
        const char* what;
        void (*raise)(KivoEventLoop* loop, KivoMessageQueue* queue);
        std::vector<std::string> calls;
    };
    // The queue holds 1-byte items, so a put copies just the 'm' of the literal.
    const Case cases[] = {
        {"a message", [](KivoEventLoop*, KivoMessageQueue* queue) { kivo_message_queue_put(queue, "m", 0); },
         {"message m"}},
        {"a custom event", [](KivoEventLoop* loop, KivoMessageQueue*) { kivo_event_loop_set_custom_event(loop, 0x2); },
         {"events 2"}},
    };
    for(const Case& c : cases) {
        trace.clear();
        static const Case* current;
        current = &c;
        expect_clean(core_run([] {
            KivoEventLoop* loop = kivo_event_loop_alloc();
            KivoMessageQueue* queue = kivo_message_queue_alloc(2, 1);
            kivo_event_loop_subscribe_message_queue(
                loop, queue, KivoEventLoopEventIn,
                [](KivoEventLoopObject* object, void*) {
                    char m;
                    kivo_message_queue_get((KivoMessageQueue*)object, &m, 0);
                    trace.push_back(std::string("message ") + m);
                },
                nullptr);
            kivo_event_loop_set_custom_event_callback(
                loop, [](uint32_t events, void*) { trace.push_back("events " + std::to_string(events)); }, nullptr);
            // Raising before the stop puts both into the same pending notification; the first run
            // must return at the Stop without calling anything.
            current->raise(loop, queue);
            kivo_event_loop_stop(loop);
            kivo_event_loop_run(loop); // returns at the Stop
            EXPECT_TRUE(trace.empty());
            // The second run serves what the first left pending, then this 10 ms stop ends it.
            sim_kernel_schedule_in(10000, [](void* l) { kivo_event_loop_stop((KivoEventLoop*)l); }, loop);
            kivo_event_loop_run(loop);
            kivo_event_loop_unsubscribe(loop, queue);
            kivo_event_loop_free(loop);
        }));
        EXPECT_EQ(trace, c.calls) << c.what;
    }
}

TEST(EventLoop, UnsubscribingInsideTheOwnCallbackFreesTheItemAfterIt) {
    trace.clear();
    expect_clean(core_run([] {
        // Static so the capture-less callback can reach the loop to unsubscribe and stop it.
        static KivoEventLoop* loop;
        loop = kivo_event_loop_alloc();
        // The callback unsubscribes and frees its stream buffer: the loop must not look
        // at the buffer again.
        KivoStreamBuffer* stream = kivo_stream_buffer_alloc(16, 1);
        kivo_event_loop_subscribe_stream_buffer(
            loop, stream, KivoEventLoopEventIn,
            [](KivoEventLoopObject* object, void*) {
                auto* buffer = (KivoStreamBuffer*)object;
                trace.push_back("bytes " + std::to_string(kivo_stream_buffer_bytes_available(buffer)));
                // Unsubscribe, free, then stop, all from inside the callback; the loop releases
                // its item only after the callback returns, which the heap gain after run shows.
                kivo_event_loop_unsubscribe(loop, buffer);
                kivo_stream_buffer_free(buffer);
                kivo_event_loop_stop(loop);
            },
            nullptr);
        // Three bytes make the buffer ready, so the first pass calls the callback with 3
        // available.
        kivo_stream_buffer_send(stream, "abc", 3, 0);
        size_t free_before = xPortGetFreeHeapSize();
        kivo_event_loop_run(loop);
        EXPECT_GT(xPortGetFreeHeapSize(), free_before);
        kivo_event_loop_free(loop);
    }));
    EXPECT_EQ(trace, (std::vector<std::string>{"bytes 3"}));
}

TEST(EventLoop, StopFromAnInterruptAndRunAgain) {
    trace.clear();
    expect_clean(core_run([] {
        KivoEventLoop* loop = kivo_event_loop_alloc();
        KivoMessageQueue* queue = kivo_message_queue_alloc(2, 1);
        kivo_event_loop_subscribe_message_queue(
            loop, queue, KivoEventLoopEventIn,
            [](KivoEventLoopObject* object, void* context) {
                char c;
                kivo_message_queue_get((KivoMessageQueue*)object, &c, 0);
                trace.push_back(std::string(1, c) + "@" + std::to_string(kivo_get_tick()));
                // The context is the loop; only 'y' stops the second run, so 'x' and 'y' are
                // served in the same run.
                if(c == 'y') kivo_event_loop_stop((KivoEventLoop*)context);
            },
            loop);
        uint32_t start = kivo_get_tick();
        sim_kernel_schedule_in(10000, [](void* l) { kivo_event_loop_stop((KivoEventLoop*)l); }, loop);
        kivo_event_loop_run(loop);
        // The first run has no messages and ends only at the stop 10 ms later, which is 10 ticks.
        EXPECT_EQ(kivo_get_tick() - start, 10u);
        // Stopped is the state run leaves behind, and the subscription stays usable by the next
        // run.
        EXPECT_EQ(kivo_event_loop_get_state(loop), KivoEventLoopStateStopped);

        // The subscription survives the stop; puts from interrupts reach the next run.
        sim_kernel_schedule_in(5000, [](void* q) { kivo_message_queue_put((KivoMessageQueue*)q, "x", 0); }, queue);
        sim_kernel_schedule_in(7000, [](void* q) { kivo_message_queue_put((KivoMessageQueue*)q, "y", 0); }, queue);
        kivo_event_loop_run(loop);
        kivo_event_loop_unsubscribe(loop, queue);
        kivo_event_loop_free(loop);
    }));
    EXPECT_EQ(trace, (std::vector<std::string>{"x@15", "y@17"}));
}

TEST(EventLoop, CustomEventsAccumulateIntoOneCall) {
    trace.clear();
    expect_clean(core_run([] {
        KivoEventLoop* loop = kivo_event_loop_alloc();
        // Bits set before run are ORed together: 0x1 | 0x4 gives one call with 5.
        kivo_event_loop_set_custom_event(loop, 0x1);
        kivo_event_loop_set_custom_event(loop, 0x4);
        kivo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* context) {
                trace.push_back("events " + std::to_string(events));
                if(events & 0x100) kivo_event_loop_stop((KivoEventLoop*)context);
            },
            loop);
        // Both bits set in the same interrupt callback arrive as one call with 0x10 | 0x100 = 272,
        // whose 0x100 bit stops the loop.
        sim_kernel_schedule_in(3000, [](void* l) {
            kivo_event_loop_set_custom_event((KivoEventLoop*)l, 0x10);
            kivo_event_loop_set_custom_event((KivoEventLoop*)l, 0x100);
        }, loop);
        kivo_event_loop_run(loop);
        kivo_event_loop_free(loop);
    }));
    EXPECT_EQ(trace, (std::vector<std::string>{"events 5", "events 272"}));
}

TEST(EventLoop, ExitSignalStopsTheLoop) {
    expect_clean(core_run([] {
        KivoEventLoop* loop = kivo_event_loop_alloc();
        KivoThread* self = kivo_thread_get_current();
        sim_kernel_schedule_in(1000, [](void* thread) {
            kivo_thread_signal((KivoThread*)thread, KivoSignalExit, nullptr);
        }, self);
        // Returns when the thread receives KivoSignalExit 1 ms in, with no stop call.
        kivo_event_loop_run(loop);
        // A custom signal is expected to go unhandled while the loop exists, and freeing it is
        // expected to leave the thread with no signal callback.
        EXPECT_FALSE(kivo_thread_signal(self, KivoSignalCustom, nullptr));
        kivo_event_loop_free(loop);
        EXPECT_EQ(kivo_thread_get_signal_callback(self), nullptr);
    }));
}

TEST(EventLoop, FreeingDetachesSubscriptionsLeftBehind) {
    expect_clean(core_run([] {
        KivoMessageQueue* queue = kivo_message_queue_alloc(2, 1);
        KivoEventLoop* first = kivo_event_loop_alloc();
        // Not ready, so not waiting: the loop may be freed with it still subscribed.
        kivo_event_loop_subscribe_message_queue(first, queue, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
        // Stop then run makes run return at once, so the subscription is still in place when the
        // loop is freed.
        kivo_event_loop_stop(first);
        kivo_event_loop_run(first);
        kivo_event_loop_free(first);
        // The queue no longer points at the freed loop: puts work and a new loop may subscribe.
        kivo_message_queue_put(queue, "z", 0);
        KivoEventLoop* second = kivo_event_loop_alloc();
        // Subscribing from a second loop shows that the first loop's free released the queue's In
        // direction.
        kivo_event_loop_subscribe_message_queue(second, queue, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
        kivo_event_loop_unsubscribe(second, queue);
        kivo_event_loop_free(second);
    }));
}

TEST(EventLoop, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    // Each case runs in its own core_run and must crash, with its message found right after "] "
    // in the log.
    for(const Case& c : std::vector<Case>{
            {"free with an active timer",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoEventLoopTimer* timer =
                     kivo_event_loop_timer_alloc(loop, [](void*) {}, KivoEventLoopTimerTypeOnce, nullptr);
                 // The timer is started and never stopped, so freeing the loop trips a check.
                 kivo_event_loop_timer_start(timer, 100);
                 kivo_event_loop_free(loop);
             },
             "kivo_check failed"},
            {"double subscription",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoSemaphore* semaphore = kivo_semaphore_alloc(1, 0);
                 auto callback = [](KivoEventLoopObject*, void*) {};
                 kivo_event_loop_subscribe_semaphore(loop, semaphore, KivoEventLoopEventIn, callback, nullptr);
                 // A second subscription of the same semaphore in one loop is refused even with a
                 // different direction.
                 kivo_event_loop_subscribe_semaphore(loop, semaphore, KivoEventLoopEventOut, callback, nullptr);
             },
             "kivo_check failed"},
            {"direction taken by another loop",
             [] {
                 // Static because the Other thread's capture-less function must reach it.
                 static KivoSemaphore* semaphore;
                 semaphore = kivo_semaphore_alloc(1, 0);
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 kivo_event_loop_subscribe_semaphore(loop, semaphore, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
                 // Another thread's loop asks for the In direction that the first loop already
                 // holds.
                 KivoThread* other = kivo_thread_alloc_ex("Other", 4096, [](void*) -> int32_t {
                     KivoEventLoop* second = kivo_event_loop_alloc();
                     kivo_event_loop_subscribe_semaphore(second, semaphore, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
                     return 0;
                 }, nullptr);
                 kivo_thread_start(other);
                 // The crash in Other ends the whole run, so join never gets to return normally.
                 kivo_thread_join(other);
             },
             "kivo_check failed"},
            {"unsubscribing what is not subscribed",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoSemaphore* semaphore = kivo_semaphore_alloc(1, 0);
                 kivo_event_loop_unsubscribe(loop, semaphore);
             },
             "kivo_check failed"},
            {"running from another thread",
             [] {
                 static KivoEventLoop* loop;
                 loop = kivo_event_loop_alloc();
                 // The loop was allocated in the Test thread; running it from Other trips a check.
                 KivoThread* other = kivo_thread_alloc_ex("Other", 4096, [](void*) -> int32_t {
                     kivo_event_loop_run(loop);
                     return 0;
                 }, nullptr);
                 kivo_thread_start(other);
                 kivo_thread_join(other);
             },
             "kivo_check failed"},
            {"a direction that is neither In nor Out",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoSemaphore* semaphore = kivo_semaphore_alloc(1, 0);
                 // KivoEventLoopEventMask is neither plain In nor Out; this case stops with "Fatal
                 // Error" rather than a check message.
                 kivo_event_loop_subscribe_semaphore(loop, semaphore, KivoEventLoopEventMask, [](KivoEventLoopObject*, void*) {}, nullptr);
             },
             "Fatal Error"},
            {"freeing a subscribed stream buffer",
             [] {
                 KivoEventLoop* loop = kivo_event_loop_alloc();
                 KivoStreamBuffer* stream = kivo_stream_buffer_alloc(8, 1);
                 kivo_event_loop_subscribe_stream_buffer(loop, stream, KivoEventLoopEventIn, [](KivoEventLoopObject*, void*) {}, nullptr);
                 // Freeing the buffer while it is still subscribed is expected to fail a check.
                 kivo_stream_buffer_free(stream);
             },
             "kivo_check failed"},
        }) {
        CoreRunResult result = core_run(c.body);
        EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH) << c.what;
        EXPECT_NE(result.log.find(std::string("] ") + c.message), std::string::npos) << c.what << "\n" << result.log;
    }
}

} // namespace
