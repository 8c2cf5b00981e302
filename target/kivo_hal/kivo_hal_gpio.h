#pragma once
// Pins: mode, pull, speed, alternate function, level, and pin interrupts (one
// interrupt line per pin number, shared by all ports).
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A port's register block (on the simulated board: the GPIO model's port).
typedef struct BoardGpioPort GpioPort;

typedef struct {
    GpioPort* port;
    uint16_t pin; // one-bit mask, 1 to 0x8000
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

typedef enum : uint8_t {
    GpioAltFnUnused = 16, // no alternate function
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

void kivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, uint8_t alt_fn);
void kivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void kivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

void kivo_hal_gpio_write(const GpioPin* gpio, bool state);
bool kivo_hal_gpio_read(const GpioPin* gpio);

void kivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
void kivo_hal_gpio_remove_int_callback(const GpioPin* gpio);
void kivo_hal_gpio_enable_int_callback(const GpioPin* gpio);
void kivo_hal_gpio_disable_int_callback(const GpioPin* gpio);

// Pin interrupt line handlers (lines 0 to 15), called from the vector table.
void kivo_hal_gpio_exti_irq_handler(uint8_t line);

#ifdef __cplusplus
}
#endif
