#pragma once
// Processor facilities: the cycle-counter timer that bounds every busy wait, system
// reset and leaving the image.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_CORTEX_CYCLES_PER_US 160U

typedef struct {
    uint32_t start;
    uint32_t value;
} KivoHalCortexTimer;

typedef enum : uint8_t {
    KivoHalCortexJumpDFU = 0,
    KivoHalCortexJumpSRAM = 1,
    KivoHalCortexJumpFlash = 2,
} KivoHalCortexJumpType;

void kivo_hal_cortex_init_early(void);

// The processor's cycle counter (160 cycles per microsecond).
uint32_t kivo_hal_cortex_get_cycle_count(void);

// A timer of `timeout_us`; a time-out whose cycle count does not fit 32 bits stops
// the system.
KivoHalCortexTimer kivo_hal_cortex_timer_get(uint32_t timeout_us);
bool kivo_hal_cortex_timer_is_expired(KivoHalCortexTimer timer);
void kivo_hal_cortex_timer_wait(KivoHalCortexTimer timer);

// Busy-waits `us` microseconds on the cycle counter.
void kivo_hal_cortex_delay_us(uint32_t us);

// Requests a system reset (a device restart); never returns.
[[noreturn]] void kivo_hal_cortex_system_reset(void);

// Leaves this image; returns only by crashing ("Jump failed", "Invalid parameter").
[[noreturn]] void kivo_hal_cortex_jump(KivoHalCortexJumpType jump_type);

#ifdef __cplusplus
}
#endif
