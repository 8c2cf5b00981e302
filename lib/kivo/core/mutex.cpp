/*
 * Wraps statically created RTOS mutexes, normal or recursive, in a heap block that also carries an
 * event-loop link. Acquire and release pick the recursive or plain RTOS call from the queue type
 * stored in the container, and each success notifies the link: Out after acquire, In after
 * release. Creation, deletion, acquire and release refuse interrupt or masked context, and only
 * the owner query has an interrupt path.
 */
#include "kivo/core/mutex.h"

#include "kivo/core/check.h"
#include "kivo/core/event_loop_link.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

// The RTOS object lives inside this block, so its handle is just the container's address and one
// free releases both.
struct KivoMutex {
    StaticQueue_t container;
    KivoEventLoopLink event_loop_link;
};

static QueueHandle_t handle_of(KivoMutex* instance) {
    return (QueueHandle_t)&instance->container;
}

static bool is_recursive(KivoMutex* instance) {
    return ucQueueGetQueueType(handle_of(instance)) == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

KivoMutex* kivo_mutex_alloc(KivoMutexType type) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    KivoMutex* instance = (KivoMutex*)malloc(sizeof(KivoMutex));
    QueueHandle_t handle;
    if(type == KivoMutexTypeNormal) {
        handle = xSemaphoreCreateMutexStatic(&instance->container);
    } else if(type == KivoMutexTypeRecursive) {
        handle = xSemaphoreCreateRecursiveMutexStatic(&instance->container);
    } else {
        kivo_crash(NULL);
    }
    // Static creation returns the container it was given on success, so a mismatch here means
    // creation failed.
    kivo_check(handle == handle_of(instance));
    return instance;
}

void kivo_mutex_free(KivoMutex* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    // Both link items must be null, so no event loop still refers to this mutex when it is freed.
    kivo_check(instance->event_loop_link.item_in == NULL);
    kivo_check(instance->event_loop_link.item_out == NULL);
    vSemaphoreDelete(handle_of(instance));
    free(instance);
}

KivoStatus kivo_mutex_acquire(KivoMutex* instance, uint32_t timeout) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) return KivoStatusErrorISR;
    BaseType_t taken = is_recursive(instance) ? xSemaphoreTakeRecursive(handle_of(instance), timeout)
                                              : xSemaphoreTake(handle_of(instance), timeout);
    // With a zero time-out this is a try-lock: failure then means the mutex is busy (Resource),
    // while with a non-zero time-out it means the wait ran out (Timeout).
    if(taken != pdPASS) return timeout != 0U ? KivoStatusErrorTimeout : KivoStatusErrorResource;
    kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventOut);
    return KivoStatusOk;
}

KivoStatus kivo_mutex_release(KivoMutex* instance) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) return KivoStatusErrorISR;
    // Only the holding task may release. Any other caller gets Resource without the RTOS object
    // being touched, and so does any caller when no task holds the mutex.
    if(xSemaphoreGetMutexHolder(handle_of(instance)) != xTaskGetCurrentTaskHandle()) return KivoStatusErrorResource;
    BaseType_t given = is_recursive(instance) ? xSemaphoreGiveRecursive(handle_of(instance))
                                              : xSemaphoreGive(handle_of(instance));
    if(given != pdPASS) return KivoStatusErrorResource;
    kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventIn);
    return KivoStatusOk;
}

KivoThreadId kivo_mutex_get_owner(KivoMutex* instance) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) return (KivoThreadId)xSemaphoreGetMutexHolderFromISR(handle_of(instance));
    return (KivoThreadId)xSemaphoreGetMutexHolder(handle_of(instance));
}
