// Record registry and publish/subscribe hubs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"

namespace {

// Allocates a thread with a 4096-byte stack and starts it before returning, so the body may run
// before the caller continues.
KivoThread* start_thread(const char* name, KivoThreadCallback body, void* context) {
    KivoThread* thread = kivo_thread_alloc_ex(name, 4096, body, context);
    kivo_thread_start(thread);
    return thread;
}

// Joins first, so the thread has ended before its memory is freed.
void join_and_free(KivoThread* thread) {
    kivo_thread_join(thread);
    kivo_thread_free(thread);
}

TEST(Record, OpenWaitsUntilTheRecordIsCreated) {
    // Static state that the thread bodies reach without captures, which lets them convert to
    // thread callbacks; it is reset at the start of each run.
    struct Shared {
        int power;
        void* opened_by_a = nullptr;
        uint32_t a_opened_at = 0;
        void* opened_by_c = nullptr;
        uint32_t c_started_at = 0;
        uint32_t c_opened_at = 0;
    };
    static Shared shared;
    shared = Shared{};
    CoreRunResult result = core_run([] {
        KivoThread* a = start_thread(
            "A",
            [](void*) -> int32_t {
                // Blocks here, because no record named "power" exists yet.
                shared.opened_by_a = kivo_record_open("power");
                shared.a_opened_at = kivo_get_tick();
                return 0;
            },
            nullptr);
        kivo_delay_tick(50);
        // A thread blocked in open still reports the Running state, and it already counts as a
        // holder of the record.
        EXPECT_EQ(kivo_thread_get_state(a), KivoThreadStateRunning); // still waiting
        EXPECT_EQ(kivo_record_get_holders_count("power"), 1u);

        // B publishes from a name in temporary storage: the registry keeps its own copy.
        KivoThread* b = start_thread(
            "B",
            [](void*) -> int32_t {
                char name[] = "power";
                kivo_record_create(name, &shared.power);
                // Overwriting the buffer after create does not affect lookups: C below still finds
                // "power".
                name[0] = 'X';
                return 0;
            },
            nullptr);
        join_and_free(b);
        join_and_free(a);
        EXPECT_EQ(shared.opened_by_a, &shared.power);
        // A wakes in the same tick that B creates the record, which is tick 50 after the main
        // thread's wait.
        EXPECT_EQ(shared.a_opened_at, 50u);

        shared.c_started_at = kivo_get_tick();
        KivoThread* c = start_thread(
            "C",
            [](void*) -> int32_t {
                shared.opened_by_c = kivo_record_open("power");
                shared.c_opened_at = kivo_get_tick();
                return 0;
            },
            nullptr);
        join_and_free(c);
        EXPECT_EQ(shared.opened_by_c, &shared.power);
        // With the record already in place, open returns without sleeping.
        EXPECT_EQ(shared.c_opened_at, shared.c_started_at); // at once
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

TEST(Record, ClosingOnlyCountsHolders) {
    static int storage;
    CoreRunResult result = core_run([] {
        kivo_record_create("storage", &storage);
        EXPECT_EQ(kivo_record_open("storage"), &storage);
        EXPECT_EQ(kivo_record_open("storage"), &storage);
        EXPECT_EQ(kivo_record_get_holders_count("storage"), 2u);
        // Closing only lowers the holder count; the record stays registered.
        kivo_record_close("storage");
        kivo_record_close("storage");
        EXPECT_EQ(kivo_record_get_holders_count("storage"), 0u);
        uint32_t before = kivo_get_tick();
        EXPECT_EQ(kivo_record_open("storage"), &storage);
        // Opening after all holders have closed still does not wait, because the record was never
        // removed.
        EXPECT_EQ(kivo_get_tick(), before);
        // An unknown name answers zero holders instead of failing.
        EXPECT_EQ(kivo_record_get_holders_count("never"), 0u);
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

TEST(Record, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*body)();
    };
    static int object;
    // Each case runs in its own core run and must end in a crash with the failed-check header from
    // the Test thread.
    for(Case c : {Case{"second create", [] {
                           kivo_record_create("storage", &object);
                           kivo_record_create("storage", &object);
                       }},
                  Case{"second create after a null object",
                       [] {
                           // A null object still registers the name, so the next create is a
                           // duplicate.
                           kivo_record_create("power", nullptr);
                           kivo_record_create("power", &object);
                       }},
                  Case{"close of an unknown name", [] { kivo_record_close("gui"); }},
                  Case{"close of a name only opened", [] {
                           kivo_record_create("gui", &object);
                           kivo_record_open("gui");
                           kivo_record_close("gui");
                           // Closing more times than the record was opened fails on the second
                           // close.
                           kivo_record_close("gui");
                       }},
                  Case{"close of a name never opened", [] {
                           kivo_record_create("gui", &object);
                           // Closing a created record that has no holders fails as well.
                           kivo_record_close("gui");
                       }},
                  Case{"null name", [] { kivo_record_open(nullptr); }}}) {
        CoreRunResult result = core_run(c.body);
        EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH) << c.what;
        EXPECT_NE(result.log.find("[CRASH][Test] kivo_check failed"), std::string::npos) << c.what;
    }
}

TEST(Record, OpeningARecordNobodyCreatesIsADeadlock) {
    // The only thread waits for a record that nobody creates, so the simulated kernel ends the run
    // with the deadlock status instead of hanging.
    CoreRunResult result = core_run([] { kivo_record_open("front_display"); });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_DEADLOCK);
}

TEST(PubSub, PublishCallsNewestSubscriberFirst) {
    // Static so the captureless callback can reach it.
    static std::vector<std::string> calls;
    calls.clear();
    CoreRunResult result = core_run([] {
        KivoPubSub* hub = kivo_pubsub_alloc();
        auto record = [](const void* message, void* context) {
            // The context carries the subscriber's label and the message carries its text, giving
            // entries such as "second:m1".
            calls.push_back(std::string(static_cast<const char*>(context)) + ":" + static_cast<const char*>(message));
        };
        KivoPubSubSubscription* first = kivo_pubsub_subscribe(hub, record, (void*)"first");
        KivoPubSubSubscription* second = kivo_pubsub_subscribe(hub, record, (void*)"second");
        // The newest subscriber is called first: second, then first.
        kivo_pubsub_publish(hub, (void*)"m1");
        kivo_pubsub_unsubscribe(hub, second);
        kivo_pubsub_publish(hub, (void*)"m2");
        kivo_pubsub_unsubscribe(hub, first);
        // No subscribers remain, so m3 reaches nobody.
        kivo_pubsub_publish(hub, (void*)"m3");
        kivo_pubsub_free(hub);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(calls, (std::vector<std::string>{"second:m1", "first:m1", "first:m2"}));
}

TEST(PubSub, UnsubscribingTwiceStopsTheSystem) {
    CoreRunResult result = core_run([] {
        KivoPubSub* hub = kivo_pubsub_alloc();
        auto callback = [](const void*, void*) {};
        KivoPubSubSubscription* subscription = kivo_pubsub_subscribe(hub, callback, nullptr);
        // A second subscription keeps the hub non-empty, so the repeated unsubscribe below is
        // checked against a hub that still has members.
        kivo_pubsub_subscribe(hub, callback, nullptr);
        kivo_pubsub_unsubscribe(hub, subscription);
        // The handle was already removed, so this call fails a check.
        kivo_pubsub_unsubscribe(hub, subscription);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find("[CRASH][Test] kivo_check failed"), std::string::npos);
}

} // namespace
