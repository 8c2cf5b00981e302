// SD cards: power-up (CMD8, ACMD41), identification, SD status, SCR, the 4-bit bus,
// the high-speed function and the clock.
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_sdmmc_i.h"
#include "kivo_hal/board/board_sdmmc.h"

#define SD_CHECK_PATTERN 0x1AAU
#define SD_ACMD41_ARGUMENT 0xC1100000U
#define SD_OCR_BUSY (1U << 31)
#define SD_OCR_CCS (1U << 30)
#define SD_STATUS_BYTES 64U
#define SD_SCR_BYTES 8U
#define SD_SWITCH_BYTES 64U
// Mode 1 (switch), group 1 function 1 (high speed), the other groups unchanged.
#define SD_SWITCH_HIGH_SPEED 0x80FFFFF1U
#define SD_DEFAULT_SPEED_HZ 25000000U
#define SD_HIGH_SPEED_HZ 50000000U

// Sends the card to idle, then probes with CMD8. Only a response time-out marks a v1.x card; any
// other result, error or not, is taken as v2.x, whose CMD55 must then succeed. ACMD41, each time
// after CMD55, repeats until OCR bit 31 reports power-up done, failing with an invalid-voltage
// error after SDMMC_MAX_TRIALS rounds. The CCS bit then picks the high-capacity type.
uint32_t sdmmc_power_on(void) {
    sdmmc_ll_cmd_go_idle();
    const uint32_t cmd8 = sdmmc_ll_command(8, SD_CHECK_PATTERN, SdmmcResponseShort, false);
    if(cmd8 == SDMMC_ERROR_CMD_RSP_TIMEOUT) {
        KIVO_LOG_D(SDMMC_TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc.info.version = KivoHalSdVersion1;
        sdmmc_ll_cmd_go_idle();
    } else {
        KIVO_LOG_D(SDMMC_TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc.info.version = KivoHalSdVersion2;
        if(sdmmc_ll_cmd_app(0) != KivoHalSdErrorNone) return KivoHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    uint32_t trials = 0;
    // ocr starts at 0, so at least one ACMD41 round always runs; a failing CMD55 or ACMD41 ends
    // the loop at once with an unsupported-feature error.
    while(!(ocr & SD_OCR_BUSY)) {
        if(trials++ >= SDMMC_MAX_TRIALS) return KivoHalSdErrorInvalidVoltRange;
        if(sdmmc_ll_cmd_app(0) != KivoHalSdErrorNone) return KivoHalSdErrorUnsupportedFeature;
        if(sdmmc_ll_command(41, SD_ACMD41_ARGUMENT, SdmmcResponseShortNoCrc, false) != KivoHalSdErrorNone)
            return KivoHalSdErrorUnsupportedFeature;
        ocr = sdmmc_ll_response(0);
    }
    sdmmc.info.type = (ocr & SD_OCR_CCS) ? KivoHalSdTypeHCXC : KivoHalSdTypeSC;
    return KivoHalSdErrorNone;
}

// Needs a powered card. Reads the CID (CMD2), gets the relative address (CMD3), reads the CSD
// (CMD9, addressed by that RCA), decodes both and selects the card. The first command error is
// returned and the later steps are skipped.
uint32_t sdmmc_sd_init_card(void) {
    if(!sdmmc_ll_is_powered()) return KivoHalSdErrorRequestNotApplicable;
    uint32_t error = sdmmc_ll_command(2, 0, SdmmcResponseLong, false);
    if(error) return error;
    for(uint8_t i = 0; i < 4; i++) sdmmc.cid[i] = sdmmc_ll_response(i);

    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(SDMMC_POLL_TIMEOUT_MS * 1000U);
    uint32_t rca = 0;
    // An RCA of 0 is not kept: CMD3 repeats until the card publishes a nonzero address or
    // SDMMC_POLL_TIMEOUT_MS, given to the timer in microseconds, runs out.
    while(rca == 0) {
        if(kivo_hal_cortex_timer_is_expired(timer)) return KivoHalSdErrorTimeout;
        error = sdmmc_ll_command(3, 0, SdmmcResponseShort, false);
        if(error) return error;
        rca = sdmmc_ll_response(0) >> 16;
    }
    sdmmc.card_rca = rca;

    error = sdmmc_ll_command(9, rca << 16, SdmmcResponseLong, false);
    if(error) return error;
    for(uint8_t i = 0; i < 4; i++) sdmmc.csd_raw[i] = sdmmc_ll_response(i);
    sdmmc_decode_csd();
    sdmmc_decode_cid();
    return sdmmc_ll_cmd_select(rca);
}

// An application command that sends a register of `size` bytes, read from the FIFO.
static uint32_t sd_read_register(uint8_t acmd, uint8_t* out, uint32_t size, bool log_errors) {
    // The block length and the data path are set before the command, so the card's reply lands in
    // the FIFO. A locked card is reported as a lock failure ahead of other R1 errors. On any error
    // DCTRL is cleared to stop the data path and nothing is read. The block length stays at size
    // afterwards.
    uint32_t error = sdmmc_ll_cmd_block_length(size);
    if(error) return error;
    error = sdmmc_ll_cmd_app(sdmmc.card_rca);
    if(error) return error;
    sdmmc_ll_data_config(size, size, true, nullptr);
    error = sdmmc_ll_command(acmd, 0, SdmmcResponseShort, true);
    if(!error) {
        const uint32_t status = sdmmc_ll_response(0);
        if(status & SDMMC_R1_CARD_IS_LOCKED) error = KivoHalSdErrorLockUnlockFailed;
        else error = sdmmc_ll_r1_errors(status);
    }
    if(error) {
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        return error;
    }
    return sdmmc_ll_read_fifo(out, size, SDMMC_POLL_TIMEOUT_MS, log_errors);
}

static uint32_t sd_get_card_status(void) {
    uint8_t raw[SD_STATUS_BYTES];
    uint32_t error = sd_read_register(13, raw, sizeof(raw), false);
    if(!error) sdmmc_decode_sd_status(raw);
    // The block length goes back to SDMMC_BLOCK_SIZE even when the read failed; the read's error
    // takes precedence over the restore's.
    const uint32_t restore = sdmmc_ll_cmd_block_length(SDMMC_BLOCK_SIZE);
    return error ? error : restore;
}

// Refuses a locked card, reads the SCR and moves the card to a 4-bit bus with ACMD6 (argument 2)
// only if the SCR lists that width. A failed high-speed switch afterwards is no error: it only
// leaves sdmmc.sd_high_speed false, which later picks the slower clock.
static uint32_t sd_wide_bus(void) {
    uint32_t status = 0;
    uint32_t error = sdmmc_ll_cmd_send_status(&status);
    if(error) return error;
    if(status & SDMMC_R1_CARD_IS_LOCKED) {
        KIVO_LOG_E(SDMMC_TAG, "SD Card unlock failed");
        return KivoHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[SD_SCR_BYTES];
    error = sd_read_register(51, scr, sizeof(scr), true);
    if(error) return error;
    // SD_BUS_WIDTHS (SCR bits 51..48): bit 2 is the 4-bit bus.
    if(!(scr[1] & 0x04)) return KivoHalSdErrorRequestNotApplicable;
    error = sdmmc_ll_cmd_app(sdmmc.card_rca);
    if(error) return error;
    error = sdmmc_ll_command_r1(6, 2, false);
    if(error) return error;
    // SD_SPEC (SCR bits 59..56): version 1.10 and later know the function switch.
    sdmmc.sd_high_speed = false;
    // Only HC/XC cards get here past the speed test, since sdmmc_init_sdcard classes SC cards as
    // normal speed before calling sd_wide_bus.
    if((scr[0] & 0x0F) >= 1 && sdmmc.info.speed != KivoHalSdSpeedNormal) {
        // The bus is 4 bits wide on the card now; the host follows for the switch's data.
        sdmmc_ll_set_clock((sdmmc_ll_clock() & ~BOARD_SDMMC_CLKCR_WIDBUS_MASK) | BOARD_SDMMC_CLKCR_WIDBUS_4);
        uint8_t st[SD_SWITCH_BYTES];
        sdmmc_ll_data_config(sizeof(st), sizeof(st), true, nullptr);
        uint32_t sw = sdmmc_ll_command_r1(6, SD_SWITCH_HIGH_SPEED, true);
        // On a command error the data path is stopped and st stays unread; the nonzero sw keeps
        // the check below from using it.
        if(sw) board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        else sw = sdmmc_ll_read_fifo(st, sizeof(st), SDMMC_POLL_TIMEOUT_MS, true);
        // Function selected in group 1: bits 379..376, the low nibble of byte 16.
        sdmmc.sd_high_speed = sw == KivoHalSdErrorNone && (st[16] & 0x0F) == 1;
    }
    return KivoHalSdErrorNone;
}

// The smallest divider that keeps f / (2 x divider) within max_hz (0: f itself).
static uint32_t sd_clock_divider(uint32_t f, uint32_t max_hz) {
    // Rounding the quotient up keeps f / (2 x divider) at or below max_hz. With f = 160 MHz and
    // max_hz = 25 MHz: (160000000 + 49999999) / 50000000 = 4, giving 20 MHz, where 3 would give
    // 26.7 MHz.
    if(f <= max_hz) return 0;
    return (f + 2 * max_hz - 1) / (2 * max_hz);
}

// The wide-bus step must run before the clock is chosen, because it decides sdmmc.sd_high_speed.
// The clock and block length are written before either result is checked, and each failure is
// logged and yields false.
bool sdmmc_init_sdcard(void) {
    if(sd_get_card_status() != KivoHalSdErrorNone) {
        KIVO_LOG_E(SDMMC_TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    // HC/XC cards with a nonzero UHS speed grade or UHS allocation unit size in the SD status
    // count as ultra-high speed, other HC/XC cards as high speed.
    if(sdmmc.info.type == KivoHalSdTypeHCXC)
        sdmmc.info.speed = (sdmmc.status.uhs_speed_grade || sdmmc.status.uhs_allocation_unit_size)
                               ? KivoHalSdSpeedUltraHigh
                               : KivoHalSdSpeedHigh;
    else
        sdmmc.info.speed = KivoHalSdSpeedNormal;

    const uint32_t wide = sd_wide_bus();
    // The card never leaves 3.3 V signalling, so its fastest clock is that of the
    // high-speed function when the switch took, else of default speed.
    const uint32_t max_hz = sdmmc.sd_high_speed ? SD_HIGH_SPEED_HZ : SD_DEFAULT_SPEED_HZ;
    const uint32_t divider = sd_clock_divider(sdmmc.kernel_clock_hz, max_hz);
    // The clock word is rebuilt whole, replacing the width set temporarily inside sd_wide_bus.
    sdmmc_ll_set_clock(divider | BOARD_SDMMC_CLKCR_PWRSAV | BOARD_SDMMC_CLKCR_WIDBUS_4 | BOARD_SDMMC_CLKCR_HWFC_EN);
    sdmmc.bus_width = 4;
    const uint32_t block = sdmmc_ll_cmd_block_length(SDMMC_BLOCK_SIZE);
    if(wide != KivoHalSdErrorNone || block != KivoHalSdErrorNone) {
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if(!sdmmc_wait_for_transfer_state(SDMMC_POLL_TIMEOUT_MS * 1000U)) {
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}
