#pragma once
// SPI: the shared bus is acquired by a handle, used for transmission, released.
#include <stddef.h>
#include "kivo_hal_spi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern KivoHalSpiBus kivo_hal_spi_bus_1;
extern KivoHalSpiBusHandle kivo_hal_spi_bus_handle_back_display;
extern const KivoHalSpiBusCfg kivo_hal_spi_preset_back_display;

void kivo_hal_spi_config_init_early(void);
void kivo_hal_spi_config_deinit_early(void);
void kivo_hal_spi_config_init(void);

void kivo_hal_spi_acquire(KivoHalSpiBusHandle* handle);
void kivo_hal_spi_release(KivoHalSpiBusHandle* handle);
// Writes every byte; true (the time-out is not used).
bool kivo_hal_spi_bus_tx(KivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);

#ifdef __cplusplus
}
#endif
