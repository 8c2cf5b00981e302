#include "kivo_hal_cortex.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/rtos/rtos.h"
#include "kivo_hal_cortex_regs.h"
#include "kivo_hal/board/board.h"

#define TAG "KivoHalCortex"

KivoHalCortexRegs kivo_hal_cortex_regs;

void kivo_hal_cortex_init_early(void) {
    // The cycle counter runs from reset on the simulated processor.
    kivo_hal_cortex_regs = KivoHalCortexRegs{};
}

uint32_t kivo_hal_cortex_get_cycle_count(void) {
    return ulPortGetCycleCount();
}

KivoHalCortexTimer kivo_hal_cortex_timer_get(uint32_t timeout_us) {
    kivo_check(timeout_us <= UINT32_MAX / KIVO_HAL_CORTEX_CYCLES_PER_US);
    KivoHalCortexTimer timer;
    timer.start = kivo_hal_cortex_get_cycle_count();
    timer.value = timeout_us * KIVO_HAL_CORTEX_CYCLES_PER_US;
    return timer;
}

bool kivo_hal_cortex_timer_is_expired(KivoHalCortexTimer timer) {
    return (kivo_hal_cortex_get_cycle_count() - timer.start) >= timer.value;
}

void kivo_hal_cortex_timer_wait(KivoHalCortexTimer timer) {
    while(!kivo_hal_cortex_timer_is_expired(timer)) {
    }
}

void kivo_hal_cortex_delay_us(uint32_t us) {
    kivo_check(uint64_t(us) * KIVO_HAL_CORTEX_CYCLES_PER_US <= UINT32_MAX);
    // The same wait as polling the cycle counter, without paying for every read.
    vPortBusyWaitMicroseconds(us);
}

void kivo_hal_cortex_system_reset(void) {
    // Formatted lines are dropped in interrupt context; the raw output still works there.
    if(kivo_kernel_is_irq_or_masked()) {
        kivo_log_puts("System reset\r\n");
    } else {
        KIVO_LOG_I(TAG, "System reset");
    }
    board_restart();
}

void kivo_hal_cortex_jump(KivoHalCortexJumpType jump_type) {
    switch(jump_type) {
    case KivoHalCortexJumpDFU:
    case KivoHalCortexJumpSRAM:
    case KivoHalCortexJumpFlash:
        // The simulated board has no other image to enter.
        kivo_crash("Jump failed");
    default:
        kivo_crash("Invalid parameter");
    }
}
