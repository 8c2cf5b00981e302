/*
 * Runs the update worker thread and keeps the progress model through which the stages report. Each
 * stage has a group and a weight; the state holds the selected groups, the total of their weights
 * and the points of the stages already passed. update_executor_task_set_progress turns every
 * report into a status text, a stage percentage and an overall percentage and hands them to the
 * registered callback on the worker thread. The task is allocated with its thread stopped and
 * started once, and freeing it joins the worker before releasing anything the worker uses.
 */
#include "system/updater/update_executor/update_task.h"

#include "kivo/core/memmgr.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "system/updater/update_executor/update_task_i.h"

#define TAG "UpdExecWorker"

namespace {

constexpr uint32_t worker_stack_size = 5120;

struct UpdateTaskStageGroupMap {
    UpdateExecutorTaskStageGroup group;
    uint8_t weight;
};

// Group and weight of each stage. With every group selected the stages add up to 427
// points, most of them the co-processor's radio stack.
constexpr UpdateTaskStageGroupMap update_task_stage_progress[UpdateExecutorTaskStageMAX] = {
    {UpdateExecutorTaskStageGroupMisc, 0}, // Progress
    {UpdateExecutorTaskStageGroupPrepare, 0}, // ReadManifest
    {UpdateExecutorTaskStageGroupFirmware, 15}, // ValidateDFUImage
    {UpdateExecutorTaskStageGroupFirmware, 5}, // FlashWrite
    {UpdateExecutorTaskStageGroupFirmware, 4}, // FlashValidate
    {UpdateExecutorTaskStageGroup917Radio, 202}, // 917RadioWrite
    {UpdateExecutorTaskStageGroup917Radio, 52}, // 917RadioInstall
    {UpdateExecutorTaskStageGroup917, 98}, // 917Write
    {UpdateExecutorTaskStageGroup917, 26}, // 917Install
    {UpdateExecutorTaskStageGroupResources, 3}, // ResourcesFileCleanup
    {UpdateExecutorTaskStageGroupResources, 4}, // ResourcesDirCleanup
    {UpdateExecutorTaskStageGroupResources, 18}, // ResourcesFileUnpack
    {UpdateExecutorTaskStageGroupMisc, 1}, // Completed
    {UpdateExecutorTaskStageGroupMisc, 1}, // Error
};

// Status text for each stage, indexed by stage value, set when a report enters a stage below
// Error.
constexpr const char* update_task_stage_descr[UpdateExecutorTaskStageMAX] = {
    "...",
    "Loading update manifest",
    "Checking DFU file",
    "Writing flash",
    "Validating flash",
    "Writing 917 Radio FW",
    "Installing 917 Radio FW",
    "Writing 917 FW",
    "Installing 917 FW",
    "Cleaning up files",
    "Cleaning up folders",
    "Extracting resources",
    "Restarting...",
    "Error",
};

struct UpdateTaskErrorDetail {
    UpdateExecutorTaskStage stage;
    uint8_t percent_min;
    uint8_t percent_max;
    const char* descr;
};

// Searched in order; the first entry whose stage matches and whose range (both ends
// inclusive) holds the percentage wins.
constexpr UpdateTaskErrorDetail update_task_error_detail[] = {
    {UpdateExecutorTaskStageReadManifest, 0, 13, "Wrong Updater HW"},
    {UpdateExecutorTaskStageReadManifest, 14, 20, "Manifest pointer error"},
    {UpdateExecutorTaskStageReadManifest, 21, 30, "Manifest load error"},
    {UpdateExecutorTaskStageReadManifest, 31, 40, "Wrong package version"},
    {UpdateExecutorTaskStageReadManifest, 41, 50, "HW Target mismatch"},
    {UpdateExecutorTaskStageReadManifest, 51, 60, "No DFU file"},
    {UpdateExecutorTaskStageReadManifest, 61, 80, "No Radio file"},
    {UpdateExecutorTaskStage917Write, 0, 100, "917 FW write: error"},
    {UpdateExecutorTaskStage917Install, 0, 10, "917 FW write: error"},
    {UpdateExecutorTaskStage917RadioWrite, 11, 100, "Stack install: wait failed"},
    {UpdateExecutorTaskStage917RadioInstall, 0, 10, "Failed to start C2"},
    {UpdateExecutorTaskStageValidateDFUImage, 0, 1, "Failed to open DFU file"},
    {UpdateExecutorTaskStageValidateDFUImage, 1, 97, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 98, 100, "DFU file CRC mismatch"},
    {UpdateExecutorTaskStageFlashWrite, 0, 100, "Flash write error"},
    {UpdateExecutorTaskStageFlashValidate, 0, 100, "Flash compare error"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesDirCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesFileUnpack, 0, 100, "SD I/O error"},
};
static_assert(sizeof(update_task_error_detail) / sizeof(update_task_error_detail[0]) == 19);

// Misc is 0, so Progress, Completed and Error never count as selected, whatever the groups.
bool group_selected(UpdateExecutorTaskStageGroup groups, UpdateExecutorTaskStage stage) {
    return (update_task_stage_progress[stage].group & groups) != 0;
}

// With groups Firmware|Resources and stage 917RadioWrite (5), stages 2 to 4 add 15+5+4 = 24
// points.
uint32_t selected_points_below(UpdateExecutorTaskStageGroup groups, UpdateExecutorTaskStage stage) {
    uint32_t points = 0;
    for(uint8_t s = 0; s < stage; s++) {
        if(group_selected(groups, static_cast<UpdateExecutorTaskStage>(s))) {
            points += update_task_stage_progress[s].weight;
        }
    }
    return points;
}

} // namespace

uint32_t update_task_get_total_points(UpdateExecutorTaskStageGroup groups) {
    // Passing MAX sums every stage; with all groups that is 427.
    return selected_points_below(groups, UpdateExecutorTaskStageMAX);
}

UpdateExecutorTask* update_executor_task_alloc(void) {
    // calloc zeroes groups and points, so total_progress_points stays 0 until set and the overall
    // percentage stays at 1.
    UpdateExecutorTask* task = static_cast<UpdateExecutorTask*>(calloc(1, sizeof(UpdateExecutorTask)));
    task->state.stage = UpdateExecutorTaskStageProgress;
    task->state.status = kivo_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    task->file = storage_file_alloc(task->storage);

    // The thread is created stopped; update_executor_task_start runs it.
    task->thread = kivo_thread_alloc_ex("UpdateWorker", worker_stack_size, update_executor_task_worker_general, task);
    kivo_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    kivo_thread_set_state_context(task->thread, task);
    return task;
}

void update_executor_task_free(UpdateExecutorTask* task) {
    kivo_check(task);
    // Waits for the worker to end before its file, config and status string are released.
    kivo_thread_join(task->thread);
    kivo_thread_free(task->thread);
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    storage_file_free(task->file);
    update_config_free(task->config);
    kivo_record_close(RECORD_STORAGE);
    kivo_string_free(task->state.status);
    free(task);
}

void update_executor_task_start(UpdateExecutorTask* task) {
    kivo_check(task);
    // Starting a task whose worker is still running fails the check.
    kivo_check(kivo_thread_get_state(task->thread) != KivoThreadStateRunning);
    kivo_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask* task) {
    kivo_check(task);
    return kivo_thread_get_state(task->thread) == KivoThreadStateRunning;
}

void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context) {
    kivo_check(task);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task) {
    kivo_check(task);
    // A pointer to the live state, which keeps changing while the worker reports.
    return &task->state;
}

// Stage ValidateDFUImage at 1 % lies in both of its first two ranges and gets "Failed to open DFU
// file"; 917RadioWrite at 5 % matches no entry and gets "Unknown error".
const char* update_task_get_error_message(UpdateExecutorTaskStage stage, uint8_t percent) {
    for(const UpdateTaskErrorDetail& entry : update_task_error_detail) {
        if(entry.stage == stage && percent >= entry.percent_min && percent <= entry.percent_max) {
            return entry.descr;
        }
    }
    return "Unknown error";
}

void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress) {
    kivo_check(task);
    kivo_check(stage < UpdateExecutorTaskStageMAX);
    UpdateExecutorTaskState* state = &task->state;

    // The first error freezes the state: nothing reported after it changes what is shown.
    const bool frozen = state->stage >= UpdateExecutorTaskStageError;

    if(stage != UpdateExecutorTaskStageProgress) {
        // Stage reports are logged even once the state is frozen.
        KIVO_LOG_I(TAG, "Stage %d, progress %d", (int)stage, (int)progress);
        if(frozen) return;

        // The error text is built from the stage and percentage in force before the error: failing
        // FlashWrite at 40 % shows "Flash write error" and "#[3-40]".
        if(stage >= UpdateExecutorTaskStageError) {
            kivo_string_printf(
                state->status,
                "%s\n#[%d-%d]",
                update_task_get_error_message(state->stage, state->stage_progress),
                (int)state->stage,
                (int)state->stage_progress);
        } else {
            kivo_string_set_str(state->status, update_task_stage_descr[stage]);
        }

        state->stage = stage;
        // Only stages 1 to 11 move the completed points; Completed and Error keep the last value.
        if(stage >= UpdateExecutorTaskStageReadManifest && stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
            state->completed_stages_points = selected_points_below(state->groups, stage);
        }
        // An error keeps the percentage at which the failure happened.
        if(stage <= UpdateExecutorTaskStageCompleted) state->stage_progress = progress;
    } else {
        // After an error a plain percentage is dropped without calling the callback.
        if(frozen) return;
        state->stage_progress = progress;
    }

    // Guards the division below; until the groups have set a total, the overall percentage is 1.
    if(state->total_progress_points == 0) {
        state->overall_progress = 1;
    } else if(stage < UpdateExecutorTaskStageCompleted && state->stage < UpdateExecutorTaskStageCompleted) {
        // Completed and Error leave the overall percentage as last computed. With all groups (427)
        // and FlashWrite at 50 %: completed points 15, plus 50×5/100 = 2, gives 17×100/427 = 3 %.
        const uint32_t weight = update_task_stage_progress[state->stage].weight;
        const uint32_t points = state->completed_stages_points + progress * weight / 100;
        const uint32_t overall = points * 100 / state->total_progress_points;
        // Clamped to fit the 0 to 100 range shown.
        state->overall_progress = static_cast<uint8_t>(overall > 100 ? 100 : overall);
    }

    // The status pointer belongs to the state and is rewritten by the next report.
    if(task->status_change_callback) {
        task->status_change_callback(
            kivo_string_get_cstr(state->status),
            state->stage,
            state->overall_progress,
            task->status_change_callback_context);
    }
}

bool update_executor_task_open_file(UpdateExecutorTask* task, const char* path) {
    kivo_check(task);
    kivo_check(path);
    // The task has a single File, so a file left open by an earlier stage is closed first.
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    KIVO_LOG_I(TAG, "Opening file: %s", path);
    // FSOM_OPEN_EXISTING makes a missing file a failure instead of creating it.
    return storage_file_open(task->file, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

bool update_task_check_file_exists(UpdateExecutorTask* task, const char* path) {
    kivo_check(task);
    kivo_check(path);
    // Asks the storage record directly and leaves the task's open file alone.
    return storage_file_exists(task->storage, path);
}
