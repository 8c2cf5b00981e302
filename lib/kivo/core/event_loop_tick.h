#pragma once
// The periodic tick of an event loop. A late tick is followed by catch-up ticks, so
// the cadence does not drift.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoEventLoop KivoEventLoop;
typedef void (*KivoEventLoopTickCallback)(void* context);

// Sets the tick (callback non-null, interval in ticks non-zero) or removes it (null
// callback). Owner thread only.
void kivo_event_loop_tick_set(
    KivoEventLoop* instance,
    uint32_t interval,
    KivoEventLoopTickCallback callback,
    void* context);

#ifdef __cplusplus
}
#endif
