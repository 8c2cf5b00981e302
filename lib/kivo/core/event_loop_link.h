#pragma once
// The object side of event-loop subscriptions: every waitable object (message
// queue, semaphore, stream buffer, mutex, event flag) carries a link whose items
// an event loop fills when it subscribes, and each object kind has a contract that
// tells the loop where the link is and whether the object is ready.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint32_t {
    KivoEventLoopEventIn = 0x00000001U, // the object has something to read
    KivoEventLoopEventOut = 0x00000002U, // the object has room to write
    KivoEventLoopEventMask = 0x00000003U, // selects the direction
    KivoEventLoopEventFlagEdge = 0x00000004U, // one callback per notification
    KivoEventLoopEventFlagOnce = 0x00000008U, // subscription ends after the first event
    KivoEventLoopEventFlagMask = 0xFFFFFFFCU,
    KivoEventLoopEventReserved = 0xFFFFFFFFU,
} KivoEventLoopEvent;

// A subscribable object, untyped.
typedef void KivoEventLoopObject;

// One subscription of an event loop (defined by the event loop).
typedef struct KivoEventLoopItem KivoEventLoopItem;

typedef struct {
    KivoEventLoopItem* item_in; // subscribed to In, or null
    KivoEventLoopItem* item_out; // subscribed to Out, or null
} KivoEventLoopLink;

typedef KivoEventLoopLink* (*KivoEventLoopContractGetLink)(KivoEventLoopObject* object);
typedef bool (*KivoEventLoopContractGetLevel)(KivoEventLoopObject* object, KivoEventLoopEvent event);

typedef struct {
    KivoEventLoopContractGetLink get_link;
    // Is the object readable (In) or writable (Out) right now.
    KivoEventLoopContractGetLevel get_level;
} KivoEventLoopContract;

// Tells the subscribed loop (if any) that `event` (In or Out) happened on the
// object owning `link`. Any context, including interrupts; another event value is
// a crash ("Fatal Error").
void kivo_event_loop_link_notify(KivoEventLoopLink* link, KivoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
