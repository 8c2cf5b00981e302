#include "kivo_hal_debug.h"

#include "kivo_hal_cortex_regs.h"

// Debug control bits: keep the debug port in stop and standby modes.
#define KIVO_HAL_DBGMCU_CR_DBG_STOP (1U << 1)
#define KIVO_HAL_DBGMCU_CR_DBG_STANDBY (1U << 2)

void kivo_hal_debug_enable(void) {
    kivo_hal_cortex_regs.debug_stop_standby |= KIVO_HAL_DBGMCU_CR_DBG_STOP | KIVO_HAL_DBGMCU_CR_DBG_STANDBY;
}

void kivo_hal_debug_disable(void) {
    kivo_hal_cortex_regs.debug_stop_standby &= ~(KIVO_HAL_DBGMCU_CR_DBG_STOP | KIVO_HAL_DBGMCU_CR_DBG_STANDBY);
}

bool kivo_hal_debug_is_enabled(void) {
    return kivo_hal_cortex_regs.debug_stop_standby != 0;
}
