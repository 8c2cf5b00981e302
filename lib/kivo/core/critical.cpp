/*
 * Enter picks one of three ways to block interrupts and records which one in the returned info;
 * exit must get that same info back to undo it the matching way.
 */
#include "kivo/core/critical.h"

#include "kivo/rtos/rtos.h"

extern "C" __KivoCriticalInfo __kivo_critical_enter(void) {
    __KivoCriticalInfo info = {};
    // Interrupts that are already masked count as ISR context, so the old mask is saved and later
    // restored.
    info.from_isr = xPortIsInsideInterrupt() || xPortIsInterruptMasked();
    info.kernel_running = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
    if(info.from_isr) {
        info.isrm = ulSetInterruptMask();
    } else if(info.kernel_running) {
        vPortEnterCritical();
    } else {
        vPortDisableInterrupts();
    }
    return info;
}

extern "C" void __kivo_critical_exit(__KivoCriticalInfo info) {
    if(info.from_isr) {
        vClearInterruptMask(info.isrm);
    } else if(info.kernel_running) {
        vPortExitCritical();
    } else {
        vPortEnableInterrupts();
    }
}
