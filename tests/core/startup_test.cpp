// Start-up pieces: the version record and banner, service and hook threads, the core's
// start-up checks, and the routing of firmware allocations.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core_test_support.h"
#include "firmware_probe.h"
#include "kivo/rtos/rtos.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "kivo/pendrix.h"
#include "version/version.h"

namespace {

// Checks the record built into this binary: fixed header values, a version and origin string, the
// platform target, an eight-hex-digit commit hash, a digits-only build date and a non-empty
// branch.
TEST(Version, RecordOfThisBuild) {
    const Version* v = version_get();
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_STREQ(v->version, "r629 (RAM)");
    EXPECT_STREQ(v->firmware_origin, "Official");
    EXPECT_EQ(v->target, PENDRIX_HW_TARGET);
    EXPECT_TRUE(std::regex_match(v->git_hash, std::regex("[0-9a-f]{8}"))) << v->git_hash;
    EXPECT_TRUE(std::regex_match(v->build_date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << v->build_date;
    EXPECT_GT(std::string(v->git_branch).size(), 0u);

    // Getters answer for the build itself when given no record, except the dirty flag.
    Version other{0xBE40, 2, 0, "0badc0de", "feature", "2030-01-01", "r1", 9, true, "Custom", ""};
    EXPECT_STREQ(version_get_githash(nullptr), v->git_hash);
    // A record with its own values shows that each getter reads the record it is given.
    EXPECT_STREQ(version_get_githash(&other), "0badc0de");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_builddate(&other), "2030-01-01");
    EXPECT_STREQ(version_get_version(nullptr), "r629 (RAM)");
    EXPECT_EQ(version_get_target(&other), 9);
    EXPECT_EQ(version_get_target(nullptr), PENDRIX_HW_TARGET);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    // This record yields "0" as the branch number.
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
}

TEST(Banner, VersionBlockAndMissingRecord) {
    // The two records differ only in the dirty flag, so the banners below differ only in that
    // flag's effect.
    static const Version dirty{0xBE40, 1, 1, "abcdef12", "dev", "2026-01-02", "r629 (RAM)", 7, true, "Official", ""};
    static const Version clean{0xBE40, 1, 1, "abcdef12", "dev", "2026-01-02", "r629 (RAM)", 7, false, "Official", ""};
    CoreRunResult result = core_run([] {
        core_run_log_clear();
        pendrix_print_version("Firmware", &dirty);
        pendrix_print_version("Firmware", &clean);
        pendrix_print_version("Firmware", nullptr);
    });
    // Each banner is one Info line with an empty message followed by four tab-indented lines, and
    // the dirty record adds "(dirty)" after the commit; a null record prints a single line naming
    // the firmware.
    EXPECT_EQ(result.log,
              "0 \x1b[0;32m[I][Pendrix] \x1b[0m\r\n"
              "\tFirmware version:\tr629 (RAM)\r\n"
              "\tBuild date:\t\t2026-01-02\r\n"
              "\tGit Commit:\t\tabcdef12 (0) (dirty)\r\n"
              "\tGit Branch:\t\tdev\r\n"
              "0 \x1b[0;32m[I][Pendrix] \x1b[0m\r\n"
              "\tFirmware version:\tr629 (RAM)\r\n"
              "\tBuild date:\t\t2026-01-02\r\n"
              "\tGit Commit:\t\tabcdef12 (0)\r\n"
              "\tGit Branch:\t\tdev\r\n"
              "0 \x1b[0;32m[I][Pendrix] \x1b[0mNo build info for Firmware\r\n");
}

TEST(Services, StartInOrderWaitingForEachOthersRecords) {
    static std::string events;
    events.clear();
    CoreRunResult result = core_run([] {
        // Debug level makes the "Starting service" lines visible for the checks at the end.
        kivo_log_set_level(KivoLogLevelDebug);
        // The first service needs the record of the second one.
        static const PendrixInternalApplication rows[] = {
            {[](void*) -> int32_t {
                 // The thread's app id is the service id, the third field of its row.
                 events += std::string("gui as ") + kivo_thread_get_appid(kivo_thread_get_current_id()) + ";";
                 // Blocks until the second service creates the record, so Gui starts first but
                 // finishes its start-up last.
                 auto* display = static_cast<const char*>(kivo_record_open("front_display"));
                 events += std::string("gui got ") + display + ";";
                 // Services loop forever, because a returning service stops the system, as the
                 // next test shows.
                 for(;;) kivo_delay_tick(1000);
             },
             "Gui", "gui", 4096, PendrixInternalApplicationFlagDefault},
            {[](void*) -> int32_t {
                 events += "display;";
                 kivo_record_create("front_display", (void*)"frame");
                 for(;;) kivo_delay_tick(1000);
             },
             "FrontDisplaySrv", "front_display", 4096, PendrixInternalApplicationFlagDefault},
        };
        // Below the services, as the Init thread is.
        kivo_thread_set_current_priority(KivoThreadPriorityInit);
        // Each started service runs before this loop continues, since this thread's priority is
        // below theirs; the event order shows Gui, then the display service, then Gui waking.
        for(const auto& row : rows) run_service(&row);
        events += "done;";
        kivo_delay_tick(1);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(events, "gui as gui;display;gui got frame;done;");
    EXPECT_NE(result.log.find("[D][SvcStartup] \x1b[0mStarting service Gui\r\n"), std::string::npos);
    EXPECT_NE(result.log.find("[D][SvcStartup] \x1b[0mStarting service FrontDisplaySrv\r\n"), std::string::npos);
}

TEST(Services, AReturningServiceStopsTheSystem) {
    CoreRunResult result = core_run([] {
        // The body returns at once, which the core treats as fatal.
        static const PendrixInternalApplication row = {
            [](void*) -> int32_t { return 0; }, "PowerSrv", "power_srv", 2048, PendrixInternalApplicationFlagDefault};
        run_service(&row);
        kivo_delay_tick(100);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    // The report names the service's own thread, not the thread that started it.
    EXPECT_NE(result.log.find("[CRASH][PowerSrv] Service threads MUST NOT return"), std::string::npos) << result.log;
}

TEST(Hooks, HookThreadRunsAndCleansUpAfterItself) {
    static int calls;
    calls = 0;
    CoreRunResult result = core_run([] {
        // Free heap and task count are taken before the hook starts, so its thread's cost can be
        // compared afterwards.
        size_t free_before = xPortGetFreeHeapSize();
        UBaseType_t tasks_before = uxTaskGetNumberOfTasks();
        static const PendrixInternalOnStartHook hook = {[] { calls++; }, 2048};
        run_startup_hook(&hook);
        kivo_delay_tick(10); // the hook runs, ends and is reaped by the Init thread
        EXPECT_EQ(calls, 1);
        // The task count and free heap match their earlier values, so the hook's thread and its
        // memory are gone.
        EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks_before);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

TEST(Core, StartingTheCoreTwiceStopsTheSystem) {
    // The core is already initialised and running inside core_run, so either call fails a check.
    for(void (*again)() : {kivo_init, kivo_run}) {
        CoreRunResult result = core_run(again);
        EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
        EXPECT_NE(result.log.find("[CRASH][Test] kivo_check failed"), std::string::npos) << result.log;
    }
}

TEST(Firmware, AllocationsOfFirmwareCodeComeFromTheDeviceHeap) {
    CoreRunResult result = core_run([] {
        size_t before = xPortGetFreeHeapSize();
        void* p = probe_malloc(100);
        // A 100-byte request takes a 112-byte block from the device heap, and free space drops by
        // exactly that block.
        EXPECT_EQ(before - xPortGetFreeHeapSize(), 112u);
        EXPECT_EQ(memmgr_heap_get_block_size(p), 112u);
        p = probe_realloc(p, 300);
        // Growing the allocation to 300 bytes gives a 312-byte block, the same 12-byte gap as for
        // 100.
        EXPECT_EQ(memmgr_heap_get_block_size(p), 312u);
        probe_free(p);
        auto* zeros = static_cast<uint8_t*>(probe_std_calloc(10, 10));
        // Ten elements of ten bytes make a 100-byte request, so the block matches the malloc case.
        EXPECT_EQ(memmgr_heap_get_block_size(zeros), 112u);
        probe_free(zeros);
        char* copy = probe_strdup("firmware");
        EXPECT_STREQ(copy, "firmware");
        probe_free(copy);
        // Every block has been returned, so the free size equals the starting figure.
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
        // The JSON library allocates there too once the core is up.
        EXPECT_GT(probe_json_parse_cost("{\"version\": 1, \"target\": 7}"), 0u);
        // Parsing allocated and released all of its memory on the same heap.
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

TEST(Firmware, AbortStopsTheSystem) {
    CoreRunResult result = core_run([] { probe_abort(); });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    // Abort from firmware code reports the same AbortHandler message as kivo_fw_abort in the log
    // tests.
    EXPECT_NE(result.log.find("[CRASH][Test] AbortHandler"), std::string::npos) << result.log;
}

} // namespace
