#pragma once
// KivoEventLoop: one thread waits on many sources at once (message queues, semaphores
// and stream buffers through subscriptions, its own timers and tick, custom event
// bits). The loop belongs to the thread that allocated it and runs every callback in
// that thread, one at a time. Each wake-up does bounded work: at most one
// subscription event and at most one timer, so no busy source starves the others.
#include "kivo/core/base.h"
#include "kivo/core/event_loop_link.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/semaphore.h"
#include "kivo/core/stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Wake-up bits in notification index 2 of the owner thread.
typedef enum : uint32_t {
    KivoEventLoopFlagEvent = 1u << 0, // the waiting list is not empty
    KivoEventLoopFlagStop = 1u << 1,
    KivoEventLoopFlagTimer = 1u << 2, // timer requests are queued
    KivoEventLoopFlagPending = 1u << 3, // deferred callbacks (unused in this system)
    KivoEventLoopFlagCustom = 1u << 4, // custom event bits were posted
    KivoEventLoopFlagAll = 0x1Fu,
} KivoEventLoopFlag;

#define KIVO_EVENT_LOOP_NOTIFY_INDEX 2

typedef enum : uint8_t {
    KivoEventLoopStateStopped = 0,
    KivoEventLoopStateRunning = 1,
} KivoEventLoopState;

typedef enum : uint8_t {
    KivoEventLoopProcessStatusComplete = 0,
    KivoEventLoopProcessStatusIncomplete = 1, // still ready: queue it again
    KivoEventLoopProcessStatusFreeLater = 2, // unsubscribed during its own callback
} KivoEventLoopProcessStatus;

// Signals delivered through the owner thread's signal callback.
typedef enum : uint32_t {
    KivoSignalExit = 0,
    KivoSignalAboutToExit = 1,
    KivoSignalCustom = 100,
} KivoSignal;

typedef struct KivoEventLoop KivoEventLoop;

typedef void (*KivoEventLoopEventCallback)(KivoEventLoopObject* object, void* context);
typedef void (*KivoEventLoopCustomCallback)(uint32_t events, void* context);

// Owner-thread operations.
KivoEventLoop* kivo_event_loop_alloc(void);
void kivo_event_loop_free(KivoEventLoop* instance);
void kivo_event_loop_run(KivoEventLoop* instance);

void kivo_event_loop_subscribe_message_queue(
    KivoEventLoop* instance,
    KivoMessageQueue* message_queue,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context);
void kivo_event_loop_subscribe_semaphore(
    KivoEventLoop* instance,
    KivoSemaphore* semaphore,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context);
void kivo_event_loop_subscribe_stream_buffer(
    KivoEventLoop* instance,
    KivoStreamBuffer* stream_buffer,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context);
void kivo_event_loop_unsubscribe(KivoEventLoop* instance, KivoEventLoopObject* object);
void kivo_event_loop_set_custom_event_callback(
    KivoEventLoop* instance,
    KivoEventLoopCustomCallback callback,
    void* context);

// Any thread or interrupt.
void kivo_event_loop_stop(KivoEventLoop* instance);
void kivo_event_loop_set_custom_event(KivoEventLoop* instance, uint32_t events);

KivoEventLoopState kivo_event_loop_get_state(KivoEventLoop* instance);

#ifdef __cplusplus
}
#endif

#include "kivo/core/event_loop_tick.h"
#include "kivo/core/event_loop_timer.h"
