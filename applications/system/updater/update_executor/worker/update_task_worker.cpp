// The worker thread "UpdateWorker": stage 1 (pointer file, session, manifest, package
// checks, group selection), then the stages of the selected groups, then the restart.
#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo_hal/kivo_hal_power.h"
#include "kivo_hal/kivo_hal_version.h"
#include "system/updater/update_executor/update_task_i.h"

#define TAG "UpdExecWorker"

namespace {

// Stage 1 checkpoints. A failure is reported at the percentage whose entry of the error
// table names it best, so the status tells what went wrong.
enum : uint8_t {
    CheckpointStart = 0,
    CheckpointTarget = 13, // "Wrong Updater HW"
    CheckpointPointer = 14, // "Manifest pointer error": no readable pointer file
    CheckpointSession = 20, // also "Manifest pointer error": the named manifest cannot be opened
    CheckpointManifestInvalid = 21, // "Manifest load error": unreadable, not JSON
    CheckpointStageMissing = 24, // "Manifest load error": no stage file
    CheckpointStageCrc = 27, // "Manifest load error": stage file damaged
    CheckpointResourcesMissing = 30, // "Manifest load error": no resource archive
    CheckpointVersion = 40, // "Wrong package version"
    CheckpointHwTarget = 50, // "HW Target mismatch"; also: manifest loaded
    CheckpointDfu = 60, // "No DFU file"
    Checkpoint917 = 70, // "No Radio file" (co-processor firmware)
    Checkpoint917Radio = 80, // "No Radio file" (co-processor radio stack)
    CheckpointResources = 80,
    CheckpointDone = 100,
};

// Moves stage 1 to the percentage that names the failure about to be reported.
void fail_at(UpdateExecutorTask* task, uint8_t checkpoint) {
    if(task->state.stage_progress != checkpoint) {
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, checkpoint);
    }
}

uint8_t checkpoint_for(UpdateConfigValidation result) {
    switch(result) {
    case UpdateConfigValidationManifestPathInvalid:
        return CheckpointSession;
    case UpdateConfigValidationManifestInvalid:
        return CheckpointManifestInvalid;
    case UpdateConfigValidationStageMissing:
        return CheckpointStageMissing;
    case UpdateConfigValidationStageIntegrityError:
        return CheckpointStageCrc;
    case UpdateConfigValidationOutdatedManifestVersion:
        return CheckpointVersion;
    case UpdateConfigValidationTargetMismatch:
        return CheckpointHwTarget;
    default:
        return CheckpointManifestInvalid;
    }
}

const char* manifest_path(UpdateExecutorTask* task, UpdateManifestPath path) {
    return kivo_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(task->config), path));
}

// Selected and present in the package, but missing on the card.
bool group_file_missing(UpdateExecutorTask* task, UpdateExecutorTaskStageGroup group, UpdateManifestPath path) {
    return (task->state.groups & group) && !update_task_check_file_exists(task, manifest_path(task, path));
}

} // namespace

UpdateExecutorTaskStageGroup update_task_get_task_groups(UpdateExecutorTask* task) {
    kivo_check(task);
    const UpdaterSessionConfig* session = &task->session_config;
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    uint8_t groups = UpdateExecutorTaskStageGroupPrepare;
    if(session->do_update_u5_firmware && !kivo_string_empty(manifest->updater_dfu)) {
        groups |= UpdateExecutorTaskStageGroupFirmware;
    }
    if(session->do_update_917_firmware && !kivo_string_empty(manifest->updater_sil_fw)) {
        groups |= UpdateExecutorTaskStageGroup917;
    }
    if(session->do_update_917_radio_stack && !kivo_string_empty(manifest->updater_sil_radio_fw)) {
        groups |= UpdateExecutorTaskStageGroup917Radio;
    }
    if(session->do_update_resources && !kivo_string_empty(manifest->updater_resources)) {
        groups |= UpdateExecutorTaskStageGroupResources;
    }
    return static_cast<UpdateExecutorTaskStageGroup>(groups);
}

bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    kivo_check(task);
    UpdateExecutorTaskState* state = &task->state;
    state->stage_progress = 0;
    state->overall_progress = 0;
    state->total_progress_points = 0;
    state->completed_stages_points = 0;
    state->groups = UpdateExecutorTaskStageGroupMisc;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, CheckpointStart);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointTarget);
    if(!kivo_hal_version_check_target_match()) {
        KIVO_LOG_E(TAG, "Updater runs on hardware of another target");
        return false;
    }

    KivoString* manifest_file = kivo_string_alloc();
    bool result = false;
    do {
        if(!update_config_read_pointer_file(task->storage, manifest_file)) {
            fail_at(task, CheckpointPointer);
            break;
        }

        updater_session_config_load(&task->session_config); // the fields are usable either way
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointSession);

        const UpdateConfigValidation validation =
            update_config_load(task->config, kivo_string_get_cstr(manifest_file));
        if(validation != UpdateConfigValidationOK) {
            fail_at(task, checkpoint_for(validation));
            break;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointHwTarget);

        state->groups = update_task_get_task_groups(task);
        state->total_progress_points = update_task_get_total_points(state->groups);

        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointDfu);
        if(group_file_missing(task, UpdateExecutorTaskStageGroupFirmware, UpdateManifestPathDfu)) break;

        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, Checkpoint917);
        if(group_file_missing(task, UpdateExecutorTaskStageGroup917, UpdateManifestPath917)) break;

        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, Checkpoint917Radio);
        if(group_file_missing(task, UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio)) break;

        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointResources);
        if(group_file_missing(task, UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources)) {
            fail_at(task, CheckpointResourcesMissing);
            break;
        }

        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, CheckpointDone);
        result = true;
    } while(false);

    kivo_string_free(manifest_file);
    return result;
}

int32_t update_executor_task_worker_general(void* context) {
    UpdateExecutorTask* task = static_cast<UpdateExecutorTask*>(context);
    kivo_check(task);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    bool success = update_executor_task_parse_manifest(task);
    const UpdateExecutorTaskStageGroup groups = task->state.groups;

    if(success && (groups & UpdateExecutorTaskStageGroupFirmware)) success = update_task_write_dfu(task);
    if(success && (groups & UpdateExecutorTaskStageGroup917Radio)) success = update_task_write_917(task, true);
    if(success && (groups & UpdateExecutorTaskStageGroup917)) success = update_task_write_917(task, false);
    if(success && (groups & UpdateExecutorTaskStageGroupResources)) success = update_task_handle_resources(task);
    if(success) update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);

    // Whatever happened, the co-processor goes back to its installed firmware.
    kivo_hal_power_reset_917(false);

    if(success) return 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
    return -1;
}

void update_task_worker_thread_cb(KivoThread* thread, KivoThreadState state, void* context) {
    kivo_check(thread);
    kivo_check(context);
    if(state != KivoThreadStateStopped) return;
    if(kivo_thread_get_return_code(thread) != 0) return; // the Fail screen stays

    // The update is installed: the restart follows either way, but a session file that
    // stays makes the next start repeat the whole update, which must not go unnoticed.
    if(!updater_session_config_delete()) {
        KIVO_LOG_E(TAG, "Deleting the session file failed: the next start repeats the update");
    }
    kivo_delay_ms(10);
    kivo_hal_power_reset();
}
