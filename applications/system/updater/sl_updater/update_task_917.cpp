// The co-processor stage pairs: radio stack (stages 5 and 6) and firmware (7 and 8).
#include "kivo/core/log.h"
#include "kivo/core/string.h"
#include "system/updater/sl_updater/sl_updater.h"
#include "system/updater/update_executor/update_task_i.h"
#include "toolbox/update_lib/update_manifest.h"

#define TAG "UpdExecTask"

// Each attempt passes its zero-based number as the baud throttle, so three attempts run with
// throttles 0, 1 and 2 in that order.
#define UPDATE_TASK_917_ATTEMPTS 3
// Install timeouts in seconds, chosen by image kind: 30 for the radio stack image, 15 for the
// firmware image.
#define UPDATE_TASK_917_STACK_INSTALL_TIMEOUT_S 30
#define UPDATE_TASK_917_FW_INSTALL_TIMEOUT_S 15

// Maps the updater's phases onto executor stages. While uploading, the percent goes to the current
// stage. On the wait for installation, the stage first moves from a Write stage to its matching
// Install stage at 0, then takes the percent. Any other phase is ignored.
void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;
    switch(phase) {
    case SL_UPDATER_PROGRESS_PHASE_UPLOADING:
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent);
        break;
    case SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL:
        // The stage only moves while it is still a Write stage, so a later awaiting-install
        // report, already in the Install stage, only updates the percent.
        if(task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if(task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent);
        break;
    default:
        break;
    }
}

bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    const char* kind = use_stack_image ? "917 NWP" : "917 FW";
    const char* path = kivo_string_get_cstr(updater_manifest_get_path(
        update_config_get_manifest(task->config), use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    KIVO_LOG_I(TAG, "Starting %s update from: %s", kind, path);

    // The Write stage is set once, before the first attempt; the loop below never sets it again.
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);

    // One updater and its progress callback serve every attempt and are freed once after the loop,
    // whatever the outcome.
    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, task);

    bool result = false;
    // Stops at the first success; otherwise `result` keeps the last attempt's false.
    for(int attempt = 1; attempt <= UPDATE_TASK_917_ATTEMPTS; attempt++) {
        int throttle = attempt - 1;
        KIVO_LOG_I(
            TAG,
            "Attempt %d/%d for %s update (baud_throttle_ratio: %d)",
            attempt,
            UPDATE_TASK_917_ATTEMPTS,
            kind,
            throttle);
        // The throttle fits uint8_t, since it never exceeds UPDATE_TASK_917_ATTEMPTS - 1.
        result = sl_updater_run(
            updater,
            path,
            use_stack_image,
            use_stack_image ? UPDATE_TASK_917_STACK_INSTALL_TIMEOUT_S : UPDATE_TASK_917_FW_INSTALL_TIMEOUT_S,
            (uint8_t)throttle);
        if(result) {
            KIVO_LOG_I(TAG, "%s flashed", kind);
            break;
        }
        KIVO_LOG_W(TAG, "%s update attempt %d failed", kind, attempt);
        if(attempt == UPDATE_TASK_917_ATTEMPTS) {
            KIVO_LOG_E(TAG, "%s update failed after all retries", kind);
        }
    }

    sl_updater_free(updater);
    // On success the Install stage is set to 100 here, whether or not the updater reported the
    // wait for installation.
    if(result) {
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return result;
}
