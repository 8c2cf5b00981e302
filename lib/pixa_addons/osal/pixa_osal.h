#pragma once
// The graphics library's OS interface on the core: threads (which cannot be
// deleted), normal mutexes taken without time limit, and thread signals carried by
// thread flag bit 0.
#include "pixa.h"
#include "kivo/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// The library's priorities lowest..highest as core priorities.
extern const KivoThreadPriority pixa_osal_prio_map[PxThreadPrioHighest + 1];

// The interface handed to px_init.
const PxOs* pixa_osal_get(void);

PxResult pixa_thread_init(PxThread* thread, const char* name, PxThreadPrio prio, void (*callback)(void*),
                          size_t stack_size, void* user_data);
PxResult pixa_thread_delete(PxThread* thread);
PxResult pixa_mutex_init(PxMutex* mutex);
PxResult pixa_mutex_lock(PxMutex* mutex);
PxResult pixa_mutex_unlock(PxMutex* mutex);
PxResult pixa_mutex_delete(PxMutex* mutex);
PxResult pixa_thread_sync_init(PxThreadSync* sync);
PxResult pixa_thread_sync_wait(PxThreadSync* sync);
PxResult pixa_thread_sync_signal(PxThreadSync* sync);
PxResult pixa_thread_sync_delete(PxThreadSync* sync);

#ifdef __cplusplus
}
#endif
