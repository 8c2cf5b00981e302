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
