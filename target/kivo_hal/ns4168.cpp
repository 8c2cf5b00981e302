/*
 * Keeps an NS4168's enable pin in a heap handle whose calls each check it first. ns4168_init
 * writes the pin low before making it an output, so the pin drives low from the moment it becomes
 * an output.
 */
#include "ns4168.h"

#include <stdlib.h>

#include "kivo/core/check.h"

struct Ns4168 {
    const GpioPin* enable_pin;
};

Ns4168* ns4168_alloc(const GpioPin* enable_pin) {
    kivo_check(enable_pin);
    Ns4168* ns4168 = static_cast<Ns4168*>(malloc(sizeof(Ns4168)));
    ns4168->enable_pin = enable_pin;
    return ns4168;
}

void ns4168_free(Ns4168* ns4168) {
    kivo_check(ns4168);
    free(ns4168);
}

void ns4168_init(Ns4168* ns4168) {
    kivo_check(ns4168);
    kivo_hal_gpio_write(ns4168->enable_pin, false);
    kivo_hal_gpio_init(ns4168->enable_pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
}

void ns4168_enable(Ns4168* ns4168, bool enable) {
    kivo_check(ns4168);
    kivo_hal_gpio_write(ns4168->enable_pin, enable);
}
