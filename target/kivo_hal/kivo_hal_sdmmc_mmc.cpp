// MMC/eMMC devices: power-up (CMD1), identification with the EXT_CSD, the 4-bit bus,
// power classes, high speed and dual data rate.
#include "kivo/core/log.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_sdmmc_i.h"
#include "kivo_hal/board/board_sdmmc.h"

#define MMC_OCR_ARGUMENT 0xC0FF8000U
#define MMC_OCR_BUSY (1U << 31)
#define MMC_RCA 2U
#define MMC_LEGACY_HZ 26000000U
#define MMC_HIGH_SPEED_DOUBLE_HZ 104000000U
#define MMC_HIGH_SPEED_HZ 52000000U

// EXT_CSD DEVICE_TYPE bits.
#define MMC_DEVICE_TYPE_HS52 (1U << 1)
#define MMC_DEVICE_TYPE_DDR52 (1U << 2)

typedef enum : uint8_t {
    MmcModeNormal,
    MmcModeHighSpeed,
    MmcModeDdr,
} MmcMode;

// CMD1 uses the no-CRC kind for its R3 answer and is resent until OCR bit 31 is set, at most
// 0xFFFF times. Any CMD1 that fails ends the loop with KivoHalSdErrorUnsupportedFeature, and the
// CMD0 result is not checked.
uint32_t sdmmc_mmc_power_on(void) {
    sdmmc_ll_cmd_go_idle();
    uint32_t ocr = 0;
    uint32_t trials = 0;
    while(!(ocr & MMC_OCR_BUSY)) {
        if(trials++ >= SDMMC_MAX_TRIALS) return KivoHalSdErrorInvalidVoltRange;
        if(sdmmc_ll_command(1, MMC_OCR_ARGUMENT, SdmmcResponseShortNoCrc, false) != KivoHalSdErrorNone)
            return KivoHalSdErrorUnsupportedFeature;
        ocr = sdmmc_ll_response(0);
    }
    // A top byte of exactly 0xC0 (bits 31 and 30 set, 29 to 24 clear) selects the high-capacity
    // kind. The type chosen here decides how sdmmc_decode_csd counts blocks.
    if((ocr >> 24) == 0xC0) {
        KIVO_LOG_D(SDMMC_TAG, "Found high capacity MMC");
        sdmmc.info.type = KivoHalSdTypeMMCHighCapacity;
    } else {
        KIVO_LOG_D(SDMMC_TAG, "Found low capacity MMC");
        sdmmc.info.type = KivoHalSdTypeMMCLowCapacity;
    }
    return KivoHalSdErrorNone;
}

// The data path is armed for one 512-byte block through the FIFO before CMD8 is sent, and switched
// off again if the command fails. The block lands in sdmmc.ext_csd_reg, read without logging.
static uint32_t mmc_read_ext_csd(void) {
    sdmmc_ll_data_config(SDMMC_BLOCK_SIZE, SDMMC_BLOCK_SIZE, true, nullptr);
    const uint32_t error = sdmmc_ll_command_r1(8, 0, true);
    if(error) {
        board_sdmmc_fw_write(BOARD_SDMMC_DCTRL, 0);
        return error;
    }
    return sdmmc_ll_read_fifo(sdmmc.ext_csd_reg.data, SDMMC_BLOCK_SIZE, SDMMC_POLL_TIMEOUT_MS, false);
}

// The steps run in this order: CID (CMD2), address 2 (CMD3), CSD (CMD9), select (CMD7), then
// status. EXT_CSD is read before decoding because the high-capacity block count and the CID year
// both come from it. Decoding also needs the type set by sdmmc_mmc_power_on.
uint32_t sdmmc_mmc_init_card(void) {
    if(!sdmmc_ll_is_powered()) return KivoHalSdErrorRequestNotApplicable;
    uint32_t error = sdmmc_ll_command(2, 0, SdmmcResponseLong, false);
    if(error) return error;
    for(uint8_t i = 0; i < 4; i++) sdmmc.cid[i] = sdmmc_ll_response(i);
    // The host gives an MMC its address.
    error = sdmmc_ll_command_r1(3, MMC_RCA << 16, false);
    if(error) return error;
    sdmmc.card_rca = MMC_RCA;
    error = sdmmc_ll_command(9, MMC_RCA << 16, SdmmcResponseLong, false);
    if(error) return error;
    for(uint8_t i = 0; i < 4; i++) sdmmc.csd_raw[i] = sdmmc_ll_response(i);
    error = sdmmc_ll_cmd_select(MMC_RCA);
    if(error) return error;
    uint32_t status = 0;
    error = sdmmc_ll_cmd_send_status(&status);
    if(error) return error;
    error = mmc_read_ext_csd();
    if(error) return error;
    sdmmc_decode_csd();
    sdmmc_decode_cid();
    return sdmmc_ll_cmd_send_status(&status);
}

// CMD6 SWITCH writing one EXT_CSD byte, then CMD13 until the device is ready again.
static uint32_t mmc_switch(uint8_t index, uint8_t value) {
    // The argument puts access mode 3 in bits 25..24, the index in 23..16 and the value in 15..8:
    // index 183 with value 1 gives 0x03B70100.
    const uint32_t argument = (3U << 24) | (uint32_t(index) << 16) | (uint32_t(value) << 8);
    uint32_t error = sdmmc_ll_command_r1(6, argument, false);
    if(error) return error;
    // Each poll ends on a switch error or on READY_FOR_DATA; after 0xFFFF polls the answer is
    // KivoHalSdErrorTimeout.
    for(uint32_t polls = 0; polls < SDMMC_MAX_TRIALS; polls++) {
        uint32_t status = 0;
        error = sdmmc_ll_cmd_send_status(&status);
        if(error) return error;
        if(status & SDMMC_R1_SWITCH_ERROR) return KivoHalSdErrorGeneralUnknownErr;
        if(status & SDMMC_R1_READY_FOR_DATA) return KivoHalSdErrorNone;
    }
    return KivoHalSdErrorTimeout;
}

// Nothing is done on a 1-bit bus. The EXT_CSD byte for the mode holds two classes, the high nibble
// for 8 bits and the low one for 4, so 0x42 gives 4 or 2. After a switch, EXT_CSD is read again so
// the cached POWER_CLASS matches.
static uint32_t mmc_update_power_class(MmcMode mode) {
    if(sdmmc.bus_width != 4 && sdmmc.bus_width != 8) return KivoHalSdErrorNone;
    const uint8_t* e = sdmmc.ext_csd_reg.data;
    uint8_t classes = e[EXT_CSD_PWR_CL_26_195];
    if(mode == MmcModeHighSpeed) classes = e[EXT_CSD_PWR_CL_52_195];
    if(mode == MmcModeDdr) classes = e[EXT_CSD_PWR_CL_DDR_52_195];
    const uint8_t power_class = sdmmc.bus_width == 8 ? (classes >> 4) : (classes & 0x0F);
    if(power_class == e[EXT_CSD_POWER_CLASS]) return KivoHalSdErrorNone;
    (void)mmc_switch(EXT_CSD_POWER_CLASS, power_class);
    return mmc_read_ext_csd();
}

static uint32_t mmc_wide_bus(void) {
    // The power class of the new width, then the width itself.
    sdmmc.bus_width = 4;
    // This relies on bus_width being 4 already; otherwise mmc_update_power_class would return
    // without doing anything.
    uint32_t error = mmc_update_power_class(MmcModeNormal);
    if(error) return error;
    error = mmc_switch(EXT_CSD_BUS_WIDTH, 1);
    if(error) return error;
    // The host's width changes only after the device has accepted its new width.
    sdmmc_ll_set_clock((sdmmc_ll_clock() & ~BOARD_SDMMC_CLKCR_WIDBUS_MASK) | BOARD_SDMMC_CLKCR_WIDBUS_4);
    return KivoHalSdErrorNone;
}

// Every clock set through this keeps the 4-bit width, power saving and hardware flow control.
static uint32_t mmc_clock_bits(uint32_t divider) {
    return divider | BOARD_SDMMC_CLKCR_PWRSAV | BOARD_SDMMC_CLKCR_WIDBUS_4 | BOARD_SDMMC_CLKCR_HWFC_EN;
}

static uint32_t mmc_high_speed(void) {
    uint32_t error = mmc_update_power_class(MmcModeHighSpeed);
    if(error) return error;
    error = mmc_switch(EXT_CSD_HS_TIMING, 1);
    if(error) return error;
    const uint32_t f = sdmmc.kernel_clock_hz;
    // The divider is 0 when the kernel clock is at most 52 MHz, else f / 104 MHz + 1: 200 MHz
    // gives 1 + 1 = 2.
    const uint32_t divider = f > MMC_HIGH_SPEED_HZ ? f / MMC_HIGH_SPEED_DOUBLE_HZ + 1 : 0;
    sdmmc_ll_set_clock(mmc_clock_bits(divider) | BOARD_SDMMC_CLKCR_BUSSPEED);
    return KivoHalSdErrorNone;
}

static uint32_t mmc_dual_data_rate(void) {
    uint32_t error = mmc_update_power_class(MmcModeDdr);
    if(error) return error;
    // The BUS_WIDTH value, 5 or 6, is chosen by the width in use, 4 or 8.
    error = mmc_switch(EXT_CSD_BUS_WIDTH, sdmmc.bus_width == 8 ? 6 : 5);
    if(error) return error;
    sdmmc_ll_set_clock(sdmmc_ll_clock() | BOARD_SDMMC_CLKCR_DDR);
    return KivoHalSdErrorNone;
}

static uint32_t mmc_config_speed_bus_mode(void) {
    const uint8_t type = sdmmc.ext_csd_reg.data[EXT_CSD_DEVICE_TYPE];
    const bool wide = sdmmc.bus_width == 4 || sdmmc.bus_width == 8;
    if(wide && (type & MMC_DEVICE_TYPE_DDR52)) {
        uint32_t error = mmc_high_speed();
        if(error) return error;
        // Dual data rate follows only when high speed left a nonzero divider. With a kernel clock
        // of at most 52 MHz the divider is 0 and the device stays in plain high speed.
        if((sdmmc_ll_clock() & BOARD_SDMMC_CLKCR_CLKDIV_MASK) != 0) return mmc_dual_data_rate();
        return KivoHalSdErrorNone;
    }
    if(type & MMC_DEVICE_TYPE_HS52) return mmc_high_speed();
    // Legacy timing: at most 26 MHz.
    const uint32_t f = sdmmc.kernel_clock_hz;
    // This is the ceiling of f / 52 MHz: 200 MHz gives 251 / 52 = 4.
    const uint32_t divider = f <= MMC_LEGACY_HZ ? 0 : (f + 2 * MMC_LEGACY_HZ - 1) / (2 * MMC_LEGACY_HZ);
    sdmmc_ll_set_clock(mmc_clock_bits(divider));
    return KivoHalSdErrorNone;
}

bool sdmmc_init_mmc(void) {
    if(mmc_wide_bus() != KivoHalSdErrorNone) {
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_mmc_wide_bus_mode failed");
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if(mmc_config_speed_bus_mode() != KivoHalSdErrorNone) {
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_init_mmc failed");
        return false;
    }
    // The device must reach the transfer state within 5 s before it is reported ready.
    if(!sdmmc_wait_for_transfer_state(SDMMC_POLL_TIMEOUT_MS * 1000U)) {
        KIVO_LOG_E(SDMMC_TAG, "sdmmc_init_mmc failed");
        return false;
    }
    return true;
}
