#pragma once
// The I2C bus and handle model: a bus with a mutex and a current handle, handles
// that configure the controller for their device when activated.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoHalI2cBus KivoHalI2cBus;
typedef struct KivoHalI2cBusHandle KivoHalI2cBusHandle;

// The controller's register block (on the simulated board: the I2C model).
typedef struct BoardI2c I2C_TypeDef;

typedef enum : uint8_t {
    KivoHalI2cBusEventInit = 0,
    KivoHalI2cBusEventDeinit = 1,
    KivoHalI2cBusEventLock = 2,
    KivoHalI2cBusEventUnlock = 3,
    KivoHalI2cBusEventActivate = 4,
    KivoHalI2cBusEventDeactivate = 5,
} KivoHalI2cBusEvent;

typedef void (*KivoHalI2cBusEventCallback)(KivoHalI2cBus* bus, KivoHalI2cBusEvent event);

struct KivoHalI2cBus {
    I2C_TypeDef* i2c;
    KivoHalI2cBusHandle* current_handle;
    KivoHalI2cBusEventCallback callback;
};

typedef enum : uint8_t {
    KivoHalI2cBusHandleEventActivate = 0,
    KivoHalI2cBusHandleEventDeactivate = 1,
} KivoHalI2cBusHandleEvent;

typedef void (*KivoHalI2cBusHandleEventCallback)(KivoHalI2cBusHandle* handle, KivoHalI2cBusHandleEvent event);

struct KivoHalI2cBusHandle {
    KivoHalI2cBus* bus;
    KivoHalI2cBusHandleEventCallback callback;
};

typedef enum : uint8_t {
    KivoHalI2cBeginStart = 0,
    KivoHalI2cBeginRestart = 1,
    KivoHalI2cBeginResume = 2,
} KivoHalI2cBegin;

typedef enum : uint8_t {
    KivoHalI2cEndStop = 0,
    KivoHalI2cEndAwaitRestart = 1,
    KivoHalI2cEndPause = 2,
} KivoHalI2cEnd;

#ifdef __cplusplus
}
#endif
