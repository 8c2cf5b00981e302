/*
 * Drives the front display's power-enable pin and reports edges on it through GPIO interrupt
 * callbacks. Init sets the latch high, configures the pin for edge interrupts, then switches the
 * board pin to output while edge detection stays armed. Attach and enable clear the pin's pending
 * edges first, so an edge latched earlier does not reach the callback. The module keeps no state,
 * so its reset is empty.
 */
#include "kivo_hal_display.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_resources.h"
#include "kivo_hal/board/board_gpio.h"

void kivo_hal_display_reset_state(void) {
}

static uint8_t power_pin_number(void) {
    // The pin field is a bit mask; the count of trailing zeros gives its lowest set bit, e.g.
    // 0x1000 gives 12.
    return static_cast<uint8_t>(__builtin_ctz(gpio_front_display_power_en.pin));
}

static void drop_pending_edges(void) {
    const uint8_t line = power_pin_number();
    board_gpio_exti_clear(line, true, true);
}

void kivo_hal_display_power_pin_init(void) {
    const GpioPin* pin = &gpio_front_display_power_en;
    // The output latch is set first, so switching to output keeps the line released.
    kivo_hal_gpio_write(pin, true);
    kivo_hal_gpio_init(pin, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    // Output mode only: the line's edge detection stays armed.
    KIVO_CRITICAL_ENTER();
    board_gpio_fw_configure(pin->port, power_pin_number(), BoardGpioModeOutput, true, BoardGpioPullUp, GpioSpeedLow, 0);
    KIVO_CRITICAL_EXIT();
}

bool kivo_hal_display_power_pin_read(void) {
    return kivo_hal_gpio_read(&gpio_front_display_power_en);
}

void kivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    kivo_check(callback);
    drop_pending_edges();
    kivo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void kivo_hal_display_power_pin_interrupt_enable(void) {
    // Clearing and enabling share one critical section, so no interrupt handler runs between them.
    KIVO_CRITICAL_ENTER();
    drop_pending_edges();
    kivo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_display_power_pin_interrupt_disable(void) {
    kivo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void kivo_hal_display_power_enable(void) {
    kivo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void kivo_hal_display_power_disable(void) {
    kivo_hal_gpio_write(&gpio_front_display_power_en, false);
}
