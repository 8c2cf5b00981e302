#pragma once
// The update task: the worker thread "UpdateWorker", its stage model and the
// progress reports through which every stage shows itself.
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "kivo/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    UpdateExecutorTaskStageProgress = 0, // not a stage: a new percentage within the current one
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

// Bit set of stage groups; Misc (0) never counts as selected.
typedef enum : uint8_t {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 1 << 1,
    UpdateExecutorTaskStageGroupFirmware = 1 << 2,
    UpdateExecutorTaskStageGroup917Radio = 1 << 3,
    UpdateExecutorTaskStageGroup917 = 1 << 4,
    UpdateExecutorTaskStageGroupResources = 1 << 5,
} UpdateExecutorTaskStageGroup;

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress;
    uint8_t stage_progress;
    KivoString* status;
    UpdateExecutorTaskStageGroup groups;
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateExecutorTaskState;

// Fields are in update_task_i.h, for the stages.
typedef struct UpdateExecutorTask UpdateExecutorTask;

typedef void (*UpdateExecutorTaskProgressCallback)(
    const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context);

UpdateExecutorTask* update_executor_task_alloc(void);
void update_executor_task_free(UpdateExecutorTask* task);

void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);

void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context);

const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);

// The single way in which the stages report a new stage or percentage.
void update_executor_task_set_progress(
    UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress);

// Closes the task's file if open, then opens `path` for reading (existing file only).
bool update_executor_task_open_file(UpdateExecutorTask* task, const char* path);

bool update_task_check_file_exists(UpdateExecutorTask* task, const char* path);

// Text of the error table for a stage and stage percentage; "Unknown error" otherwise.
const char* update_task_get_error_message(UpdateExecutorTaskStage stage, uint8_t percent);

// Selected groups as a bit set (valid after the manifest stage).
UpdateExecutorTaskStageGroup update_task_get_task_groups(UpdateExecutorTask* task);

// Firmware stages 2-4 (update_task_dfu.cpp).
bool update_task_write_dfu(UpdateExecutorTask* task);

// Co-processor stage pair 5-6 (use_stack_image) or 7-8 (sl_updater/).
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image);

// Resource stages 9-11; true when the Resources group is not selected (worker/update_task_resources.cpp).
bool update_task_handle_resources(UpdateExecutorTask* task);

// The worker thread body.
int32_t update_executor_task_worker_general(void* context);

#ifdef __cplusplus
}
#endif
