#pragma once
// USB Power Delivery sink on the UCPD peripheral. The sink follows the CC lines,
// negotiates a contract with the source (5 V first, then what the power service asks
// for), keeps PPS contracts alive, answers the source's queries and falls back to the
// Type-C current after repeated hard resets. Every new contract or fall-back is
// reported to the power service with power_on_usb_pd_update().
//
// The protocol runs in the power service's thread: the sink's events arrive on its
// message queue, which the service's event loop serves with power_usb_pd_msg_handler.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kivo/core/event_loop.h"
#include "kivo/core/message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAP_MAX 7

typedef struct PowerUsbPd PowerUsbPd;

// One usable capability of the source.
typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV (equal to voltage_min for a fixed supply)
    uint32_t current_max; // mA, at most 3000
    uint8_t pdo_id; // 1-based position in the source's list
    bool is_fixed; // fixed supply, otherwise programmable (PPS)
} PowerUsbPdCapabilityEntry;

// The source's usable capabilities and the sink's view of the link.
typedef struct {
    uint32_t passive_mode_current; // mA the Type-C level allows without a contract
    size_t cap_number; // entries used in cap
    uint8_t cc_line; // 0 detached, 1 CC1, 2 CC2
    uint8_t cap_id_current; // object position of the accepted request, 0 for none
    PowerUsbPdCapabilityEntry cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

// Allocates the sink with its queue, timers, semaphore and mutex; not started. The
// sink's event queue is handed back through pd_queue for the caller's event loop.
PowerUsbPd* power_usb_pd_alloc(KivoMessageQueue** pd_queue);

// Starts the sink: the UCPD is set up and the lines are read in the service thread.
void power_usb_pd_start(PowerUsbPd* pd);

// Asks for voltage_mv; current_ma 0 stands for the chosen capability's maximum. A
// request that matches no capability sends nothing.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);

// Copies the source's capabilities into caps.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);

// Event handler for the sink's queue; context is the sink.
void power_usb_pd_msg_handler(KivoEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
