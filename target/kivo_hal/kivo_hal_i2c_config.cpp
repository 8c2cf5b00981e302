// The board's I2C bus (I2C1 on PB8/PB9) and its one handle (the charger).
#include "kivo/core/check.h"
#include "kivo/core/mutex.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_i2c.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_resources.h"
#include "kivo_hal/board/board_i2c.h"

// Alternate-function number that SCL and SDA take while a handle is active.
#define KIVO_HAL_I2C_ALT_FN 4U

// Allocated on the bus Init event and freed on Deinit, so Init must come before any Lock or
// Unlock.
static KivoMutex* i2c_bus_1_mutex;

// Forgets the mutex and the current handle without calling the kernel, so the next boot in the
// same process starts again from the Init event.
void kivo_hal_i2c_reset_state(void) {
    i2c_bus_1_mutex = nullptr;
    kivo_hal_i2c_bus_1.current_handle = nullptr;
}

// Lock waits without a timeout, and any non-Ok status from the mutex is fatal through kivo_check;
// Activate and Deactivate only gate the I2C1 bus clock, not the pins.
static void kivo_hal_i2c_bus_1_event(KivoHalI2cBus* bus, KivoHalI2cBusEvent event) {
    switch(event) {
    case KivoHalI2cBusEventInit:
        i2c_bus_1_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case KivoHalI2cBusEventDeinit:
        kivo_mutex_free(i2c_bus_1_mutex);
        i2c_bus_1_mutex = nullptr;
        break;
    case KivoHalI2cBusEventLock:
        kivo_check(kivo_mutex_acquire(i2c_bus_1_mutex, KivoWaitForever) == KivoStatusOk);
        break;
    case KivoHalI2cBusEventUnlock:
        kivo_check(kivo_mutex_release(i2c_bus_1_mutex) == KivoStatusOk);
        break;
    case KivoHalI2cBusEventActivate:
        kivo_hal_bus_enable(KivoHalBusI2C1);
        break;
    case KivoHalI2cBusEventDeactivate:
        kivo_hal_bus_disable(KivoHalBusI2C1);
        break;
    }
}

// Activate hands both pins to the controller before enabling it with the board timing; any other
// event disables the controller first and then releases the pins.
static void kivo_hal_i2c_handle_1_event(KivoHalI2cBusHandle* handle, KivoHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    if(event == KivoHalI2cBusHandleEventActivate) {
        kivo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, KIVO_HAL_I2C_ALT_FN);
        kivo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, KIVO_HAL_I2C_ALT_FN);
        board_i2c_fw_enable(i2c, true, KIVO_HAL_I2C_TIMING);
    } else {
        board_i2c_fw_enable(i2c, false, 0);
        // The output level is set high before the pins become open-drain outputs, so they come up
        // released rather than pulled low; they are then parked in analog mode.
        kivo_hal_gpio_write(&gpio_i2c_scl, true);
        kivo_hal_gpio_write(&gpio_i2c_sda, true);
        kivo_hal_gpio_init(&gpio_i2c_scl, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        kivo_hal_gpio_init(&gpio_i2c_sda, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        kivo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
        kivo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
    }
}

// Fields in struct order: register block, no current handle, event callback; the handle points
// back at this bus.
KivoHalI2cBus kivo_hal_i2c_bus_1 = {&board_i2c1, nullptr, kivo_hal_i2c_bus_1_event};
KivoHalI2cBusHandle kivo_hal_i2c_handle_1 = {&kivo_hal_i2c_bus_1, kivo_hal_i2c_handle_1_event};
