#include "pixa_addons/osal/pixa_osal.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/mutex.h"

#define PIXA_OSAL_SYNC_FLAG (1U << 0)

// Indexed by PxThreadPrio, so the entries must follow its order from lowest to highest.
const KivoThreadPriority pixa_osal_prio_map[PxThreadPrioHighest + 1] = {
    KivoThreadPriorityLowest,
    KivoThreadPriorityLow,
    KivoThreadPriorityNormal,
    KivoThreadPriorityHigh,
    KivoThreadPriorityHighest,
};

typedef struct {
    void (*callback)(void*);
    void* user_data;
} PixaOsalThreadBody;

// Adapts the library callback, which returns nothing, to the core's thread entry, so the thread
// always reports 0.
static int32_t pixa_osal_thread_body(void* context) {
    PixaOsalThreadBody* body = static_cast<PixaOsalThreadBody*>(context);
    body->callback(body->user_data);
    return 0;
}

PxResult pixa_thread_init(PxThread* thread, const char* name, PxThreadPrio prio, void (*callback)(void*),
                          size_t stack_size, void* user_data) {
    kivo_check(thread);
    kivo_check(callback);
    kivo_check(prio <= PxThreadPrioHighest);
    // The body record lives as long as the thread, which is never deleted.
    PixaOsalThreadBody* body = static_cast<PixaOsalThreadBody*>(malloc(sizeof(PixaOsalThreadBody)));
    body->callback = callback;
    body->user_data = user_data;
    KivoThread* kivo_thread =
        kivo_thread_alloc_ex(name, static_cast<uint32_t>(stack_size), pixa_osal_thread_body, body);
    // The priority is applied before the thread starts.
    kivo_thread_set_priority(kivo_thread, pixa_osal_prio_map[prio]);
    kivo_thread_start(kivo_thread);
    thread->handle = kivo_thread;
    return PxResultOk;
}

PxResult pixa_thread_delete(PxThread* thread) {
    kivo_check(thread);
    // Deletion is not supported: every call ends in a crash instead of returning a result.
    kivo_crash("KivoOsal: Cannot delete threads");
}

PxResult pixa_mutex_init(PxMutex* mutex) {
    kivo_check(mutex);
    mutex->handle = kivo_mutex_alloc(KivoMutexTypeNormal);
    return PxResultOk;
}

PxResult pixa_mutex_lock(PxMutex* mutex) {
    kivo_check(mutex);
    // Waits without a time limit. Any status other than ok becomes PxResultInvalid.
    return kivo_mutex_acquire(static_cast<KivoMutex*>(mutex->handle), KivoWaitForever) == KivoStatusOk
               ? PxResultOk
               : PxResultInvalid;
}

PxResult pixa_mutex_unlock(PxMutex* mutex) {
    kivo_check(mutex);
    return kivo_mutex_release(static_cast<KivoMutex*>(mutex->handle)) == KivoStatusOk ? PxResultOk
                                                                                         : PxResultInvalid;
}

PxResult pixa_mutex_delete(PxMutex* mutex) {
    kivo_check(mutex);
    kivo_mutex_free(static_cast<KivoMutex*>(mutex->handle));
    mutex->handle = NULL;
    return PxResultOk;
}

PxResult pixa_thread_sync_init(PxThreadSync* sync) {
    kivo_check(sync);
    sync->sync_thread = NULL;
    sync->sync_pending = false;
    return PxResultOk;
}

// Only one thread may wait on a sync at a time, because a second waiter would overwrite
// sync_thread.
PxResult pixa_thread_sync_wait(PxThreadSync* sync) {
    kivo_check(sync);
    KIVO_CRITICAL_ENTER();
    const bool pending = sync->sync_pending;
    sync->sync_pending = false;
    // The id is stored inside the critical section, so a signal from then on sees it and sets the
    // flag instead of the pending bit.
    if(!pending) sync->sync_thread = kivo_thread_get_current_id();
    KIVO_CRITICAL_EXIT();
    if(pending) return PxResultOk;
    const uint32_t flags = kivo_thread_flags_wait(PIXA_OSAL_SYNC_FLAG, KivoFlagWaitAny, KivoWaitForever);
    // An error bit in the returned flags word maps to PxResultInvalid.
    return (flags & KivoFlagError) ? PxResultInvalid : PxResultOk;
}

PxResult pixa_thread_sync_signal(PxThreadSync* sync) {
    kivo_check(sync);
    KIVO_CRITICAL_ENTER();
    KivoThreadId waiting = sync->sync_thread;
    sync->sync_thread = NULL;
    // With no waiter the signal is kept as pending, and several signals before a wait collapse
    // into one.
    if(waiting == NULL) sync->sync_pending = true;
    KIVO_CRITICAL_EXIT();
    // The flag is set after leaving the critical section. The id is already cleared, so a second
    // signal arriving before the wakeup becomes pending.
    if(waiting != NULL) kivo_thread_flags_set(waiting, PIXA_OSAL_SYNC_FLAG);
    return PxResultOk;
}

// A sync owns no resources, so there is nothing to release.
PxResult pixa_thread_sync_delete(PxThreadSync* sync) {
    kivo_check(sync);
    return PxResultOk;
}

// Positional initialiser: the order must match the field order of PxOs.
static const PxOs pixa_osal = {
    pixa_thread_init,
    pixa_thread_delete,
    pixa_mutex_init,
    pixa_mutex_lock,
    pixa_mutex_unlock,
    pixa_mutex_delete,
    pixa_thread_sync_init,
    pixa_thread_sync_wait,
    pixa_thread_sync_signal,
    pixa_thread_sync_delete,
};

const PxOs* pixa_osal_get(void) {
    return &pixa_osal;
}
