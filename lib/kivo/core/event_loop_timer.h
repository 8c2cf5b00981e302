#pragma once
// Timers of an event loop: they run in the loop's thread between event deliveries.
// Operations only record a request; the loop applies requests at a fixed point of its
// cycle, so a callback may start, stop or free any timer of its loop, itself included.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoEventLoop KivoEventLoop;
typedef struct KivoEventLoopTimer KivoEventLoopTimer;

typedef void (*KivoEventLoopTimerCallback)(void* context);

typedef enum : uint8_t {
    KivoEventLoopTimerTypeOnce = 0,
    KivoEventLoopTimerTypePeriodic = 1,
} KivoEventLoopTimerType;

typedef enum : uint8_t {
    KivoEventLoopTimerRequestNone = 0,
    KivoEventLoopTimerRequestStart = 1,
    KivoEventLoopTimerRequestStop = 2,
    KivoEventLoopTimerRequestFree = 3,
} KivoEventLoopTimerRequest;

// Owner thread only.
KivoEventLoopTimer* kivo_event_loop_timer_alloc(
    KivoEventLoop* instance,
    KivoEventLoopTimerCallback callback,
    KivoEventLoopTimerType type,
    void* context);
void kivo_event_loop_timer_free(KivoEventLoopTimer* timer);
void kivo_event_loop_timer_start(KivoEventLoopTimer* timer, uint32_t interval);
void kivo_event_loop_timer_restart(KivoEventLoopTimer* timer);
void kivo_event_loop_timer_stop(KivoEventLoopTimer* timer);

// Any thread: the state as of the last applied request.
uint32_t kivo_event_loop_timer_get_remaining_time(const KivoEventLoopTimer* timer);
uint32_t kivo_event_loop_timer_get_interval(const KivoEventLoopTimer* timer);
bool kivo_event_loop_timer_is_running(const KivoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
