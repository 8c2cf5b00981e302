/*
 * Sets SPI2 up from a bus configuration for DMA-requested transmission, and tears it down again.
 * Unlike the SPI1 bus, it has no lock, handle or current-handle bookkeeping.
 */
#include "kivo_hal_spi2.h"

#include "kivo/core/check.h"
#include "kivo_hal_bus.h"
#include "kivo_hal/board/board_spi2.h"

#define KIVO_HAL_SPI2_ALT_FN 5U

void kivo_hal_spi2_dma_tx_init(const KivoHalSpiBusCfg* config, const GpioPin* sck, const GpioPin* mosi) {
    kivo_check(config && sck && mosi);
    // Word sizes from 4 to 32 bits are accepted; anything else stops on the check.
    kivo_check(config->data_width >= 4 && config->data_width <= 32);
    kivo_hal_bus_enable(KivoHalBusSPI2);
    kivo_hal_gpio_init_ex(sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, KIVO_HAL_SPI2_ALT_FN);
    kivo_hal_gpio_init_ex(mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, KIVO_HAL_SPI2_ALT_FN);
    BoardSpi2Config regs{};
    regs.master = config->mode == KivoHalSpiModeMaster;
    regs.tx_only = config->transfer_dir == KivoHalSpiTransferTxOnly;
    regs.data_width = config->data_width;
    regs.lsb_first = config->bit_order == KivoHalSpiLsbFirst;
    // The clock mode packs polarity in bit 1 and phase in bit 0. For example, polarity high (1)
    // and phase 2-edge (1) give 3.
    regs.mode = static_cast<uint8_t>((config->clk_polarity << 1) | config->clk_phase);
    regs.prescaler = config->baud_prescaller;
    regs.tx_dma = true;
    board_spi2_fw_configure(&regs);
    // The controller is enabled only after the whole configuration is written.
    board_spi2_fw_enable(true);
}

void kivo_hal_spi2_dma_tx_deinit(const GpioPin* sck, const GpioPin* mosi) {
    kivo_check(sck && mosi);
    // Disabled before its clock goes off; the pins return to analogue last.
    board_spi2_fw_enable(false);
    kivo_hal_bus_disable(KivoHalBusSPI2);
    kivo_hal_gpio_init_simple(sck, GpioModeAnalog);
    kivo_hal_gpio_init_simple(mosi, GpioModeAnalog);
}
