#pragma once
// The front matrix's power switch: one open-drain pin with pull-up (PB12) that the
// system releases (high) to power the matrix and drives low to cut it; another party
// pulling it low is seen through the pin's interrupt on both edges.
#include <stdbool.h>
#include "kivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interrupts on both edges with pull-up, open drain, then output mode (released).
void kivo_hal_display_power_pin_init(void);
bool kivo_hal_display_power_pin_read(void);
// Registers the pin's interrupt callback (edges seen before are dropped).
void kivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
// Enabling drops edges seen while the interrupt was disabled (the system's own).
void kivo_hal_display_power_pin_interrupt_enable(void);
void kivo_hal_display_power_pin_interrupt_disable(void);
// Release the pin (power on) / drive it low (power off).
void kivo_hal_display_power_enable(void);
void kivo_hal_display_power_disable(void);

#ifdef __cplusplus
}
#endif
