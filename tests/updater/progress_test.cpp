// Stage model of the update task: error texts, overall percentage, first error wins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/core/log.h"
#include "system/updater/update_executor/update_task_i.h"

namespace {

// The message expected for an error raised at this stage and this stage progress.
struct ErrorCase {
    UpdateExecutorTaskStage stage;
    uint8_t percent;
    const char* text;
};

// Neighbouring entries such as 13/14, 20/21 and 60/61 pin the edges of each percent range within a
// stage. A percent past the last range, or a stage with no range covering it, gives "Unknown
// error". For 917RadioWrite, the ranges begin only at 11.
const ErrorCase error_cases[] = {
    {UpdateExecutorTaskStageReadManifest, 0, "Wrong Updater HW"},
    {UpdateExecutorTaskStageReadManifest, 13, "Wrong Updater HW"},
    {UpdateExecutorTaskStageReadManifest, 14, "Manifest pointer error"},
    {UpdateExecutorTaskStageReadManifest, 20, "Manifest pointer error"},
    {UpdateExecutorTaskStageReadManifest, 21, "Manifest load error"},
    {UpdateExecutorTaskStageReadManifest, 30, "Manifest load error"},
    {UpdateExecutorTaskStageReadManifest, 31, "Wrong package version"},
    {UpdateExecutorTaskStageReadManifest, 41, "HW Target mismatch"},
    {UpdateExecutorTaskStageReadManifest, 60, "No DFU file"},
    {UpdateExecutorTaskStageReadManifest, 61, "No Radio file"},
    {UpdateExecutorTaskStageReadManifest, 80, "No Radio file"},
    {UpdateExecutorTaskStageReadManifest, 81, "Unknown error"},
    // The table is searched in order: 1 % belongs to the first stage-2 entry.
    {UpdateExecutorTaskStageValidateDFUImage, 1, "Failed to open DFU file"},
    {UpdateExecutorTaskStageValidateDFUImage, 2, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 97, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 98, "DFU file CRC mismatch"},
    {UpdateExecutorTaskStageFlashWrite, 40, "Flash write error"},
    {UpdateExecutorTaskStageFlashValidate, 100, "Flash compare error"},
    {UpdateExecutorTaskStage917RadioWrite, 10, "Unknown error"},
    {UpdateExecutorTaskStage917RadioWrite, 11, "Stack install: wait failed"},
    {UpdateExecutorTaskStage917RadioInstall, 10, "Failed to start C2"},
    {UpdateExecutorTaskStage917RadioInstall, 11, "Unknown error"},
    {UpdateExecutorTaskStage917Write, 0, "917 FW write: error"},
    {UpdateExecutorTaskStage917Install, 10, "917 FW write: error"},
    {UpdateExecutorTaskStage917Install, 11, "Unknown error"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 50, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesDirCleanup, 0, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesFileUnpack, 100, "SD I/O error"},
    {UpdateExecutorTaskStageCompleted, 0, "Unknown error"},
    {UpdateExecutorTaskStageProgress, 0, "Unknown error"},
};

TEST(UpdateTaskErrors, TableLookups) {
    for(const ErrorCase& c : error_cases) {
        // The failure message names the stage by its number and the percent.
        EXPECT_STREQ(update_task_get_error_message(c.stage, c.percent), c.text)
            << "stage " << int(c.stage) << " at " << int(c.percent) << " %";
    }
}

// The union of all five groups, used wherever every stage counts.
constexpr auto all_groups = static_cast<UpdateExecutorTaskStageGroup>(
    UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware | UpdateExecutorTaskStageGroup917Radio |
    UpdateExecutorTaskStageGroup917 | UpdateExecutorTaskStageGroupResources);

// The arguments of one status callback call. The status text is copied into a std::string when the
// callback runs.
struct Report {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

// A task with only what the progress reports touch: the state and the callback.
class ProgressTest : public ::testing::Test {
protected:
    // The status string is allocated here and freed in TearDown. The callback has no captures, so
    // it reaches reports only through the context pointer.
    void SetUp() override {
        task.state.status = kivo_string_alloc();
        task.status_change_callback = [](const char* status, UpdateExecutorTaskStage stage, uint8_t percent,
                                         void* context) {
            static_cast<std::vector<Report>*>(context)->push_back({status, stage, percent});
        };
        task.status_change_callback_context = &reports;
    }
    void TearDown() override { kivo_string_free(task.state.status); }

    // Sets the selected groups together with their point total, which is what the overall
    // percentage is computed from.
    void select(UpdateExecutorTaskStageGroup groups) {
        task.state.groups = groups;
        task.state.total_progress_points = update_task_get_total_points(groups);
    }
    // Returns the overall percentage as the task holds it after the report.
    uint8_t report(UpdateExecutorTaskStage stage, uint8_t progress) {
        update_executor_task_set_progress(&task, stage, progress);
        return task.state.overall_progress;
    }

    // Value-initialised: no groups and a point total of 0 until select is called.
    UpdateExecutorTask task = {};
    std::vector<Report> reports;
};

TEST_F(ProgressTest, TotalsPerGroup) {
    // 24 + 254 + 124 + 25 + 0 = 427; Prepare adds nothing.
    EXPECT_EQ(update_task_get_total_points(all_groups), 427u);
    EXPECT_EQ(update_task_get_total_points(UpdateExecutorTaskStageGroupFirmware), 24u);
    EXPECT_EQ(update_task_get_total_points(UpdateExecutorTaskStageGroup917Radio), 254u);
    EXPECT_EQ(update_task_get_total_points(UpdateExecutorTaskStageGroup917), 124u);
    EXPECT_EQ(update_task_get_total_points(UpdateExecutorTaskStageGroupResources), 25u);
    EXPECT_EQ(update_task_get_total_points(UpdateExecutorTaskStageGroupPrepare), 0u);
}

TEST_F(ProgressTest, EveryGroupSelected) {
    // Stage 1 reads 1 % until the total is known, then 0 % because it weighs nothing.
    EXPECT_EQ(report(UpdateExecutorTaskStageReadManifest, 0), 1);
    // A Progress report changes only the percentage of the current stage, here still stage 1.
    EXPECT_EQ(report(UpdateExecutorTaskStageProgress, 20), 1);
    select(all_groups);
    EXPECT_EQ(report(UpdateExecutorTaskStageProgress, 60), 0);
    EXPECT_EQ(report(UpdateExecutorTaskStageProgress, 100), 0);

    EXPECT_EQ(report(UpdateExecutorTaskStageValidateDFUImage, 0), 0);
    // At 100 % of validation, 15 points are done: 1500 / 427 = 3 by integer division.
    EXPECT_EQ(report(UpdateExecutorTaskStageProgress, 100), 15 * 100 / 427);
    EXPECT_EQ(report(UpdateExecutorTaskStageFlashValidate, 100), 5); // 24 * 100 / 427
    // Half of the radio write counts 101 points on top of the 24 firmware points: 12500 / 427 =
    // 29.
    EXPECT_EQ(report(UpdateExecutorTaskStage917RadioWrite, 50), (24 + 101) * 100 / 427);
    // Install at 0 % means the 98 points of the 917 write are done: 376 × 100 / 427 = 88.
    EXPECT_EQ(report(UpdateExecutorTaskStage917Install, 0), (24 + 254 + 98) * 100 / 427);
    EXPECT_EQ(report(UpdateExecutorTaskStageResourcesFileUnpack, 100), 100);
    EXPECT_EQ(report(UpdateExecutorTaskStageCompleted, 100), 100);

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "Restarting...");
    EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageCompleted);
    EXPECT_EQ(reports[2].status, "Loading update manifest"); // a percentage keeps the text
}

TEST_F(ProgressTest, UnselectedStagesCountForNothing) {
    select(UpdateExecutorTaskStageGroupFirmware);
    // With only firmware selected, validation (15 points) is done and half of the flash write adds
    // 2: 1700 / 24 = 70.
    EXPECT_EQ(report(UpdateExecutorTaskStageFlashWrite, 50), (15 + 2) * 100 / 24);
    EXPECT_EQ(report(UpdateExecutorTaskStageFlashValidate, 100), 100);

    select(static_cast<UpdateExecutorTaskStageGroup>(UpdateExecutorTaskStageGroupPrepare |
                                                     UpdateExecutorTaskStageGroupResources));
    // Firmware stages no longer count. The dir cleanup starts after the 3 points of the file
    // cleanup: 300 / 25 = 12.
    EXPECT_EQ(report(UpdateExecutorTaskStageResourcesDirCleanup, 0), 3 * 100 / 25);
}

// With a point total of 0, progress stays at 1 % through Completed.
TEST_F(ProgressTest, NothingToInstallReadsOnePercent) {
    select(UpdateExecutorTaskStageGroupPrepare);
    EXPECT_EQ(report(UpdateExecutorTaskStageReadManifest, 100), 1);
    EXPECT_EQ(report(UpdateExecutorTaskStageCompleted, 100), 1);
}

TEST_F(ProgressTest, FirstErrorWins) {
    select(all_groups);
    report(UpdateExecutorTaskStageFlashWrite, 0);
    // This 40 % is what the error text and stage_progress keep; the Error report's own 0 is not
    // used.
    const uint8_t overall = report(UpdateExecutorTaskStageProgress, 40);
    report(UpdateExecutorTaskStageError, 0);

    // The table message for FlashWrite at 40 %, then "#[" with the stage number (3 here) and the
    // percent.
    EXPECT_STREQ(kivo_string_get_cstr(task.state.status), "Flash write error\n#[3-40]");
    EXPECT_EQ(task.state.stage, UpdateExecutorTaskStageError);
    EXPECT_EQ(task.state.stage_progress, 40);
    EXPECT_EQ(task.state.overall_progress, overall);
    // One report each for FlashWrite, Progress and Error.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageError);
    EXPECT_EQ(reports.back().status, "Flash write error\n#[3-40]");

    // Whatever comes after the first error changes nothing and calls nobody.
    report(UpdateExecutorTaskStageError, 0);
    report(UpdateExecutorTaskStageProgress, 90);
    report(UpdateExecutorTaskStageFlashValidate, 10);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_STREQ(kivo_string_get_cstr(task.state.status), "Flash write error\n#[3-40]");
    EXPECT_EQ(task.state.stage_progress, 40);
}

// 7 % of the radio write is below its first range, which starts at 11, so the table gives "Unknown
// error". Stage 5 is that stage's number.
TEST_F(ProgressTest, ErrorWithoutTableEntry) {
    select(all_groups);
    report(UpdateExecutorTaskStage917RadioWrite, 7);
    report(UpdateExecutorTaskStageError, 0);
    EXPECT_STREQ(kivo_string_get_cstr(task.state.status), "Unknown error\n#[5-7]");
}

TEST_F(ProgressTest, StageOutOfRangeStops) {
    // The "threadsafe" style re-runs the test binary up to the death statement, so the lambda
    // below runs in that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto crash = [this] {
        // The crash report goes to the log handlers: show it on standard error.
        kivo_log_init();
        kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
        // UpdateExecutorTaskStageMAX is past the last valid stage, and the range check stops the
        // process.
        report(UpdateExecutorTaskStageMAX, 0);
    };
    // The pattern is matched against the child's standard error, where the log handler sends the
    // report.
    EXPECT_DEATH(crash(), "kivo_check failed");
}

} // namespace
