#pragma once
// NS4168 audio amplifier: one enable pin, kept low (amplifier off) in this system.
#include "kivo_hal_gpio.h"

typedef struct Ns4168 Ns4168;

Ns4168* ns4168_alloc(const GpioPin* enable_pin);
void ns4168_free(Ns4168* ns4168);
// Drives the enable pin low and makes it a push-pull output.
void ns4168_init(Ns4168* ns4168);
void ns4168_enable(Ns4168* ns4168, bool enable);
