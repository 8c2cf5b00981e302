#pragma once
// Kernel tick source and the idle hook.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Logs "Init OK" under "KivoHalOs".
void kivo_hal_os_init(void);
// Called from the processor's tick exception.
void kivo_hal_os_tick(void);
// Tickless idle hook: waits for an interrupt while insomnia is requested.
void kivo_hal_os_idle(uint32_t expected_idle_ticks);

#ifdef __cplusplus
}
#endif
