#pragma once
// USART/UART ports: frame format, baud rate (with auto-baud detection), blocking
// transmission and interrupt-driven reception with a receive callback.
#include <stddef.h>
#include "kivo_hal_serial_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalSerialPinTx = 0,
    KivoHalSerialPinRx = 1,
    KivoHalSerialPinRts = 2,
    KivoHalSerialPinCts = 3,
    KivoHalSerialPinMax = 4,
} KivoHalSerialPin;

typedef enum : uint8_t {
    KivoHalSerialDirectionNone = 0,
    KivoHalSerialDirectionTx = 1,
    KivoHalSerialDirectionRx = 2,
    KivoHalSerialDirectionTxRx = 3,
} KivoHalSerialDirection;

typedef enum : uint8_t {
    KivoHalSerialConfigDataBits7 = 0,
    KivoHalSerialConfigDataBits8 = 1,
    KivoHalSerialConfigDataBits9 = 2,
} KivoHalSerialConfigDataBits;

typedef enum : uint8_t {
    KivoHalSerialConfigParityNone = 0,
    KivoHalSerialConfigParityEven = 1,
    KivoHalSerialConfigParityOdd = 2,
} KivoHalSerialConfigParity;

typedef enum : uint8_t {
    KivoHalSerialConfigStopBits_0_5 = 0,
    KivoHalSerialConfigStopBits_1 = 1,
    KivoHalSerialConfigStopBits_1_5 = 2,
    KivoHalSerialConfigStopBits_2 = 3,
} KivoHalSerialConfigStopBits;

typedef enum : uint8_t {
    KivoHalSerialHwFlowControlNone = 0,
    KivoHalSerialHwFlowControlRts = 1,
    KivoHalSerialHwFlowControlCts = 2,
    KivoHalSerialHwFlowControlRtsCts = 3,
} KivoHalSerialHwFlowControl;

typedef enum : uint8_t {
    KivoHalSerialAutoBaudRateModeStartBit = 0,
    KivoHalSerialAutoBaudRateModeFallingEdge = 1,
    KivoHalSerialAutoBaudRateMode0x7FFrame = 2,
    KivoHalSerialAutoBaudRateMode0x55Frame = 3,
} KivoHalSerialAutoBaudRateMode;

// Receive events: a bit set passed to the receive callback.
typedef enum : uint32_t {
    KivoHalSerialRxEventData = 1,
    KivoHalSerialRxEventIdle = 2,
    KivoHalSerialRxEventFrameError = 4,
    KivoHalSerialRxEventNoiseError = 8,
    KivoHalSerialRxEventParityError = 16,
    KivoHalSerialRxEventOverrunError = 32,
} KivoHalSerialRxEvent;

// Called in interrupt context; drains the bytes with rx_available / rx.
typedef void (*KivoHalSerialRxCallback)(KivoHalSerialHandle* handle, KivoHalSerialRxEvent event, void* context);
typedef void (*KivoHalSerialTxCallback)(KivoHalSerialHandle* handle, void* context);

#define KIVO_HAL_SERIAL_TIMEOUT_FOREVER 0xFFFFFFFFU

void kivo_hal_serial_init(KivoHalSerialHandle* handle, uint32_t baud_rate);
void kivo_hal_serial_deinit(KivoHalSerialHandle* handle);

// 10 to 20000000 baud.
bool kivo_hal_serial_is_baud_rate_supported(KivoHalSerialHandle* handle, uint32_t baud_rate);
void kivo_hal_serial_set_baud_rate(KivoHalSerialHandle* handle, uint32_t baud_rate);
// The rate the port's divider, prescaler and oversampling give at 160 MHz.
uint32_t kivo_hal_serial_get_baud_rate(KivoHalSerialHandle* handle);

// Detects the peer's rate; false only when the detection reports an error, true on
// success and on a plain time-out.
bool kivo_hal_serial_set_auto_baud_rate(
    KivoHalSerialHandle* handle,
    KivoHalSerialAutoBaudRateMode mode,
    uint32_t timeout_ms);

// Writes the bytes as the transmit FIFO takes them; returns the count written.
// KIVO_HAL_SERIAL_TIMEOUT_FOREVER waits without limit.
size_t kivo_hal_serial_tx(KivoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
// Waits until the last byte has left the wire.
void kivo_hal_serial_tx_wait_complete(KivoHalSerialHandle* handle);

void kivo_hal_serial_set_rx_callback(KivoHalSerialHandle* handle, KivoHalSerialRxCallback callback, void* context);
void kivo_hal_serial_async_rx_start(KivoHalSerialHandle* handle, bool report_errors);
void kivo_hal_serial_async_rx_stop(KivoHalSerialHandle* handle);
bool kivo_hal_serial_rx_available(KivoHalSerialHandle* handle);
uint8_t kivo_hal_serial_rx(KivoHalSerialHandle* handle);

void kivo_hal_serial_set_config(
    KivoHalSerialHandle* handle,
    KivoHalSerialConfigDataBits data_bits,
    KivoHalSerialConfigParity parity,
    KivoHalSerialConfigStopBits stop_bits);
void kivo_hal_serial_set_transfer_direction(KivoHalSerialHandle* handle, KivoHalSerialDirection direction);
void kivo_hal_serial_set_hw_flow_control(KivoHalSerialHandle* handle, KivoHalSerialHwFlowControl flow_control);
void kivo_hal_serial_suspend(KivoHalSerialHandle* handle);
void kivo_hal_serial_resume(KivoHalSerialHandle* handle);
void kivo_hal_serial_clear(KivoHalSerialHandle* handle, KivoHalSerialDirection direction);
bool kivo_hal_serial_is_enabled(KivoHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif
