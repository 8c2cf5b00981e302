#include "system/updater/update_executor/update_executor.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"

#define TAG "UpdExecSvc"

namespace {

// Set once before the service starts; read on the worker thread.
UpdateExecutorDisplay executor_display = {nullptr, nullptr};

} // namespace

void update_executor_set_display(const UpdateExecutorDisplay* display) {
    if(display) {
        executor_display = *display;
    } else {
        executor_display = {nullptr, nullptr};
    }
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

    if(executor_display.show) {
        const UpdateExecutorTaskState* state = update_executor_task_get_state(executor->update_task);
        executor_display.show(
            executor->update_status, stage, state->stage_progress, executor->update_percent,
            executor_display.context);
    }
}

UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(malloc(sizeof(UpdateExecutor)));
    executor->storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = kivo_event_loop_alloc();
    executor->update_status = "";
    executor->update_percent = 0;

    update_executor_task_set_progress_callback(
        executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    kivo_check(executor);
    kivo_event_loop_free(executor->event_loop);
    if(executor->update_task) {
        update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
        update_executor_task_free(executor->update_task);
    }
    kivo_record_close(RECORD_STORAGE);
    free(executor);
}

int32_t update_executor_srv(void* context) {
    (void)context;
    UpdateExecutor* executor = update_executor_alloc();
    KIVO_LOG_D(TAG, "Running");
    kivo_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    return 0;
}
