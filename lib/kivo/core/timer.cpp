/*
 * Wraps kernel software timers so that each KivoTimer holds its own static timer control block and
 * is registered as the timer's ID, through which the kernel callback finds the stored function and
 * context. Start, stop and delete are commands to the timer task, waited for without limit and
 * allowed only from task context. Freeing takes two queued steps, the delete command and then a
 * pended call that frees the memory in the timer task after the delete is processed.
 */
#include "kivo/core/timer.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

struct KivoTimer {
    StaticTimer_t container;
    KivoTimerCallback cb_func;
    void* cb_context;
};

static TimerHandle_t handle_of(KivoTimer* instance) {
    return (TimerHandle_t)&instance->container;
}

// Runs in the timer task: the kernel timer's identity is the KivoTimer.
static void kivo_timer_callback(TimerHandle_t timer) {
    KivoTimer* instance = (KivoTimer*)pvTimerGetTimerID(timer);
    kivo_check(instance);
    instance->cb_func(instance->cb_context);
}

// Runs in the timer task after the delete command, so nothing refers to the
// timer's memory any more.
static void kivo_timer_release(void* instance, uint32_t unused) {
    (void)unused;
    free(instance);
}

KivoTimer* kivo_timer_alloc(KivoTimerCallback func, KivoTimerType type, void* context) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(func);
    KivoTimer* instance = (KivoTimer*)malloc(sizeof(KivoTimer));
    instance->cb_func = func;
    instance->cb_context = context;
    UBaseType_t reload = type == KivoTimerTypePeriodic ? pdTRUE : pdFALSE;
    // The period of 1 is not used for timing: kivo_timer_start sets the real period, and changing
    // the period also starts a dormant timer.
    TimerHandle_t handle = xTimerCreateStatic(NULL, 1, reload, instance, kivo_timer_callback, &instance->container);
    kivo_check(handle == handle_of(instance));
    return instance;
}

void kivo_timer_free(KivoTimer* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    kivo_check(xTimerDelete(handle_of(instance), portMAX_DELAY) == pdPASS);
    kivo_check(xTimerPendFunctionCall(kivo_timer_release, instance, 0, portMAX_DELAY) == pdPASS);
}

KivoStatus kivo_timer_start(KivoTimer* instance, uint32_t ticks) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    kivo_check(ticks < portMAX_DELAY);
    if(xTimerChangePeriod(handle_of(instance), ticks, portMAX_DELAY) != pdPASS) return KivoStatusErrorResource;
    return KivoStatusOk;
}

KivoStatus kivo_timer_stop(KivoTimer* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    kivo_check(xTimerStop(handle_of(instance), portMAX_DELAY) == pdPASS);
    return KivoStatusOk;
}

bool kivo_timer_is_running(KivoTimer* instance) {
    kivo_check(instance);
    return xTimerIsTimerActive(handle_of(instance)) == pdTRUE;
}
