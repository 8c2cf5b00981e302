/*
 * Generates the matrix row scan. TIM5 paces the scan lines, and its update DMA request moves one
 * row-select byte per line from a circular table into SPI2. TIM8, triggered by each TIM5 update,
 * emits the grayscale clock burst for that line. The table holds rows-off bytes until
 * front_display_scan_output_enable copies in the scan order. When the driver arms an upload, the
 * scan DMA's completion interrupt enables TIM5's compare 2 interrupt, which fires once, sends a
 * vsync if one is due, starts the driver's upload DMA and then disables itself.
 */
#include "services/front_display/front_display_scan.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_interrupt.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "kivo_hal/kivo_hal_spi2.h"
#include "kivo_hal/kivo_hal_tim.h"
#include "services/front_display/front_display_driver.h"

#define FRONT_DISPLAY_TIM5_ALT_FN 2U
#define FRONT_DISPLAY_TIM8_ALT_FN 3U

static FrontDisplayScan front_display_scan;

// Holds one row-select byte per scan line, in the order the DMA sends them; it is copied into
// scan_order_table only while output is enabled.
const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

static const KivoHalSpiBusCfg scan_spi_config = {
    .mode = KivoHalSpiModeMaster,
    .transfer_dir = KivoHalSpiTransferTxOnly,
    .data_width = 8,
    .clk_polarity = KivoHalSpiClkPolarityLow,
    .clk_phase = KivoHalSpiClkPhase1Edge,
    .nss_mode = KivoHalSpiNssSoft,
    .baud_prescaller = 8,
    .bit_order = KivoHalSpiMsbFirst,
    .crc_mode = KivoHalSpiCrcDisable,
    .crc_poly = 7,
};

static const KivoHalDmaTransfer scan_transfer = {
    .request = KivoHalDmaRequestTim5Update,
    .destination = KivoHalDmaTargetSpi2Tx,
    .priority = KivoHalDmaPriorityVeryHigh,
    .burst_bytes = 1,
};

// The scan DMA moved the last row-select byte of a cycle: the next compare of the
// scan line timer (the last line's latch) starts the upload.
static void front_display_scan_dma_irq(void* context) {
    FrontDisplayScan* scan = static_cast<FrontDisplayScan*>(context);
    const uint8_t channel = static_cast<uint8_t>(scan->dma_channel);
    kivo_hal_dma_gpdma_clear_flags(channel);
    // The interrupt turns itself off, so each front_display_scan_data_sync_enable arms a single
    // upload start.
    kivo_hal_dma_gpdma_set_tc_interrupt(channel, false);
    kivo_hal_tim_clear_status(TIM5, KIVO_HAL_TIM_IT_CC2);
    kivo_hal_tim_enable_it(TIM5, KIVO_HAL_TIM_IT_CC2);
}

static void front_display_scan_tim5_irq(void* context) {
    (void)context;
    // Only a pending compare 2 is handled. The interrupt is disabled again after one shot, so the
    // next start needs another arming from the scan DMA.
    if(!(kivo_hal_tim_get_status(TIM5) & KIVO_HAL_TIM_IT_CC2)) return;
    kivo_hal_tim_clear_status(TIM5, KIVO_HAL_TIM_IT_CC2);
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    kivo_hal_tim_disable_it(TIM5, KIVO_HAL_TIM_IT_CC2);
}

void front_display_scan_init(void) {
    FrontDisplayScan* scan = &front_display_scan;
    memset(scan, 0, sizeof(*scan));
    // All rows start off, so nothing lights before the blank uploads are done.
    memset(scan->scan_order_table, FRONT_DISPLAY_SCAN_ROWS_OFF, sizeof(scan->scan_order_table));

    // Row-select bytes: SPI2, 8-bit frames, transmit only, clock PB13, data PC1.
    kivo_hal_spi2_dma_tx_init(&scan_spi_config, &gpio_front_display_scan_clk, &gpio_front_display_scan_sdi);

    uint8_t channel = 0;
    kivo_check(kivo_hal_dma_allocate_gpdma_channel(&channel));
    scan->dma_channel = channel;
    scan->dma_link_node.source = scan->scan_order_table;
    scan->dma_link_node.length = FRONT_DISPLAY_SCAN_LINES;
    // The node links to itself, so the DMA repeats the 24 bytes endlessly, one per TIM5 update
    // request.
    scan->dma_link_node.next = &scan->dma_link_node;
    kivo_hal_dma_gpdma_prepare_linked(channel, &scan_transfer, &scan->dma_link_node);
    kivo_hal_interrupt_set_isr_ex(
        kivo_hal_dma_get_gpdma_interrupt_id(channel), KivoHalInterruptPriorityKamiSama, front_display_scan_dma_irq, scan);

    // TIM5: a scan line every 180 counts of 100 ns; the latch (channel 2, PA1) rises
    // for the last 4 counts; the update event starts TIM8 and moves a row byte.
    const KivoHalTimConfig scan_timer = {
        .prescaler = 15,
        .auto_reload = 179,
        .repetition = 0,
        .one_pulse = false,
        .trgo = KivoHalTimTrgoUpdate,
        .trigger_source = nullptr,
        .update_dma = true,
    };
    // 180 counts of 100 ns make an 18 us line, so the 24 lines take 432 us per cycle.
    kivo_hal_tim_init(TIM5, &scan_timer);
    const KivoHalTimOcConfig scan_ch1 = {KivoHalTimOcToggle, 170, true, false, false, false};
    const KivoHalTimOcConfig scan_latch = {KivoHalTimOcPwm1, 176, true, true, false, false};
    kivo_hal_tim_oc_config(TIM5, 1, &scan_ch1);
    kivo_hal_tim_oc_config(TIM5, 2, &scan_latch);
    kivo_hal_gpio_init_ex(
        &gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, FRONT_DISPLAY_TIM5_ALT_FN);

    // TIM8: 138 grayscale clock pulses at 8 MHz per scan line on PB2 (channel 4's
    // complementary output, inverted: high for the first count of each period).
    const KivoHalTimConfig gclk_timer = {
        .prescaler = 9,
        .auto_reload = 1,
        .repetition = 137,
        .one_pulse = true,
        .trgo = KivoHalTimTrgoReset,
        .trigger_source = TIM5,
        .update_dma = false,
    };
    // Auto-reload 1 gives two-count periods, and repetition 137 makes one run of 138 periods. 138
    // pulses at 8 MHz take 17.25 us, which fits inside the 18 us line.
    kivo_hal_tim_init(TIM8, &gclk_timer);
    const KivoHalTimOcConfig gclk = {KivoHalTimOcPwm1, 1, false, false, true, true};
    kivo_hal_tim_oc_config(TIM8, 4, &gclk);
    kivo_hal_tim_main_output_enable(TIM8);
    kivo_hal_gpio_init_ex(
        &gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, FRONT_DISPLAY_TIM8_ALT_FN);

    kivo_hal_tim5_set_isr(KivoHalInterruptPriorityHighest, front_display_scan_tim5_irq, scan);
    // The scan DMA is enabled last, once the table, SPI and timers are ready; TIM5 is started
    // separately by front_display_scan_start.
    kivo_hal_dma_gpdma_enable(channel);
}

void front_display_scan_deinit(void) {
    FrontDisplayScan* scan = &front_display_scan;
    const uint8_t channel = static_cast<uint8_t>(scan->dma_channel);
    // TIM5 stops first, so no more update requests or compare interrupts arrive while the rest is
    // torn down.
    kivo_hal_tim_stop(TIM5);
    kivo_hal_tim5_set_isr(KivoHalInterruptPriorityHighest, nullptr, nullptr);
    front_display_scan_output_enable(false);
    kivo_hal_dma_gpdma_disable(channel);
    kivo_hal_dma_free_gpdma_channel(channel);
    kivo_hal_tim_deinit(TIM8);
    kivo_hal_tim_deinit(TIM5);
    kivo_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeAnalog);
    kivo_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeAnalog);
    kivo_hal_spi2_dma_tx_deinit(&gpio_front_display_scan_clk, &gpio_front_display_scan_sdi);
}

void front_display_scan_start(void) {
    kivo_hal_tim_start(TIM5);
}

void front_display_scan_output_enable(bool enable) {
    FrontDisplayScan* scan = &front_display_scan;
    if(enable) {
        // The circular DMA reads this table directly, so the change applies from the next bytes
        // sent without re-arming.
        memcpy(scan->scan_order_table, front_display_scan_order, sizeof(scan->scan_order_table));
    } else {
        memset(scan->scan_order_table, FRONT_DISPLAY_SCAN_ROWS_OFF, sizeof(scan->scan_order_table));
    }
}

void front_display_scan_data_sync_enable(void) {
    const uint8_t channel = static_cast<uint8_t>(front_display_scan.dma_channel);
    kivo_hal_dma_gpdma_clear_flags(channel);
    kivo_hal_dma_gpdma_set_tc_interrupt(channel, true);
}

const FrontDisplayScan* front_display_scan_get(void) {
    return &front_display_scan;
}
