#pragma once
// OCTOSPI1 as a plain serial transmitter: indirect write, data phase only, fed by
// the processor or by a GPDMA channel (the front matrix's LED driver chain).
#include <stdbool.h>
#include <stdint.h>
#include "kivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t data_lines; // 1, 2, 4 or 8
    uint8_t prescaler; // clock = 160 MHz / (prescaler + 1)
    bool dma; // the data register is fed by DMA
    const GpioPin* const* pins; // clock and data pins, in alternate function
    uint8_t pin_count;
} KivoHalOctospiConfig;

// Clock on, pins to the peripheral, indirect write of data only, enabled.
void kivo_hal_octospi_init(const KivoHalOctospiConfig* config);
// Abort, disable and reset, clock off, pins back to inputs.
void kivo_hal_octospi_deinit(const KivoHalOctospiConfig* config);
// One byte into the data register.
void kivo_hal_octospi_write_byte(uint8_t byte);
bool kivo_hal_octospi_is_busy(void);

#ifdef __cplusplus
}
#endif
