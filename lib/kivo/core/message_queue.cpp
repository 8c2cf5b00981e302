/*
 * Keeps a message queue's kernel queue control block and its message storage in one heap block, so
 * one allocation and one free cover both. Each successful put or get, from a thread or an
 * interrupt, notifies the queue's event-loop link. The contract at the end lets an event loop ask
 * for that link and for whether the queue can be read or written now. A queue may be freed only
 * once no event-loop item is attached in either direction.
 */
#include "kivo/core/message_queue.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

struct KivoMessageQueue {
    StaticQueue_t container;
    KivoEventLoopLink event_loop_link;
    // followed by the message storage (count x size bytes) in the same block
};

static QueueHandle_t handle_of(KivoMessageQueue* instance) {
    return (QueueHandle_t)&instance->container;
}

static uint8_t* buffer_of(KivoMessageQueue* instance) {
    return (uint8_t*)(instance + 1);
}

KivoMessageQueue* kivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(msg_count > 0U && msg_size > 0U);
    // Computed in 64 bits so the product cannot wrap: 65536 messages of 65536 bytes give 2^32,
    // which a 32-bit multiply would turn into 0.
    uint64_t storage = (uint64_t)msg_count * msg_size;
    kivo_check(storage <= SIZE_MAX - sizeof(KivoMessageQueue));
    KivoMessageQueue* instance = (KivoMessageQueue*)malloc(sizeof(KivoMessageQueue) + (size_t)storage);
    // The storage starts right after the struct, at instance + 1, inside the same allocation.
    QueueHandle_t handle = xQueueCreateStatic(msg_count, msg_size, buffer_of(instance), &instance->container);
    kivo_check(handle == handle_of(instance));
    return instance;
}

void kivo_message_queue_free(KivoMessageQueue* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    // Freeing while an event loop still holds the link would leave it pointing at freed memory, so
    // the system stops instead.
    kivo_check(instance->event_loop_link.item_in == NULL);
    kivo_check(instance->event_loop_link.item_out == NULL);
    vQueueDelete(handle_of(instance));
    free(instance);
}

// Puts a message at the back of the queue (put) or takes the one at the front; from an
// interrupt only without waiting. The event loop hears of every message that goes in or
// out.
static KivoStatus message_queue_transfer(KivoMessageQueue* instance, bool put, void* msg_ptr, uint32_t timeout) {
    kivo_check(instance);
    QueueHandle_t handle = handle_of(instance);
    KivoStatus status = KivoStatusOk;
    if(kivo_kernel_is_irq_or_masked()) {
        // Interrupts cannot block, so any nonzero timeout is rejected rather than treated as zero.
        if(msg_ptr == NULL || timeout != 0U) {
            status = KivoStatusErrorParameter;
        } else {
            BaseType_t yield = pdFALSE;
            BaseType_t done = put ? xQueueSendToBackFromISR(handle, msg_ptr, &yield)
                                  : xQueueReceiveFromISR(handle, msg_ptr, &yield);
            if(done != pdPASS) {
                status = KivoStatusErrorResource;
            } else {
                // Switches on leaving the interrupt if the transfer woke a task of higher priority
                // than the one interrupted.
                portYIELD_FROM_ISR(yield);
            }
        }
    } else if(msg_ptr == NULL) {
        status = KivoStatusErrorParameter;
    } else {
        BaseType_t done = put ? xQueueSendToBack(handle, msg_ptr, (TickType_t)timeout)
                              : xQueueReceive(handle, msg_ptr, (TickType_t)timeout);
        // A failed zero-timeout call means the queue was full (put) or empty (get) right away;
        // with a timeout, the wait ran out.
        if(done != pdPASS) status = timeout != 0U ? KivoStatusErrorTimeout : KivoStatusErrorResource;
    }
    // Failed transfers notify nothing, so the event loop only hears of real changes in count.
    if(status == KivoStatusOk) {
        kivo_event_loop_link_notify(&instance->event_loop_link, put ? KivoEventLoopEventIn : KivoEventLoopEventOut);
    }
    return status;
}

KivoStatus kivo_message_queue_put(KivoMessageQueue* instance, const void* msg_ptr, uint32_t timeout) {
    // Only read from: the queue copies the message in.
    return message_queue_transfer(instance, true, (void*)msg_ptr, timeout);
}

KivoStatus kivo_message_queue_get(KivoMessageQueue* instance, void* msg_ptr, uint32_t timeout) {
    return message_queue_transfer(instance, false, msg_ptr, timeout);
}

uint32_t kivo_message_queue_get_capacity(KivoMessageQueue* instance) {
    kivo_check(instance);
    return (uint32_t)uxQueueGetQueueLength(handle_of(instance));
}

uint32_t kivo_message_queue_get_message_size(KivoMessageQueue* instance) {
    kivo_check(instance);
    return (uint32_t)uxQueueGetQueueItemSize(handle_of(instance));
}

uint32_t kivo_message_queue_get_count(KivoMessageQueue* instance) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) return (uint32_t)uxQueueMessagesWaitingFromISR(handle_of(instance));
    return (uint32_t)uxQueueMessagesWaiting(handle_of(instance));
}

uint32_t kivo_message_queue_get_space(KivoMessageQueue* instance) {
    kivo_check(instance);
    if(kivo_kernel_is_irq_or_masked()) {
        // Free slots are capacity minus messages waiting, read with interrupts masked.
        uint32_t mask = ulSetInterruptMask();
        uint32_t space = (uint32_t)(uxQueueGetQueueLength(handle_of(instance)) -
                                    uxQueueMessagesWaitingFromISR(handle_of(instance)));
        vClearInterruptMask(mask);
        return space;
    }
    return (uint32_t)uxQueueSpacesAvailable(handle_of(instance));
}

static KivoEventLoopLink* message_queue_get_link(KivoEventLoopObject* object) {
    return &((KivoMessageQueue*)object)->event_loop_link;
}

// In means a message can be taken and Out means one can be put; any other event stops the system.
static bool message_queue_get_level(KivoEventLoopObject* object, KivoEventLoopEvent event) {
    KivoMessageQueue* instance = (KivoMessageQueue*)object;
    if(event == KivoEventLoopEventIn) return kivo_message_queue_get_count(instance) > 0U;
    if(event == KivoEventLoopEventOut) return kivo_message_queue_get_space(instance) > 0U;
    kivo_crash(NULL);
}

const KivoEventLoopContract kivo_message_queue_event_loop_contract = {
    .get_link = message_queue_get_link,
    .get_level = message_queue_get_level,
};
