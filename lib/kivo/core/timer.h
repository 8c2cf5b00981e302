#pragma once
// Software timers; callbacks run in the kernel's timer task "TimersSrv" (priority 2),
// one at a time.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoTimerTypeOnce = 0,
    KivoTimerTypePeriodic = 1,
} KivoTimerType;

typedef void (*KivoTimerCallback)(void* context);

typedef struct KivoTimer KivoTimer;

KivoTimer* kivo_timer_alloc(KivoTimerCallback func, KivoTimerType type, void* context);
void kivo_timer_free(KivoTimer* instance);
// (Re)starts the timer with period `ticks` from now.
KivoStatus kivo_timer_start(KivoTimer* instance, uint32_t ticks);
KivoStatus kivo_timer_stop(KivoTimer* instance);
bool kivo_timer_is_running(KivoTimer* instance);

#ifdef __cplusplus
}
#endif
