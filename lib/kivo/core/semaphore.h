#pragma once
// Binary (max 1) and counting semaphores; acquire with time-out 0 and release work
// from interrupts.
#include "kivo/core/base.h"
#include "kivo/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoSemaphore KivoSemaphore;

KivoSemaphore* kivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void kivo_semaphore_free(KivoSemaphore* instance);
KivoStatus kivo_semaphore_acquire(KivoSemaphore* instance, uint32_t timeout);
KivoStatus kivo_semaphore_release(KivoSemaphore* instance);
uint32_t kivo_semaphore_get_count(KivoSemaphore* instance);
uint32_t kivo_semaphore_get_space(KivoSemaphore* instance);

// Level In: count > 0; level Out: space > 0.
extern const KivoEventLoopContract kivo_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif
