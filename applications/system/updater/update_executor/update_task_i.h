#pragma once
// Inside of the update task, shared by the stages (firmware, co-processor, resources).
#include "services/storage/storage.h"
#include "system/updater/session/session_config.h"
#include "system/updater/update_executor/update_task.h"
#include "toolbox/update_lib/update_config.h"

struct UpdateExecutorTask {
    UpdateExecutorTaskState state; // first
    UpdateConfig* config; // pointer file, manifest and package check
    UpdaterSessionConfig session_config; // groups asked for by the session file
    KivoThread* thread; // "UpdateWorker"
    Storage* storage; // record "storage"
    File* file; // the file the current stage reads
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
};

// Sum of the weights of every stage whose group is in `groups`.
uint32_t update_task_get_total_points(UpdateExecutorTaskStageGroup groups);

// Reads the pointer file, the session and the manifest, checks the package and selects
// the groups (stage 1).
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);

// State callback of the worker thread: after a successful run, deletes the session file
// and restarts the device.
void update_task_worker_thread_cb(KivoThread* thread, KivoThreadState state, void* context);

// Firmware stage callbacks.
void update_task_file_progress(uint8_t progress, void* context);
bool update_task_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length);
bool update_task_compare_flash(uint16_t page, const uint8_t* data, uint16_t length);
bool check_address_boundaries(size_t address);
