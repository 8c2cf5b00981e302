/*
 * Wraps the RTOS kernel for the rest of the library. It tells interrupt or masked context apart
 * from task context, reads the tick counter through the call that fits the context, and delays by
 * yielding, sleeping or busy-waiting.
 */
#include "kivo/core/kernel.h"

#include "kivo/core/check.h"
#include "kivo/rtos/rtos.h"

#define KIVO_CORE_CLOCK_MHZ (portCPU_CLOCK_HZ / 1000000UL)

extern "C" bool kivo_kernel_is_irq_or_masked(void) {
    if(xPortIsInsideInterrupt()) return true;
    // Before the scheduler starts, the mask is not checked, so startup code counts as task
    // context.
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return false;
    return xPortIsInterruptMasked();
}

extern "C" bool kivo_kernel_is_running(void) {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

extern "C" uint32_t kivo_get_tick(void) {
    // Inside an interrupt or with interrupts masked, the from-ISR variant is used.
    return kivo_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

extern "C" uint32_t kivo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

extern "C" void kivo_delay_tick(uint32_t ticks) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    // Zero ticks yields instead of sleeping, which lets other ready tasks run.
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

extern "C" void kivo_delay_ms(uint32_t milliseconds) {
    // In an interrupt, while masked, or before the scheduler runs, falls back to busy-waiting 1000
    // µs per millisecond.
    if(!kivo_kernel_is_irq_or_masked() && kivo_kernel_is_running()) {
        // One tick more than asked, so that at least `milliseconds` whole
        // milliseconds pass even when the current tick is almost over.
        if(milliseconds > 0 && milliseconds < KivoWaitForever - 1) milliseconds++;
        kivo_delay_tick(milliseconds);
    } else {
        for(uint32_t i = 0; i < milliseconds; i++) kivo_delay_us(1000);
    }
}

extern "C" void kivo_delay_us(uint32_t microseconds) {
    // The product of microseconds and core MHz must fit in 32 bits; at 64 MHz, for example, that
    // allows up to 67,108,863 µs.
    kivo_check((uint64_t)microseconds * KIVO_CORE_CLOCK_MHZ < (1ULL << 32));
    vPortBusyWaitMicroseconds(microseconds);
}
