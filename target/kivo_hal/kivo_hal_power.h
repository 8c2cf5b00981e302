#pragma once
// Resets of the device and of the co-processor; the insomnia count of the idle hook.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Restarts the microcontroller; never returns.
[[noreturn]] void kivo_hal_power_reset(void);

// Restarts the SiWx917 co-processor through its reset and strap lines: with `to_dfu`
// into its ROM boot loader, otherwise into its installed firmware. Returns once the
// co-processor has been restarted (about 20 ms, 170 ms into the boot loader).
void kivo_hal_power_reset_917(bool to_dfu);

// No insomnia request is active.
bool kivo_hal_power_sleep_available(void);
void kivo_hal_power_insomnia_enter(void);
void kivo_hal_power_insomnia_exit(void);

#ifdef __cplusplus
}
#endif
