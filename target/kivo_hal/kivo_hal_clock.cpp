/*
 * Keeps the clock controller's state in kivo_hal_clock_regs and moves it through two stages. After
 * init_early the system runs from MSI at 4 MHz. kivo_hal_clock_init switches to the PLL at 160
 * MHz, marks the oscillators ready and selects the PLL P output for SD/MMC and SAI1. Peripheral
 * frequency queries are valid only after that.
 */
#include "kivo_hal_clock.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal_clock_regs.h"
#include "kivo_hal_internal.h"

#define TAG "KivoHalClock"

#define KIVO_HAL_CLOCK_MSI_EARLY_HZ 4000000U
#define KIVO_HAL_CLOCK_HSE_HZ 16000000U
// PLL: 16 MHz crystal, input range 8 to 16 MHz, x10, /1 = 160 MHz.
#define KIVO_HAL_CLOCK_PLL_MUL 10U
#define KIVO_HAL_CLOCK_PLL_DIV 1U
#define KIVO_HAL_CLOCK_SOURCE_PLL_P 1U

// 16 MHz x 10 / 1 = 160 MHz; a multiplier or divider that no longer gives KIVO_HAL_CLOCK_SYSTEM_HZ
// fails to compile.
static_assert(KIVO_HAL_CLOCK_HSE_HZ * KIVO_HAL_CLOCK_PLL_MUL / KIVO_HAL_CLOCK_PLL_DIV == KIVO_HAL_CLOCK_SYSTEM_HZ,
    "the PLL gives the system clock");

KivoHalClockRegs kivo_hal_clock_regs;

void kivo_hal_clock_reset_state(void) {
    // Value-initialisation zeroes every field: source Msi (0), sysclk_hz 0, all ready and CSS
    // flags false.
    kivo_hal_clock_regs = KivoHalClockRegs{};
}

void kivo_hal_clock_init_early(void) {
    kivo_hal_clock_regs.sysclk_source = KivoHalClockSourceMsi;
    kivo_hal_clock_regs.sysclk_hz = KIVO_HAL_CLOCK_MSI_EARLY_HZ;
}

void kivo_hal_clock_deinit_early(void) {
    kivo_hal_clock_reset_state();
}

void kivo_hal_clock_init(void) {
    kivo_hal_clock_regs.flash_latency = 4;
    kivo_hal_clock_regs.hse_ready = true;
    kivo_hal_clock_regs.lse_ready = true;
    kivo_hal_clock_regs.pll_ready = true;
    kivo_hal_clock_regs.sysclk_source = KivoHalClockSourcePll;
    kivo_hal_clock_regs.sysclk_hz = KIVO_HAL_CLOCK_SYSTEM_HZ;
    kivo_hal_clock_regs.hsi_ready = true;
    kivo_hal_clock_regs.msik_ready = true;
    kivo_hal_clock_regs.sdmmc_clock_source = KIVO_HAL_CLOCK_SOURCE_PLL_P;
    kivo_hal_clock_regs.sai1_clock_source = KIVO_HAL_CLOCK_SOURCE_PLL_P;
    KIVO_LOG_I(TAG, "Init OK");
}

uint32_t kivo_hal_clock_get_system_freq(void) {
    return kivo_hal_clock_regs.sysclk_hz;
}

uint32_t kivo_hal_clock_get_freq(KivoHalClockHw hw) {
    // Before kivo_hal_clock_init, pll_ready is false and sysclk_hz is 4 MHz (or 0 after a reset),
    // so any query then stops the system.
    kivo_check(kivo_hal_clock_regs.pll_ready && kivo_hal_clock_regs.sysclk_hz == KIVO_HAL_CLOCK_SYSTEM_HZ);
    switch(hw) {
    case KivoHalClockHwSdMmc12:
        kivo_check(kivo_hal_clock_regs.sdmmc_clock_source == KIVO_HAL_CLOCK_SOURCE_PLL_P);
        // Both peripherals take the PLL P output, which here equals the system clock, so each gets
        // 160 MHz.
        return KIVO_HAL_CLOCK_SYSTEM_HZ;
    case KivoHalClockHwSAI1:
        kivo_check(kivo_hal_clock_regs.sai1_clock_source == KIVO_HAL_CLOCK_SOURCE_PLL_P);
        return KIVO_HAL_CLOCK_SYSTEM_HZ;
    default:
        kivo_crash(nullptr);
    }
}
