/*
 * Brings every peripheral model to its power-on state in one fixed order, writes flash and backup
 * state back when the run ends, and supplies the chip's restart, log output, unique id and random
 * source from the board settings. Power-on reloads the saved state. Power-off or a power cut
 * writes it back and keeps the first failure in a message the caller can read afterwards. The
 * random source is a xorshift32 generator seeded from the settings.
 */
#include "models/board/board.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/sim_kernel.h"
#include "models/board/board_backup.h"
#include "models/board/board_dma.h"
#include "models/board/board_flash.h"
#include "models/board/board_gpdma.h"
#include "models/board/board_octospi.h"
#include "models/board/board_spi2.h"
#include "models/board/board_tim.h"
#include "models/board/board_gpio.h"
#include "models/board/board_i2c.h"
#include "models/board/board_log_sink.h"
#include "models/board/board_nvic.h"
#include "models/board/board_rtc.h"
#include "models/board/board_sdcard.h"
#include "models/board/board_sdmmc.h"
#include "models/board/board_serial.h"
#include "models/board/board_settings.h"
#include "models/board/board_spi.h"
#include "models/board/board_ucpd.h"

static uint32_t rng_state;

void board_power_on(void) {
    board_nvic_reset();
    board_gpio_reset();
    board_flash_reset();
    board_backup_reset();
    board_rtc_reset();
    board_serial_reset();
    board_i2c_reset();
    board_spi_reset();
    board_gpdma_reset();
    board_tim_reset();
    board_octospi_reset();
    board_spi2_reset();
    board_dma_reset();
    board_ucpd_reset();
    board_sdmmc_reset();
    board_log_sink_attach();
    if(board_settings().rtc_start) {
        // A set clock: the calendar has been running, with the firmware's marker in the
        // first backup register, so start-up keeps the time.
        board_backup_write_register(0, 4337);
    }
    // A zero seed becomes 1, because xorshift maps a zero state to zero forever.
    rng_state = board_settings().rng_seed ? board_settings().rng_seed : 1u;
}

static std::string state_error;

static bool save_state(void) {
    state_error.clear();
    const BoardSettings& settings = board_settings();
    // Both files are attempted even when the first fails. The message keeps the first failure,
    // with errno read right after the failing call.
    if(!board_flash_save()) {
        state_error = "cannot write the flash image " + settings.effective_flash_path() + ": " + std::strerror(errno);
    }
    if(!board_backup_save() && state_error.empty()) {
        state_error = "cannot write the backup registers " + settings.effective_backup_path() + ": " +
                      std::strerror(errno);
    }
    return state_error.empty();
}

bool board_power_off(void) {
    board_serial_drain();
    const bool saved = save_state();
    board_sdcard_power_off();
    return saved;
}

bool board_power_cut(void) {
    board_serial_drain();
    // Cutting flash before the save puts the indeterminate cells into the written image.
    board_flash_power_cut();
    const bool saved = save_state();
    board_sdcard_power_off(); // what reached the image stays; nothing more arrives
    return saved;
}

const char* board_state_error(void) {
    return state_error.c_str();
}

void board_restart(void) {
    // The save result is not checked here; the restart handler runs before sim_kernel_exit(0).
    board_power_off();
    auto& handler = board_settings().restart_handler;
    if(handler) handler();
    sim_kernel_exit(0);
}

bool board_show_early_log(void) {
    return board_settings().show_early_log;
}

void board_log_sink_write(const uint8_t* data, size_t size) {
    auto& sink = board_settings().log_sink;
    if(sink) sink(data, size);
}

const uint8_t* board_chip_uid(void) {
    return board_settings().chip_uid.data();
}

uint32_t board_rng_next(void) {
    // xorshift32: deterministic runs, good enough for a random-number peripheral model.
    uint32_t x = rng_state;
    // With these shifts a nonzero state never becomes zero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}
