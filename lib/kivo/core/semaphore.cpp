/*
 * Wraps static RTOS semaphores in a heap block that also holds an event-loop link, choosing a
 * binary semaphore for a maximum of one and a counting semaphore otherwise. Acquire, release and
 * count branch on interrupt or masked context to the FromISR calls. Every successful acquire
 * notifies the link with Out, and every successful release notifies it with In. The contract at
 * the end lets an event loop reach the link and test the In and Out levels from the current count
 * and the free space.
 */
#include "kivo/core/semaphore.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

struct KivoSemaphore {
    StaticQueue_t container;
    KivoEventLoopLink event_loop_link;
};

static QueueHandle_t handle_of(KivoSemaphore* instance) {
    return (QueueHandle_t)&instance->container;
}

KivoSemaphore* kivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    // Rejects a zero maximum and a start count above the maximum; for example, max 3 with initial
    // 4 stops here.
    kivo_check(max_count > 0U && initial_count <= max_count);
    KivoSemaphore* instance = (KivoSemaphore*)malloc(sizeof(KivoSemaphore));
    QueueHandle_t handle;
    if(max_count == 1U) {
        // A binary semaphore starts empty, so an initial count of 1 is supplied by one give right
        // after creation.
        handle = xSemaphoreCreateBinaryStatic(&instance->container);
        if(handle != NULL && initial_count != 0U) xSemaphoreGive(handle);
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &instance->container);
    }
    // Static creation returns the container it was given on success, so a mismatch means creation
    // failed.
    kivo_check(handle == handle_of(instance));
    return instance;
}

void kivo_semaphore_free(KivoSemaphore* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    kivo_check(instance->event_loop_link.item_in == NULL);
    kivo_check(instance->event_loop_link.item_out == NULL);
    vSemaphoreDelete(handle_of(instance));
    free(instance);
}

KivoStatus kivo_semaphore_acquire(KivoSemaphore* instance, uint32_t timeout) {
    kivo_check(instance);
    KivoStatus status = KivoStatusOk;
    if(kivo_kernel_is_irq_or_masked()) {
        // From an interrupt only a try-acquire is allowed; a non-zero time-out returns Parameter
        // without touching the semaphore.
        if(timeout != 0U) {
            status = KivoStatusErrorParameter;
        } else {
            BaseType_t yield = pdFALSE;
            if(xSemaphoreTakeFromISR(handle_of(instance), &yield) != pdPASS) {
                status = KivoStatusErrorResource;
            } else {
                // Switches task on leaving the interrupt if the take woke a higher-priority task.
                portYIELD_FROM_ISR(yield);
            }
        }
    } else if(xSemaphoreTake(handle_of(instance), (TickType_t)timeout) != pdPASS) {
        // Failure with a zero time-out means no count was available (Resource); with a non-zero
        // time-out it means the wait expired (Timeout).
        status = timeout != 0U ? KivoStatusErrorTimeout : KivoStatusErrorResource;
    }
    if(status == KivoStatusOk) kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventOut);
    return status;
}

KivoStatus kivo_semaphore_release(KivoSemaphore* instance) {
    kivo_check(instance);
    KivoStatus status = KivoStatusOk;
    if(kivo_kernel_is_irq_or_masked()) {
        BaseType_t yield = pdFALSE;
        // The give fails, giving Resource, when the count is already at its maximum.
        if(xSemaphoreGiveFromISR(handle_of(instance), &yield) != pdTRUE) {
            status = KivoStatusErrorResource;
        } else {
            portYIELD_FROM_ISR(yield);
        }
    } else if(xSemaphoreGive(handle_of(instance)) != pdPASS) {
        status = KivoStatusErrorResource;
    }
    if(status == KivoStatusOk) kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventIn);
    return status;
}

uint32_t kivo_semaphore_get_count(KivoSemaphore* instance) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) return (uint32_t)uxQueueMessagesWaitingFromISR(handle_of(instance));
    return (uint32_t)uxSemaphoreGetCount(handle_of(instance));
}

uint32_t kivo_semaphore_get_space(KivoSemaphore* instance) {
    kivo_check(instance);
    // The queue length is the maximum count, so space is the maximum minus the current count; for
    // example, max 5 with count 3 leaves space 2.
    uint32_t max_count = (uint32_t)uxQueueGetQueueLength(handle_of(instance));
    return max_count - kivo_semaphore_get_count(instance);
}

static KivoEventLoopLink* semaphore_get_link(KivoEventLoopObject* object) {
    return &((KivoSemaphore*)object)->event_loop_link;
}

static bool semaphore_get_level(KivoEventLoopObject* object, KivoEventLoopEvent event) {
    KivoSemaphore* instance = (KivoSemaphore*)object;
    if(event == KivoEventLoopEventIn) return kivo_semaphore_get_count(instance) > 0U;
    if(event == KivoEventLoopEventOut) return kivo_semaphore_get_space(instance) > 0U;
    // Any event other than In or Out stops the program.
    kivo_crash(NULL);
}

const KivoEventLoopContract kivo_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};
