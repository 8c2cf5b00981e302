/*
 * Runs the updater service: allocating the executor opens the gui and storage records, builds the
 * scene manager and one widget per display, enters the install scene and starts the update task.
 * Every report from the task's worker goes through update_executor_task_on_progress, which stores
 * it, tells the observer and moves the scenes. The service thread only runs the event loop and,
 * once update_executor_srv_stop ends it, frees the executor.
 */
#include "system/updater/update_executor/update_executor.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "services/gui/modules/widget.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"

#define TAG "UpdExecSvc"

namespace {

// Set once before the service starts; read on the worker thread.
UpdateExecutorObserver executor_observer = {nullptr, nullptr};
// The running service's executor, for update_executor_srv_stop.
UpdateExecutor* volatile running_executor = nullptr;

} // namespace

// The observer is copied by value; null clears both fields, so reports stop reaching any observer.
void update_executor_set_observer(const UpdateExecutorObserver* observer) {
    if(observer) {
        executor_observer = *observer;
    } else {
        executor_observer = {nullptr, nullptr};
    }
}

// Stage 12 (Completed) gives the success scene, 13 (Error) the fail scene, and 0 to 11, the
// Progress report included, the install scene.
static UpdateExecutorSceneId update_executor_scene_for(UpdateExecutorTaskStage stage) {
    if(stage == UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneIdSuccess;
    if(stage > UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneIdFail;
    return UpdateExecutorSceneIdInstall;
}

void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context) {
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    kivo_check(executor);
    executor->update_status = status;
    executor->update_percent = percent;

    if(executor_observer.on_progress) {
        // The stage percentage comes from the task's state, since the task callback only carries
        // the overall one.
        const UpdateExecutorTaskState* state = update_executor_task_get_state(executor->update_task);
        executor_observer.on_progress(
            executor->update_status, stage, state->stage_progress, executor->update_percent,
            executor_observer.context);
    }

    const uint32_t scene = update_executor_scene_for(stage);
    // The scene is replaced only when the stage moves to another scene, so reports within one
    // stage do not re-enter it.
    if(scene != scene_manager_get_current_scene_id(executor->scene_manager)) {
        scene_manager_replace_current_scene(executor->scene_manager, scene);
    }
    // Event 0 follows every report, including one that has just switched the scene.
    scene_manager_handle_custom_event(executor->scene_manager, 0);
}

UpdateExecutor* update_executor_alloc(void) {
    // malloc leaves the block uninitialised, so every field is set below.
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(malloc(sizeof(UpdateExecutor)));
    executor->gui = static_cast<Gui*>(kivo_record_open(RECORD_GUI));
    executor->storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = kivo_event_loop_alloc();
    executor->update_status = "";
    executor->update_percent = 0;
    executor->scene_manager =
        scene_manager_alloc(&update_executor_scenes, UpdateExecutorSceneIdsCount, executor);

    gui_lock(executor->gui);
    GuiLayer* layer = gui_get_layer(executor->gui, GuiLayerIdMain);
    executor->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(executor->gui);

    // Entered before the callback is set and the worker starts, so every report finds a current
    // scene.
    scene_manager_next_scene(executor->scene_manager, UpdateExecutorSceneIdInstall);

    update_executor_task_set_progress_callback(
        executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

// The task goes first: once its worker has been joined no report can reach the
// scenes any more. The scene manager goes before the containers, because the
// current scene's exit deletes views that live inside them.
void update_executor_free(UpdateExecutor* executor) {
    kivo_check(executor);
    if(executor->update_task) {
        // Freeing the task joins the worker, which may still report until then; clearing the
        // callback first keeps those reports off the executor.
        update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
        update_executor_task_free(executor->update_task);
        executor->update_task = nullptr;
    }
    scene_manager_free(executor->scene_manager);
    gui_lock(executor->gui);
    widget_free(executor->back_container);
    widget_free(executor->front_container);
    gui_unlock(executor->gui);
    kivo_event_loop_free(executor->event_loop);
    // Records are closed in the reverse order of opening.
    kivo_record_close(RECORD_STORAGE);
    kivo_record_close(RECORD_GUI);
    free(executor);
}

void update_executor_srv_stop(void) {
    // The volatile pointer is read once, so the check and the stop use the same executor.
    UpdateExecutor* executor = running_executor;
    if(executor) kivo_event_loop_stop(executor->event_loop);
}

int32_t update_executor_srv(void* context) {
    (void)context;
    UpdateExecutor* executor = update_executor_alloc();
    // Published only after allocation and cleared before freeing, so a stop request never reaches
    // a freed event loop.
    running_executor = executor;
    KIVO_LOG_D(TAG, "Running");
    // Blocks until update_executor_srv_stop stops the loop.
    kivo_event_loop_run(executor->event_loop);
    running_executor = nullptr;
    update_executor_free(executor);
    return 0;
}
