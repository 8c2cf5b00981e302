#pragma once
// Kernel services: interrupt-context test, scheduler state, the tick and delays.
// One tick is one millisecond.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

// True inside an interrupt; with the scheduler running also while interrupts are
// masked.
bool kivo_kernel_is_irq_or_masked(void);
bool kivo_kernel_is_running(void);
uint32_t kivo_get_tick(void);
uint32_t kivo_ms_to_ticks(uint32_t milliseconds);
// Sleeps `ticks` ticks (0 yields). Not from interrupts, masked code or the idle task.
void kivo_delay_tick(uint32_t ticks);
// From a thread with the scheduler running: sleeps ms + 1 ticks (so that at least
// `ms` whole milliseconds pass), 0 yields. Elsewhere: busy-waits.
void kivo_delay_ms(uint32_t milliseconds);
// Busy-waits on the processor clock.
void kivo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
