#include "system/updater/update_executor/worker/update_task_resources.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "services/storage/storage_batch.h"
#include "system/updater/update_executor/update_task_i.h"
#include "system/updater/update_executor/worker/update_task_resources_check.h"
#include "toolbox/path.h"
#include "toolbox/update_lib/resources/manifest.h"

#define TAG "UpdExecTask"

#define RESOURCES_ROOT "/ext"
#define RESOURCES_MANIFEST_PATH "/ext/Manifest"

// A manifest path may be removed only if it names something below /ext: no ".."
// component, and something left besides "/" and "." components.
bool update_task_resource_path_is_removable(const char* name) {
    bool has_component = false;
    const char* at = name;
    while(*at) {
        while(*at == '/') at++;
        const char* end = at;
        while(*end && *end != '/') end++;
        size_t len = (size_t)(end - at);
        if(len == 2 && at[0] == '.' && at[1] == '.') return false;
        if(len > 0 && !(len == 1 && at[0] == '.')) has_component = true;
        at = end;
    }
    return has_component;
}

// Removals go to the storage service in batches: the service removes them one after
// the other as before, and the worker waits once per batch instead of once per path.
typedef struct {
    StorageBatch* batch;
    KivoString* paths[STORAGE_BATCH_SIZE];
    FS_Error results[STORAGE_BATCH_SIZE];
    uint32_t count;
} ResourceRemoval;

static void resource_removal_init(ResourceRemoval* removal, Storage* storage) {
    removal->batch = storage_batch_alloc(storage);
    for(KivoString*& path : removal->paths) path = kivo_string_alloc();
    removal->count = 0;
}

// Waits for the removals sent so far and logs those that failed.
static void resource_removal_flush(ResourceRemoval* removal) {
    storage_batch_wait(removal->batch);
    for(uint32_t i = 0; i < removal->count; i++) {
        FS_Error result = removal->results[i];
        if(result != FSE_OK && result != FSE_NOT_EXIST) {
            KIVO_LOG_E(TAG, "%s remove failed, cause %s", kivo_string_get_cstr(removal->paths[i]),
                       storage_error_get_desc(result));
        }
    }
    removal->count = 0;
}

static void resource_removal_deinit(ResourceRemoval* removal) {
    resource_removal_flush(removal);
    storage_batch_free(removal->batch);
    for(KivoString* path : removal->paths) kivo_string_free(path);
}

static void update_task_remove_resource(ResourceRemoval* removal, const char* name, bool is_folder) {
    if(!update_task_resource_path_is_removable(name)) {
        KIVO_LOG_E(TAG, "Not removing '%s': the path does not lie inside " RESOURCES_ROOT, name);
        return;
    }
    if(removal->count == STORAGE_BATCH_SIZE) resource_removal_flush(removal);
    KivoString* path = removal->paths[removal->count];
    path_concat(RESOURCES_ROOT, name, path);
    const char* full_path = kivo_string_get_cstr(path);
    if(is_folder) {
        KIVO_LOG_D(TAG, "Removing folder %s", full_path);
    } else {
        KIVO_LOG_D(TAG, "Removing %s", full_path);
    }
    storage_batch_common_remove(removal->batch, full_path, &removal->results[removal->count]);
    removal->count++;
}

void update_task_cleanup_resources(UpdateExecutorTask* task) {
    kivo_check(task);
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    KIVO_LOG_D(TAG, "Cleaning up old manifest");
    if(!resource_manifest_reader_open(reader, RESOURCES_MANIFEST_PATH)) {
        KIVO_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }

    // Both counts start at 1, so the clean-up percentages never reach 100.
    uint32_t n_files = 1;
    uint32_t n_dirs = 1;
    ResourceManifestEntry* entry;
    while((entry = resource_manifest_reader_next(reader))) {
        if(entry->type == ResourceManifestEntryTypeFile) n_files++;
        if(entry->type == ResourceManifestEntryTypeDirectory) n_dirs++;
    }

    ResourceRemoval removal;
    resource_removal_init(&removal, task->storage);
    resource_manifest_rewind(reader);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t handled = 0;
    while((entry = resource_manifest_reader_next(reader))) {
        if(entry->type != ResourceManifestEntryTypeFile) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(handled * 100 / n_files));
        update_task_remove_resource(&removal, kivo_string_get_cstr(entry->name), false);
        handled++;
    }
    // Every file is gone before the folders are looked at.
    resource_removal_flush(&removal);

    // Backwards: folders listed later lie deeper and must go first.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    handled = 0;
    while((entry = resource_manifest_reader_previous(reader))) {
        if(entry->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(handled * 100 / n_dirs));
        update_task_remove_resource(&removal, kivo_string_get_cstr(entry->name), true);
        handled++;
    }

    resource_removal_deinit(&removal);
    resource_manifest_reader_free(reader);
}

bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    (void)name;
    (void)is_directory;
    TarUnpackProgress* progress = (TarUnpackProgress*)context;
    kivo_check(progress);
    uint64_t processed = 0;
    uint64_t total = 0;
    tar_archive_get_read_progress(progress->archive, &processed, &total);
    update_executor_task_set_progress(
        progress->update_task, UpdateExecutorTaskStageProgress, (uint8_t)((processed * 100) / (total + 1)));
    return true;
}

bool update_task_handle_resources(UpdateExecutorTask* task) {
    kivo_check(task);
    if(!(task->state.groups & UpdateExecutorTaskStageGroupResources)) return true;

    const char* archive_path =
        kivo_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(task->config), UpdateManifestPathResources));
    TarArchive* archive = tar_archive_alloc(task->storage);

    // Plain, gzip or heatshrink, as the content says.
    if(!tar_archive_open(archive, archive_path, TarOpenModeReadAuto)) {
        // Reported as a failure of the unpack stage: left on the previous stage, the
        // error screen would name that stage's error ("Flash compare error" and the like).
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
        tar_archive_free(archive);
        return false;
    }

    // Nothing is removed before the new set is known to fit and to unpack whole: a
    // refusal leaves the installed set as it is, and shows its reason as the percentage
    // of the first resource stage.
    ResourceCheckResult verdict = update_task_check_resources(task, archive);
    if(verdict != ResourceCheckOk) {
        KIVO_LOG_E(TAG, "Resource archive refused, the installed resources stay");
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, (uint8_t)verdict);
        tar_archive_free(archive);
        return false;
    }

    update_task_cleanup_resources(task);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    TarUnpackProgress progress = {
        .update_task = task,
        .archive = archive,
    };
    tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
    bool success = tar_archive_unpack_to(archive, RESOURCES_ROOT, nullptr);

    tar_archive_free(archive);
    return success;
}
