/*
 * Drives the LED driver chain over OCTOSPI with a GPDMA channel. Init builds the lookup tables,
 * sets up the peripheral and the channel, and writes the chips' registers with blocking transfers;
 * start then runs blank uploads until the rows may be lit. Each frame is encoded into spi_buf and
 * armed by front_display_driver_send_buffer. The DMA only starts from the scan's TIM5 interrupt
 * through front_display_driver_send_buf_start, so uploads land at the end of a scan cycle. The
 * transfer-complete interrupt counts the blank uploads, then enables the rows and reports each
 * finished upload through the registered callback.
 */
#include "services/front_display/front_display_driver.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_dma.h"
#include "kivo_hal/kivo_hal_interrupt.h"
#include "kivo_hal/kivo_hal_octospi.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "services/front_display/front_display_scan.h"

// There is one static instance that every function here works on, so the program drives a single
// chain.
static FrontDisplayDriver front_display_driver;

// PB10 clock, PB1 data (line 0), PB0 latch (line 1).
static const GpioPin* const octospi_pins[] = {
    &gpio_front_display_dclk_ospi_clk,
    &gpio_front_display_sdi_ospi_d0,
    &gpio_front_display_le_ospi_d1,
};

static const KivoHalOctospiConfig octospi_config = {
    .data_lines = 2,
    .prescaler = 7,
    .dma = true,
    .pins = octospi_pins,
    .pin_count = 3,
};

static const KivoHalDmaTransfer upload_transfer = {
    .request = KivoHalDmaRequestOctospi1,
    .destination = KivoHalDmaTargetOctospi1Data,
    .priority = KivoHalDmaPriorityHigh,
    .burst_bytes = 64,
};

// Upload finished (highest interrupt priority).
static void octospi_dma_tc_irq(void* context) {
    FrontDisplayDriver* driver = static_cast<FrontDisplayDriver*>(context);
    const uint8_t channel = static_cast<uint8_t>(driver->dma_channel);
    kivo_hal_dma_gpdma_clear_flags(channel);
    // Completions one to ten only count blank uploads and report nothing. The eleventh turns the
    // rows on and sets the count to 11, so that happens only once. Every later completion reports
    // to the service.
    if(driver->refresh_count < FRONT_DISPLAY_DRIVER_BLANK_UPLOADS) {
        driver->refresh_count++;
        return;
    }
    if(driver->refresh_count == FRONT_DISPLAY_DRIVER_BLANK_UPLOADS) {
        // The chips hold clean frames: the rows may light up.
        front_display_scan_output_enable(true);
        driver->refresh_count = FRONT_DISPLAY_DRIVER_BLANK_UPLOADS + 1;
    }
    if(driver->load_done_callback) driver->load_done_callback(driver->callback_context);
}

// One DMA transfer of `size` bytes of spi_buf, waited for (no interrupt).
static void front_display_driver_transfer_blocking(FrontDisplayDriver* driver, uint32_t size) {
    const uint8_t channel = static_cast<uint8_t>(driver->dma_channel);
    // The completion interrupt is turned off, so octospi_dma_tc_irq neither counts these register
    // writes nor reports them.
    kivo_hal_dma_gpdma_set_tc_interrupt(channel, false);
    kivo_hal_dma_gpdma_clear_flags(channel);
    kivo_hal_dma_gpdma_prepare(channel, &upload_transfer, driver->spi_buf, size);
    kivo_hal_dma_gpdma_enable(channel);
    while(!kivo_hal_dma_gpdma_is_tc(channel)) kivo_delay_us(1);
    kivo_hal_dma_gpdma_clear_flags(channel);
    // The last bytes leave the peripheral's FIFO; the chips act when the latch falls.
    while(kivo_hal_octospi_is_busy()) kivo_delay_us(1);
}

static void led_driver_write_reg(FrontDisplayDriver* driver, LedDriverCommand cmd, const uint16_t data[3]) {
    led_driver_encode_reg_write(driver->spi_buf, cmd, data);
    front_display_driver_transfer_blocking(driver, LED_DRIVER_REG_WRITE_BYTES);
}

static void front_display_driver_send_init(FrontDisplayDriver* driver) {
    static const struct {
        LedDriverCommand cmd;
        uint16_t data[3];
    } init_sequence[] = {
        {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
        {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
        {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
        {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
        {LedDriverCmdEnOp, {0, 0, 0}},
    };
    // Registers are written in table order, and each transfer finishes before the next one starts.
    for(const auto& step : init_sequence) led_driver_write_reg(driver, step.cmd, step.data);
}

void front_display_driver_init(uint8_t initial_brightness) {
    FrontDisplayDriver* driver = &front_display_driver;
    // Clearing the counters makes each restart after deinit repeat the ten vsyncs and blank
    // uploads before the rows light.
    memset(driver, 0, sizeof(*driver));
    front_display_index_lut_generate(driver->index_lut);
    front_display_gamma_lut_generate(driver->gamma_lut, FRONT_DISPLAY_GAMMA, initial_brightness);

    kivo_hal_octospi_init(&octospi_config);
    uint8_t channel = 0;
    kivo_check(kivo_hal_dma_allocate_gpdma_channel(&channel));
    driver->dma_channel = channel;
    kivo_hal_interrupt_set_isr_ex(
        kivo_hal_dma_get_gpdma_interrupt_id(channel), KivoHalInterruptPriorityHighest, octospi_dma_tc_irq, driver);

    front_display_driver_send_init(driver);
}

void front_display_driver_deinit(void) {
    FrontDisplayDriver* driver = &front_display_driver;
    const uint8_t channel = static_cast<uint8_t>(driver->dma_channel);
    kivo_hal_dma_gpdma_disable(channel);
    kivo_hal_dma_free_gpdma_channel(channel);
    kivo_hal_octospi_deinit(&octospi_config);
    // With no callback set, a late completion interrupt reports nothing to the stopped service.
    driver->load_done_callback = nullptr;
    driver->callback_context = nullptr;
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    front_display_driver.load_done_callback = callback;
    front_display_driver.callback_context = context;
}

// Arms an upload of spi_buf for the end of the current scan cycle.
static void front_display_driver_send_buffer(FrontDisplayDriver* driver) {
    const uint8_t channel = static_cast<uint8_t>(driver->dma_channel);
    kivo_hal_dma_gpdma_clear_flags(channel);
    kivo_hal_dma_gpdma_set_tc_interrupt(channel, true);
    kivo_hal_dma_gpdma_prepare(channel, &upload_transfer, driver->spi_buf, LED_DRIVER_FRAME_BYTES);
    // The upload DMA is prepared but not enabled. It is enabled in
    // front_display_driver_send_buf_start, called from the scan's TIM5 compare interrupt, which
    // this call arms through the scan DMA.
    front_display_scan_data_sync_enable();
}

void front_display_driver_start(void) {
    FrontDisplayDriver* driver = &front_display_driver;
    led_driver_encode_empty_buffer(driver->spi_buf);
    // An upload is armed again only once the previous one has completed: when the
    // processor is busy elsewhere (interrupts held back) one may take longer than 5 ms.
    uint32_t armed_at = UINT32_MAX;
    // Blocks the service thread, polling every 5 ms, until ten blank uploads have completed; the
    // scan must already be running.
    while(driver->refresh_count < FRONT_DISPLAY_DRIVER_BLANK_UPLOADS) {
        if(driver->refresh_count != armed_at) {
            armed_at = driver->refresh_count;
            front_display_driver_send_buffer(driver);
        }
        kivo_delay_ms(5);
    }
}

void front_display_driver_send_frame(const uint8_t* frame_buf) {
    kivo_check(frame_buf);
    FrontDisplayDriver* driver = &front_display_driver;
    // Each frame is encoded with the current gamma table, so a brightness change shows only from
    // the next send.
    led_driver_encode_buffer(driver->spi_buf, frame_buf, driver->index_lut, driver->gamma_lut);
    front_display_driver_send_buffer(driver);
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(front_display_driver.gamma_lut, FRONT_DISPLAY_GAMMA, brightness);
}

void front_display_driver_vsync_trig(void) {
    FrontDisplayDriver* driver = &front_display_driver;
    // A vsync byte goes out before each of the first ten uploads only; later uploads get none.
    if(driver->vsync_count < FRONT_DISPLAY_DRIVER_BLANK_UPLOADS) {
        kivo_hal_octospi_write_byte(FRONT_DISPLAY_DRIVER_VSYNC_BYTE);
        driver->vsync_count++;
    }
}

void front_display_driver_send_buf_start(void) {
    kivo_hal_dma_gpdma_enable(static_cast<uint8_t>(front_display_driver.dma_channel));
}

const FrontDisplayDriver* front_display_driver_get(void) {
    return &front_display_driver;
}
