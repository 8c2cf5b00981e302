#pragma once
// Hooks shared between the hardware layer's own modules.
#include <stdint.h>

// A device starts with its RAM cleared; on the host one process may boot the
// firmware several times, so the layer's own state is cleared at the start of
// kivo_hal_init_early.
void kivo_hal_interrupt_reset_state(void);
void kivo_hal_gpio_reset_state(void);
void kivo_hal_bus_reset_state(void);
void kivo_hal_dma_reset_state(void);
void kivo_hal_serial_reset_state(void);
void kivo_hal_serial_control_reset_state(void);
void kivo_hal_i2c_reset_state(void);
void kivo_hal_spi_reset_state(void);
void kivo_hal_power_reset_state(void);
void kivo_hal_random_reset_state(void);
void kivo_hal_clock_reset_state(void);
void kivo_hal_tim_reset_state(void);
void kivo_hal_display_reset_state(void);

// The vector table of the board: fixed handlers for every used line.
void kivo_hal_interrupt_install_vectors(void);

// Early log lines: shown through a temporary handler when the board asks for it,
// until the log port takes over.
void kivo_hal_early_log_attach(void);
void kivo_hal_early_log_detach(void);

// Build's hardware target number.
uint8_t kivo_hal_version_build_target(void);
