#pragma once
// The processor's system control registers the hardware layer uses (fault status
// and addresses, handler enables, debug control). On the simulated board they are
// plain memory; a test sets fault status bits before calling a fault handler.
#include <stdint.h>

#define KIVO_HAL_SCB_SHCSR_MEMFAULTENA (1U << 16)
#define KIVO_HAL_SCB_SHCSR_BUSFAULTENA (1U << 17)
#define KIVO_HAL_SCB_SHCSR_USGFAULTENA (1U << 18)

// Configurable fault status: memory management (bits 0..7), bus (8..15), usage (16..31).
#define KIVO_HAL_SCB_CFSR_IACCVIOL (1U << 0)
#define KIVO_HAL_SCB_CFSR_DACCVIOL (1U << 1)
#define KIVO_HAL_SCB_CFSR_MUNSTKERR (1U << 3)
#define KIVO_HAL_SCB_CFSR_MSTKERR (1U << 4)
#define KIVO_HAL_SCB_CFSR_MLSPERR (1U << 5)
#define KIVO_HAL_SCB_CFSR_MMARVALID (1U << 7)
#define KIVO_HAL_SCB_CFSR_IBUSERR (1U << 8)
#define KIVO_HAL_SCB_CFSR_PRECISERR (1U << 9)
#define KIVO_HAL_SCB_CFSR_IMPRECISERR (1U << 10)
#define KIVO_HAL_SCB_CFSR_UNSTKERR (1U << 11)
#define KIVO_HAL_SCB_CFSR_STKERR (1U << 12)
#define KIVO_HAL_SCB_CFSR_LSPERR (1U << 13)
#define KIVO_HAL_SCB_CFSR_BFARVALID (1U << 15)
#define KIVO_HAL_SCB_CFSR_UNDEFINSTR (1U << 16)
#define KIVO_HAL_SCB_CFSR_INVSTATE (1U << 17)
#define KIVO_HAL_SCB_CFSR_INVPC (1U << 18)
#define KIVO_HAL_SCB_CFSR_NOCP (1U << 19)
#define KIVO_HAL_SCB_CFSR_STKOF (1U << 20)
#define KIVO_HAL_SCB_CFSR_UNALIGNED (1U << 24)
#define KIVO_HAL_SCB_CFSR_DIVBYZERO (1U << 25)

typedef struct {
    uint32_t shcsr;
    uint32_t cfsr;
    uint32_t mmfar;
    uint32_t bfar;
    uint8_t pendsv_priority;
    uint32_t fpu_exception_mask; // FPSCR exception sources enabled on the FPU line
    uint32_t debug_stop_standby; // debug port kept alive in stop and standby
    uint32_t vtor;
} KivoHalCortexRegs;

extern KivoHalCortexRegs kivo_hal_cortex_regs;
