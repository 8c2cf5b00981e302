// The stall guard of a device run: a task that spins without letting virtual time
// pass ends the run from the guard's thread, which still finishes it as any other
// end does: the device state saved, the report written, naming the task.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "e2e_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/rtos/rtos.h"
#include "models/board/board_backup.h"
#include "sim_device_run.h"

using namespace e2e;

namespace {

constexpr uint32_t kMarker = 0x5EED1234;

// Writes a backup register (kept in backup.bin when the state is saved), then spins
// on memory that nothing changes.
void spinning_main(void*) {
    static StaticTask_t tcb;
    static StackType_t stack[256];
    xTaskCreateStatic(
        [](void*) {
            vTaskDelay(5);
            board_backup_write_register(7, kMarker);
            static volatile bool released = false;
            while(!released) {
            }
        },
        "Spinner",
        256,
        nullptr,
        3,
        stack,
        &tcb);
    vTaskStartScheduler();
}

TEST(SimStallDeathTest, StallGuardFinishesTheRunAndNamesTheTask) {
    // The child is forked where the run starts (no threads yet), so it writes where
    // this process looks.
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path dir = scratch("stall");
    const fs::path card = dir / "card", state = dir / "state", report = dir / "report.json";
    fs::create_directories(card);
    SimDeviceSettings s;
    s.card = card.string();
    s.state = state.string();
    s.stall_guard_s = 0.3;
    s.firmware_main = spinning_main;
    s.kernel_report = [](const char* text) { std::fputs(text, stderr); };
    s.on_stall_exit = [report](const SimDeviceRun& run) {
        std::ofstream(report) << run.record.report_json(run.figures);
        return run.state_error.empty() ? run.outcome.exit_status : 2;
    };
    EXPECT_EXIT(
        {
            std::string error;
            if(!sim_state_dir_usable(s.state, error)) std::exit(90);
            sim_device_run(s);
            std::exit(91);
        },
        testing::ExitedWithCode(4),
        "Stall at 5000 us \\(tick 5\\).*task \"Spinner\" keeps the processor");

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(slurp(report).c_str()), cJSON_Delete);
    ASSERT_TRUE(j) << "no report";
    EXPECT_STREQ("stalled", cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "result")));
    EXPECT_EQ(5, cJSON_GetNumberValue(cJSON_GetObjectItem(j.get(), "virtual_ms")));
    const cJSON* stall = cJSON_GetObjectItem(j.get(), "stall");
    EXPECT_STREQ("Spinner", cJSON_GetStringValue(cJSON_GetObjectItem(stall, "task")));
    const char* text = cJSON_GetStringValue(cJSON_GetObjectItem(stall, "report"));
    EXPECT_TRUE(text && std::strstr(text, "task \"Spinner\" keeps the processor")) << (text ? text : "");
    bool listed = false;
    const cJSON* thread = nullptr;
    cJSON_ArrayForEach(thread, cJSON_GetObjectItem(j.get(), "threads")) {
        listed = listed || !std::strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(thread, "name")), "Spinner");
    }
    EXPECT_TRUE(listed) << "the threads' stacks are reported";

    // The device kept its power: its state is saved as after any other stall.
    std::vector<uint8_t> backup = bytes_of(state / "backup.bin");
    ASSERT_EQ(board_backup_file_size(), backup.size());
    uint32_t marker = 0;
    std::memcpy(&marker, backup.data() + 7 * sizeof(uint32_t), sizeof(marker));
    EXPECT_EQ(kMarker, marker);
    EXPECT_EQ(4u * 1024 * 1024, fs::file_size(state / "flash.bin"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
