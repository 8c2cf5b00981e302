/*
 * Runs the hardware layer's start-up in two phases and sends log lines written before the log port
 * exists to the board's log sink. kivo_hal_init_early clears every module's bookkeeping, installs
 * the vectors and attaches the early log handler before bringing up the early hardware.
 * kivo_hal_init then sets up the rest. The early-log flag is shared by attach, detach and the
 * state reset.
 */
#include "kivo_hal.h"

#include "kivo/core/log.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board.h"
#include "kivo_hal_sdmmc.h"

static void early_log_callback(const uint8_t* data, size_t size, void* context) {
    (void)context;
    board_log_sink_write(data, size);
}

// The same handler value is passed to add and to remove, so removal matches the registered
// callback and context.
static const KivoLogHandler early_log_handler = {early_log_callback, nullptr};
// Holds the result of kivo_log_add_handler, so a failed add leaves it false and a later attach
// tries again.
static bool early_log_attached;

// The lines logged before the log port exists go to the chip's trace output while
// something listens there (a debugger; on the simulated board, a board setting);
// otherwise they are lost.
void kivo_hal_early_log_attach(void) {
    if(early_log_attached || !board_show_early_log()) return;
    early_log_attached = kivo_log_add_handler(early_log_handler);
}

void kivo_hal_early_log_detach(void) {
    if(!early_log_attached) return;
    kivo_log_remove_handler(early_log_handler);
    early_log_attached = false;
}

static void kivo_hal_reset_state(void) {
    early_log_attached = false;
    kivo_hal_interrupt_reset_state();
    kivo_hal_gpio_reset_state();
    kivo_hal_bus_reset_state();
    kivo_hal_dma_reset_state();
    kivo_hal_serial_reset_state();
    kivo_hal_serial_control_reset_state();
    kivo_hal_i2c_reset_state();
    kivo_hal_spi_reset_state();
    kivo_hal_power_reset_state();
    kivo_hal_random_reset_state();
    kivo_hal_clock_reset_state();
    kivo_hal_tim_reset_state();
    kivo_hal_display_reset_state();
}

void kivo_hal_init_early(void) {
    // Reset comes first so every module's init_early starts from cleared bookkeeping.
    kivo_hal_reset_state();
    kivo_hal_interrupt_install_vectors();
    kivo_hal_early_log_attach();

    kivo_hal_cortex_init_early();
    kivo_hal_clock_init_early();
    // The bus gates come before DMA: kivo_hal_dma_init_early enables the GPDMA1 gate, which the
    // bus module requires to be off and in reset.
    kivo_hal_bus_init_early();
    kivo_hal_dma_init_early();
    kivo_hal_resources_init_early();
    kivo_hal_os_init();
    kivo_hal_spi_config_init_early();
    kivo_hal_i2c_init_early();
    kivo_hal_rtc_init_early();
    kivo_hal_nvm_init_early();
    kivo_hal_version_init();
}

void kivo_hal_deinit_early(void) {
    // These are the reverse order of the matching init_early calls.
    kivo_hal_rtc_deinit_early();
    kivo_hal_i2c_deinit_early();
    kivo_hal_resources_deinit_early();
    kivo_hal_dma_deinit_early();
    kivo_hal_bus_deinit_early();
    kivo_hal_clock_deinit_early();
}

void kivo_hal_init(void) {
    kivo_hal_mpu_init();
    kivo_hal_clock_init();
    kivo_hal_nvm_init();
    // The kernel does not run yet: transfers use the polled completion word.
    kivo_hal_sdmmc_init(false);
    kivo_hal_random_init();
    kivo_hal_serial_control_init();
    kivo_hal_rtc_init();
    kivo_hal_interrupt_init();
    kivo_hal_flash_init();
    kivo_hal_spi_config_init();
    kivo_hal_i2c_init();
    kivo_hal_usb_init();
    kivo_hal_sai_init();
}
