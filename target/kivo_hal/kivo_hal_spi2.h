#pragma once
// SPI2 as a transmit-only stream fed by DMA (the front matrix's row-select shift
// registers): no bus sharing, no chip select.
#include "kivo_hal_spi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clock on, clock and data pins to the peripheral, the configuration applied with
// transmit DMA requests, enabled.
void kivo_hal_spi2_dma_tx_init(const KivoHalSpiBusCfg* config, const GpioPin* sck, const GpioPin* mosi);
// Disabled, clock off, pins back to analogue.
void kivo_hal_spi2_dma_tx_deinit(const GpioPin* sck, const GpioPin* mosi);

#ifdef __cplusplus
}
#endif
