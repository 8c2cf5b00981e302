#pragma once
// The update executor service "UpdateExecutorSvc": creates the update task, follows
// its progress reports and runs its own event loop for the rest of the device's life.
#include <stdint.h>

#include "kivo/core/event_loop.h"
#include "services/storage/storage.h"
#include "system/updater/update_executor/update_task.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where the executor shows the update. Until the screens exist the board offers a
// status display of its own (on a host build, the simulator's status line); the
// callback runs on the worker thread, once per progress report, and borrows `status`
// for the duration of the call.
typedef void (*UpdateExecutorDisplayCallback)(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t stage_percent,
    uint8_t percent,
    void* context);

typedef struct {
    UpdateExecutorDisplayCallback show;
    void* context;
} UpdateExecutorDisplay;

// Installs the status display (copied; null removes it). Set before the service starts.
void update_executor_set_display(const UpdateExecutorDisplay* display);

typedef struct {
    Storage* storage; // record "storage"
    KivoEventLoop* event_loop; // the service thread's loop
    UpdateExecutorTask* update_task;
    const char* update_status; // last status text, points into the task's status string
    uint8_t update_percent; // last overall percentage
} UpdateExecutor;

// Service entry: allocates the executor, runs its event loop until it is stopped,
// frees the executor and returns 0.
int32_t update_executor_srv(void* context);

UpdateExecutor* update_executor_alloc(void);
void update_executor_free(UpdateExecutor* executor);

// The task's progress callback (worker thread).
void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context);

#ifdef __cplusplus
}
#endif
