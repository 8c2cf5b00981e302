#pragma once
// The hardware layer of the Pendrix board: every operation the firmware uses to
// reach the chip and the board. Start-up sequences live here; each peripheral has
// its own header.
#include "kivo_hal_bus.h"
#include "kivo_hal_clock.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_debug.h"
#include "kivo_hal_dma.h"
#include "kivo_hal_flash.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_i2c.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_mpu.h"
#include "kivo_hal_nvm.h"
#include "kivo_hal_os.h"
#include "kivo_hal_power.h"
#include "kivo_hal_random.h"
#include "kivo_hal_resources.h"
#include "kivo_hal_rtc.h"
#include "kivo_hal_sai.h"
#include "kivo_hal_serial.h"
#include "kivo_hal_serial_control.h"
#include "kivo_hal_spi.h"
#include "kivo_hal_usb.h"
#include "kivo_hal_version.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hardware needed before any thread runs (called by main before the scheduler):
// cycle timer, early clocks, bus gates, DMA, pins, tick source, SPI and I2C buses,
// RTC domain, backup record (selects the log level), OTP version block.
void kivo_hal_init_early(void);

// Undoes the early steps in reverse order. Nothing in this build calls it.
void kivo_hal_deinit_early(void);

// The rest of the hardware (called by the Init thread): MPU, clock tree, backup
// registers, SD/MMC host, RNG, serial control thread, RTC calendar, interrupt
// table, flash option bit, SPI, I2C, USB PHY, audio interface.
void kivo_hal_init(void);

#ifdef __cplusplus
}
#endif
