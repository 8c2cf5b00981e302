// The board's SPI bus (SPI1) and its one handle (the back display).
#include "kivo/core/check.h"
#include "kivo/core/mutex.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_resources.h"
#include "kivo_hal_spi.h"
#include "kivo_hal/board/board_spi.h"

// The alternate function number used for both SPI1 pins of the back display.
#define KIVO_HAL_SPI1_ALT_FN 5U

// Created by the bus Init event and freed by Deinit. Lock and Unlock use it, so init_early must
// run before any acquire.
static KivoMutex* spi_bus_1_mutex;

// Clears the module statics without freeing anything, leaving the state as it was before
// init_early.
void kivo_hal_spi_reset_state(void) {
    spi_bus_1_mutex = nullptr;
    kivo_hal_spi_bus_1.current_handle = nullptr;
}

// Read on every activation of the back display handle. Polarity high and phase 2-edge give clock
// mode 3, and the prescaler 2 is passed to the controller as is.
const KivoHalSpiBusCfg kivo_hal_spi_preset_back_display = {
    .mode = KivoHalSpiModeMaster,
    .transfer_dir = KivoHalSpiTransferTxOnly,
    .data_width = 8,
    .clk_polarity = KivoHalSpiClkPolarityHigh,
    .clk_phase = KivoHalSpiClkPhase2Edge,
    .nss_mode = KivoHalSpiNssSoft,
    .baud_prescaller = 2,
    .bit_order = KivoHalSpiMsbFirst,
    .crc_mode = KivoHalSpiCrcDisable,
    .crc_poly = 7,
};

static void kivo_hal_spi_bus_1_event(KivoHalSpiBus* bus, KivoHalSpiBusEvent event) {
    (void)bus;
    switch(event) {
    case KivoHalSpiBusEventInit:
        spi_bus_1_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
        break;
    case KivoHalSpiBusEventDeinit:
        kivo_mutex_free(spi_bus_1_mutex);
        spi_bus_1_mutex = nullptr;
        break;
    case KivoHalSpiBusEventLock:
        // Blocks until the bus is free; any failure stops on the check.
        kivo_check(kivo_mutex_acquire(spi_bus_1_mutex, KivoWaitForever) == KivoStatusOk);
        break;
    case KivoHalSpiBusEventUnlock:
        kivo_check(kivo_mutex_release(spi_bus_1_mutex) == KivoStatusOk);
        break;
    case KivoHalSpiBusEventActivate:
        // The SPI1 clock is on only between a handle's acquire and release.
        kivo_hal_bus_enable(KivoHalBusSPI1);
        break;
    case KivoHalSpiBusEventDeactivate:
        kivo_hal_bus_disable(KivoHalBusSPI1);
        break;
    }
}

static void kivo_hal_spi_back_display_event(KivoHalSpiBusHandle* handle, KivoHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    switch(event) {
    case KivoHalSpiBusHandleEventInit:
        // Software chip select, idle high.
        kivo_hal_gpio_write(handle->cs, true);
        // The pin is written high before it becomes an output, so chip select never drives low
        // while it is switched.
        kivo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullNo, GpioSpeedVeryHigh);
        break;
    case KivoHalSpiBusHandleEventDeinit:
        kivo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        break;
    case KivoHalSpiBusHandleEventActivate: {
        // The controller settings come from the preset, not from the handle.
        const KivoHalSpiBusCfg* cfg = &kivo_hal_spi_preset_back_display;
        kivo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, KIVO_HAL_SPI1_ALT_FN);
        kivo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, KIVO_HAL_SPI1_ALT_FN);
        BoardSpiConfig config{};
        config.mode = static_cast<uint8_t>((cfg->clk_polarity << 1) | cfg->clk_phase);
        config.data_width = cfg->data_width;
        config.lsb_first = cfg->bit_order == KivoHalSpiLsbFirst;
        config.tx_only = cfg->transfer_dir == KivoHalSpiTransferTxOnly;
        config.prescaler = cfg->baud_prescaller;
        board_spi_fw_configure(spi, &config);
        board_spi_fw_enable(spi, true);
        break;
    }
    case KivoHalSpiBusHandleEventDeactivate:
        // The controller is disabled before its pins go analogue.
        board_spi_fw_enable(spi, false);
        kivo_hal_gpio_init_simple(handle->sck, GpioModeAnalog);
        kivo_hal_gpio_init_simple(handle->mosi, GpioModeAnalog);
        break;
    }
}

// current_handle starts null, meaning no handle holds the bus.
KivoHalSpiBus kivo_hal_spi_bus_1 = {&board_spi1, kivo_hal_spi_bus_1_event, nullptr};

// Fields in order: bus, callback, miso (none), mosi, sck, cs.
KivoHalSpiBusHandle kivo_hal_spi_bus_handle_back_display = {
    &kivo_hal_spi_bus_1,
    kivo_hal_spi_back_display_event,
    nullptr,
    &gpio_back_display_spi_sdin,
    &gpio_back_display_spi_sclk,
    &gpio_back_display_cs,
};

void kivo_hal_spi_config_init_early(void) {
    kivo_hal_spi_bus_1.callback(&kivo_hal_spi_bus_1, KivoHalSpiBusEventInit);
}

void kivo_hal_spi_config_deinit_early(void) {
    kivo_hal_spi_bus_1.callback(&kivo_hal_spi_bus_1, KivoHalSpiBusEventDeinit);
}

void kivo_hal_spi_config_init(void) {
    // Only the chip select is prepared here; the clock and data pins and the controller are set up
    // on each acquire.
    kivo_hal_spi_bus_handle_back_display.callback(&kivo_hal_spi_bus_handle_back_display, KivoHalSpiBusHandleEventInit);
}
