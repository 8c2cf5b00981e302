/*
 * Declares the two-level SPI model. A bus holds its controller, an event callback for init, lock
 * and power events, and the handle currently using it. Each handle points to its bus, has its own
 * callback for init and activation, and names its pins. The configuration struct carries the
 * controller settings that an activation or the SPI2 setup applies.
 */
#pragma once
// The SPI bus and handle model.
#include <stdbool.h>
#include <stdint.h>
#include "kivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

// These forward declarations let each struct and callback type refer to the other.
typedef struct KivoHalSpiBus KivoHalSpiBus;
typedef struct KivoHalSpiBusHandle KivoHalSpiBusHandle;

// The controller's register block (on the simulated board: the SPI model).
typedef struct BoardSpi SPI_TypeDef;

typedef enum : uint8_t {
    KivoHalSpiBusEventInit = 0,
    KivoHalSpiBusEventDeinit = 1,
    KivoHalSpiBusEventLock = 2,
    KivoHalSpiBusEventUnlock = 3,
    KivoHalSpiBusEventActivate = 4,
    KivoHalSpiBusEventDeactivate = 5,
} KivoHalSpiBusEvent;

// Called with the events in the order set by kivo_hal_spi.cpp: Lock then Activate on acquire,
// Deactivate then Unlock on release.
typedef void (*KivoHalSpiBusEventCallback)(KivoHalSpiBus* bus, KivoHalSpiBusEvent event);

struct KivoHalSpiBus {
    SPI_TypeDef* spi;
    KivoHalSpiBusEventCallback callback;
    // Null while no handle has acquired the bus; acquire sets it and release clears it.
    KivoHalSpiBusHandle* current_handle;
};

typedef enum : uint8_t {
    KivoHalSpiBusHandleEventInit = 0,
    KivoHalSpiBusHandleEventDeinit = 1,
    KivoHalSpiBusHandleEventActivate = 2,
    KivoHalSpiBusHandleEventDeactivate = 3,
} KivoHalSpiBusHandleEvent;

typedef void (*KivoHalSpiBusHandleEventCallback)(KivoHalSpiBusHandle* handle, KivoHalSpiBusHandleEvent event);

typedef enum : uint8_t { KivoHalSpiModeMaster = 0, KivoHalSpiModeSlave = 1 } KivoHalSpiMode;
typedef enum : uint8_t {
    KivoHalSpiTransferFullDuplex = 0,
    KivoHalSpiTransferTxOnly = 1,
    KivoHalSpiTransferRxOnly = 2,
} KivoHalSpiTransferDirection;
typedef enum : uint8_t { KivoHalSpiClkPolarityLow = 0, KivoHalSpiClkPolarityHigh = 1 } KivoHalSpiClkPolarity;
typedef enum : uint8_t { KivoHalSpiClkPhase1Edge = 0, KivoHalSpiClkPhase2Edge = 1 } KivoHalSpiClkPhase;
typedef enum : uint8_t { KivoHalSpiNssSoft = 0, KivoHalSpiNssHardOutput = 1 } KivoHalSpiNssMode;
typedef enum : uint8_t { KivoHalSpiMsbFirst = 0, KivoHalSpiLsbFirst = 1 } KivoHalSpiBitOrder;
typedef enum : uint8_t { KivoHalSpiCrcDisable = 0, KivoHalSpiCrcEnable = 1 } KivoHalSpiCrcMode;

typedef struct {
    KivoHalSpiMode mode;
    KivoHalSpiTransferDirection transfer_dir;
    // The SPI2 setup accepts 4 to 32.
    uint8_t data_width; // bits per word
    KivoHalSpiClkPolarity clk_polarity;
    KivoHalSpiClkPhase clk_phase;
    KivoHalSpiNssMode nss_mode;
    uint16_t baud_prescaller; // clock divider
    KivoHalSpiBitOrder bit_order;
    KivoHalSpiCrcMode crc_mode;
    uint16_t crc_poly;
} KivoHalSpiBusCfg;

struct KivoHalSpiBusHandle {
    KivoHalSpiBus* bus;
    KivoHalSpiBusHandleEventCallback callback;
    // Null where a pin is unused, as miso is on the back display handle.
    const GpioPin* miso;
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

#ifdef __cplusplus
}
#endif
