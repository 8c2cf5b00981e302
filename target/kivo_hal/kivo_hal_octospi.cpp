/*
 * Drives OCTOSPI1 as a write-only, indirect-mode output. Init enables the bus clock, routes each
 * given pin to the controller, passes the lines, prescaler and DMA choice to the board, and
 * enables the controller. Bytes then go out one at a time through kivo_hal_octospi_write_byte
 * while kivo_hal_octospi_is_busy reports progress. Deinit stops any transfer, resets and unclocks
 * the controller, and leaves the pins as inputs.
 */
#include "kivo_hal_octospi.h"

#include "kivo/core/check.h"
#include "kivo_hal_bus.h"
#include "kivo_hal/board/board_octospi.h"

#define KIVO_HAL_OCTOSPI1_ALT_FN 10U

void kivo_hal_octospi_init(const KivoHalOctospiConfig* config) {
    kivo_check(config);
    // Only 1, 2, 4 or 8 data lines pass; a count such as 3 is fatal.
    kivo_check(config->data_lines == 1 || config->data_lines == 2 || config->data_lines == 4 || config->data_lines == 8);
    kivo_hal_bus_enable(KivoHalBusOCTOSPI1);
    for(uint8_t i = 0; i < config->pin_count; i++)
        kivo_hal_gpio_init_ex(config->pins[i], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                              KIVO_HAL_OCTOSPI1_ALT_FN);
    // Value-initialised, so fields not set below start at zero.
    BoardOctospiConfig regs{};
    regs.mode = BoardOctospiModeIndirectWrite;
    regs.data_lines = config->data_lines;
    regs.prescaler = config->prescaler;
    regs.dma_enable = config->dma;
    board_octospi_fw_configure(&regs);
    board_octospi_fw_enable(true);
}

void kivo_hal_octospi_deinit(const KivoHalOctospiConfig* config) {
    kivo_check(config);
    // Aborted before the controller is disabled, so a transfer in progress is stopped rather than
    // left half-sent.
    board_octospi_fw_abort();
    board_octospi_fw_enable(false);
    kivo_hal_bus_reset(KivoHalBusOCTOSPI1);
    kivo_hal_bus_disable(KivoHalBusOCTOSPI1);
    // The same config as init must be passed so that every pin it routed is released.
    for(uint8_t i = 0; i < config->pin_count; i++) kivo_hal_gpio_init_simple(config->pins[i], GpioModeInput);
}

void kivo_hal_octospi_write_byte(uint8_t byte) {
    board_octospi_fw_write_data(byte);
}

bool kivo_hal_octospi_is_busy(void) {
    return board_octospi_fw_busy();
}
