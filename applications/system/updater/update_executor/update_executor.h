#pragma once
// The update executor service "UpdateExecutorSvc": creates the update task, shows
// its progress on both displays through the updater's scenes and runs its own event
// loop for the rest of the device's life.
#include <stdint.h>

#include "kivo/core/event_loop.h"
#include "services/gui/gui.h"
#include "services/gui/scene_manager.h"
#include "services/storage/storage.h"
#include "system/updater/update_executor/update_task.h"

#ifdef __cplusplus
extern "C" {
#endif

// Who else follows the progress reports (on a host build, the simulator's status
// line and run report). Called on the worker thread for every report, after the
// executor has stored it and before the scenes handle it; `status` is borrowed for
// the duration of the call.
typedef void (*UpdateExecutorProgressObserver)(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t stage_percent,
    uint8_t percent,
    void* context);

typedef struct {
    UpdateExecutorProgressObserver on_progress;
    void* context;
} UpdateExecutorObserver;

// Installs the observer (copied; null removes it). Set before the service starts.
void update_executor_set_observer(const UpdateExecutorObserver* observer);

typedef struct {
    Gui* gui; // record "gui"
    Storage* storage; // record "storage"
    KivoEventLoop* event_loop; // the service thread's loop
    UpdateExecutorTask* update_task;
    SceneManager* scene_manager; // over update_executor_scenes
    Widget* back_container; // on the main layer's root of the back display
    Widget* front_container; // the same on the front display
    const char* update_status; // last status text, points into the task's status string
    uint8_t update_percent; // last overall percentage
} UpdateExecutor;

// Service entry: allocates the executor, runs its event loop until it is stopped,
// frees the executor and returns 0.
int32_t update_executor_srv(void* context);

UpdateExecutor* update_executor_alloc(void);
void update_executor_free(UpdateExecutor* executor);

// Host builds: stops the event loop of the running service (if any), which then
// frees its executor and returns. Nothing on the device calls it.
void update_executor_srv_stop(void);

// The task's progress callback (worker thread): stores the report, switches to the
// scene that fits the stage and lets it redraw.
void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context);

#ifdef __cplusplus
}
#endif
