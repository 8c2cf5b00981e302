/*
 * Restarts the microcontroller and the co-processor, and counts insomnia requests so that
 * kivo_hal_power_sleep_available can report whether any request is still open. Calls to enter and
 * exit must pair. Each call changes the counter inside a critical section, so two callers, or a
 * caller and an interrupt, cannot lose an update.
 */
#include "kivo_hal_power.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_resources.h"

#define TAG "KivoHalPower"

// Co-processor reset timing: reset held low, then the strap held low while its boot
// loader samples it.
#define KIVO_HAL_POWER_917_RESET_MS 20U
#define KIVO_HAL_POWER_917_STRAP_HOLD_MS 150U

// Number of enter calls not yet matched by an exit; sleep is available only at zero.
static volatile uint32_t insomnia;

void kivo_hal_power_reset_state(void) {
    insomnia = 0;
}

void kivo_hal_power_reset(void) {
    if(!kivo_kernel_is_irq_or_masked()) KIVO_LOG_I(TAG, "Device restart");
    kivo_hal_cortex_system_reset();
}

void kivo_hal_power_reset_917(bool to_dfu) {
    // Outputs latch their level before the pins switch to output, so neither line
    // glitches low.
    kivo_hal_gpio_write(&gpio_917_swo, true);
    kivo_hal_gpio_init(&gpio_917_swo, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    kivo_hal_gpio_write(&gpio_917_rst, true);
    kivo_hal_gpio_init(&gpio_917_rst, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    // For the boot loader, the strap goes low before reset is pulsed, so it is already low when
    // the co-processor leaves reset.
    if(to_dfu) kivo_hal_gpio_write(&gpio_917_swo, false);

    kivo_hal_gpio_write(&gpio_917_rst, false);
    kivo_delay_ms(KIVO_HAL_POWER_917_RESET_MS);
    kivo_hal_gpio_write(&gpio_917_rst, true);
    // The strap is held low only on the boot loader path. A normal restart returns after the reset
    // pulse.
    if(to_dfu) kivo_delay_ms(KIVO_HAL_POWER_917_STRAP_HOLD_MS);

    // Both lines go back to analog mode, which releases them once the restart is done.
    kivo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    kivo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}

bool kivo_hal_power_sleep_available(void) {
    return insomnia == 0;
}

void kivo_hal_power_insomnia_enter(void) {
    KIVO_CRITICAL_ENTER();
    insomnia = insomnia + 1;
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_power_insomnia_exit(void) {
    KIVO_CRITICAL_ENTER();
    // An exit without a matching enter stops at this check instead of wrapping the counter.
    kivo_check(insomnia > 0);
    insomnia = insomnia - 1;
    KIVO_CRITICAL_EXIT();
}
