#include "kivo_hal_os.h"

#include "kivo/core/log.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_power.h"

#define TAG "KivoHalOs"

// The kernel tick runs at 1 kHz from the processor's tick exception; on the
// simulated processor the kernel layer drives it from virtual time.
void kivo_hal_os_init(void) {
    KIVO_LOG_I(TAG, "Init OK");
}

void kivo_hal_os_tick(void) {
}

void KivoSysTick_Handler(void) {
    kivo_hal_os_tick();
}

// This system has no deeper sleep: with insomnia requested the processor waits for
// the next interrupt, otherwise the hook returns at once. On the simulated processor
// the kernel's idle already waits for the next event.
void kivo_hal_os_idle(uint32_t expected_idle_ticks) {
    (void)expected_idle_ticks;
}
