#pragma once
// The clock controller's state the hardware layer keeps: oscillators, PLL, the
// system clock source and the clock security flags.
#include <stdbool.h>
#include <stdint.h>

typedef enum : uint8_t {
    KivoHalClockSourceMsi = 0,
    KivoHalClockSourcePll = 1,
} KivoHalClockSource;

typedef struct {
    KivoHalClockSource sysclk_source;
    uint32_t sysclk_hz;
    bool hse_ready;
    bool lse_ready;
    bool hsi_ready;
    bool msik_ready;
    bool pll_ready;
    uint8_t flash_latency;
    uint32_t sdmmc_clock_source; // 1: PLL "P" output at 160 MHz
    uint32_t sai1_clock_source; // 1: PLL "P" output at 160 MHz
    bool hse_css_flag;
    bool lse_css_enabled;
    bool lse_css_fired;
} KivoHalClockRegs;

extern KivoHalClockRegs kivo_hal_clock_regs;
