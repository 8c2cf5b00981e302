#pragma once
// Clock tree: 4 MHz early, 160 MHz from the PLL after kivo_hal_clock_init.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_CLOCK_SYSTEM_HZ 160000000U

typedef enum : uint8_t {
    KivoHalClockHwSdMmc12 = 0,
    KivoHalClockHwSAI1 = 1,
} KivoHalClockHw;

void kivo_hal_clock_init_early(void);
void kivo_hal_clock_deinit_early(void);
// Full set-up; logs "Init OK" under "KivoHalClock".
void kivo_hal_clock_init(void);

// Current system clock frequency.
uint32_t kivo_hal_clock_get_system_freq(void);
// Kernel clock of a peripheral; anything but the expected source is fatal.
uint32_t kivo_hal_clock_get_freq(KivoHalClockHw hw);

#ifdef __cplusplus
}
#endif
