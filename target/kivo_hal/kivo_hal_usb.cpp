#include "kivo_hal_usb.h"

#include "kivo_hal_bus.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_resources.h"

// Alternate function of the USB data pins.
#define KIVO_HAL_USB_ALT_FN 10U

void kivo_hal_usb_init(void) {
    kivo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KIVO_HAL_USB_ALT_FN);
    kivo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KIVO_HAL_USB_ALT_FN);
    // Controller and PHY clocked and supplied; no USB protocol runs in this system.
    kivo_hal_bus_enable(KivoHalBusOTG);
}
