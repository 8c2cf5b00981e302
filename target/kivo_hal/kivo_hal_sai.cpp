/*
 * Brings up the audio serial interface. It enables the bus clock, puts the three pins in alternate
 * function 13 and sets up the amplifier driver on its enable pin. It then works out the
 * master-clock divider for 44.1 kHz from the kernel clock, logs the divider with the resulting
 * rate error, and reserves a GPDMA channel.
 */
#include "kivo_hal_sai.h"

#include "kivo/core/log.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_clock.h"
#include "kivo_hal_dma.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_resources.h"
#include "ns4168.h"

#define TAG "KivoHalSAI"

#define KIVO_HAL_SAI_ALT_FN 13U
#define KIVO_HAL_SAI_SAMPLE_RATE 44100U
// Master clock = 256 x frame rate.
#define KIVO_HAL_SAI_MCLK_RATIO 256U

static Ns4168* sai_amplifier;
static bool sai_enabled;
// Filled in by kivo_hal_dma_allocate_gpdma_channel during init.
static uint8_t sai_dma_channel;

static bool kivo_hal_sai_disable(void) {
    sai_enabled = false;
    return !sai_enabled;
}

void kivo_hal_sai_init(void) {
    kivo_hal_bus_enable(KivoHalBusSAI1);
    kivo_hal_gpio_init_ex(&gpio_i2s_sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KIVO_HAL_SAI_ALT_FN);
    kivo_hal_gpio_init_ex(&gpio_i2s_fs, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KIVO_HAL_SAI_ALT_FN);
    kivo_hal_gpio_init_ex(&gpio_i2s_sd, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KIVO_HAL_SAI_ALT_FN);

    sai_amplifier = ns4168_alloc(&gpio_audio_en);
    ns4168_init(sai_amplifier);

    if(!kivo_hal_sai_disable()) {
        KIVO_LOG_E(TAG, "kivo_hal_sai_disable failed");
        return;
    }

    const uint32_t clock = kivo_hal_clock_get_freq(KivoHalClockHwSAI1);
    const uint32_t frame = KIVO_HAL_SAI_SAMPLE_RATE * KIVO_HAL_SAI_MCLK_RATIO;
    // The divider is rounded to the nearest integer. For example, a 48 MHz clock gives (48000000 +
    // 5644800) / 11289600 = 4, real_freq = 48000000 / 1024 = 46875, and an error of about 6.29%.
    const uint32_t mckdiv = (clock + frame / 2U) / frame;
    const uint32_t real_freq = clock / (mckdiv * KIVO_HAL_SAI_MCLK_RATIO);
    KIVO_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv, (unsigned long)real_freq);
    const double error =
        ((double)real_freq - (double)KIVO_HAL_SAI_SAMPLE_RATE) * 100.0 / (double)KIVO_HAL_SAI_SAMPLE_RATE;
    KIVO_LOG_I(TAG, "error: %.2f%%", error);

    // Transmitter block fed by DMA.
    kivo_hal_dma_allocate_gpdma_channel(&sai_dma_channel);
    KIVO_LOG_I(TAG, "kivo_hal_sai_init done");
}
