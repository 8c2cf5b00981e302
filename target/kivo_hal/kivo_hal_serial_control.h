#pragma once
// Owner of the six serial port handles: hands ports to clients and carries the log
// on a port no client uses. Every call is served by the "SerialControlDriver" thread.
#include "kivo_hal_serial_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called once by kivo_hal_init: starts the "SerialControlDriver" thread.
void kivo_hal_serial_control_init(void);

// Stops the control thread (used by tests; the device never stops it).
void kivo_hal_serial_control_deinit(void);

// The port's handle marked in use, or null when it is already in use. A port that
// carried the log is detached from it first.
KivoHalSerialHandle* kivo_hal_serial_control_acquire(KivoHalSerialId id);

// Frees the port; the configured log port gets the log back.
void kivo_hal_serial_control_release(KivoHalSerialHandle* handle);

// Whether the port is in use by a client.
bool kivo_hal_serial_control_is_busy(KivoHalSerialId id);

// Puts the log on port `id` (KivoHalSerialIdMax: no port) at `baud_rate`
// (9600..4000000). Does nothing before kivo_hal_serial_control_init.
void kivo_hal_serial_control_set_logging_config(KivoHalSerialId id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
