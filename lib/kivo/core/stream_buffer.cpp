/*
 * Builds RTOS stream buffers whose control block, event-loop link and byte storage share one heap
 * allocation. Send and receive branch on interrupt or masked context. A send notifies the link
 * with In once the stored bytes reach the trigger level, and a receive notifies it with Out after
 * any bytes are read. The contract at the end gives an event loop the link and the level tests on
 * available bytes and free space.
 */
#include "kivo/core/stream_buffer.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

struct KivoStreamBuffer {
    StaticStreamBuffer_t container;
    KivoEventLoopLink event_loop_link;
    // followed by size + 1 bytes of storage in the same block
};

static StreamBufferHandle_t handle_of(KivoStreamBuffer* instance) {
    return (StreamBufferHandle_t)&instance->container;
}

KivoStreamBuffer* kivo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    kivo_check(size != 0U);
    // Keeps the requested size small enough that the sum passed to malloc cannot wrap.
    kivo_check(size < SIZE_MAX - sizeof(KivoStreamBuffer) - 1U);
    // The storage is one byte larger than the capacity because an RTOS stream buffer needs size +
    // 1 bytes to hold size bytes; it starts right after the struct, at instance + 1.
    KivoStreamBuffer* instance = (KivoStreamBuffer*)malloc(sizeof(KivoStreamBuffer) + size + 1U);
    StreamBufferHandle_t handle =
        xStreamBufferCreateStatic(size, trigger_level, (uint8_t*)(instance + 1), &instance->container);
    kivo_check(handle == handle_of(instance));
    return instance;
}

void kivo_stream_buffer_free(KivoStreamBuffer* stream_buffer) {
    kivo_check(stream_buffer);
    // Both link items must be null, so no event loop still refers to this buffer when it is freed.
    kivo_check(stream_buffer->event_loop_link.item_in == NULL);
    kivo_check(stream_buffer->event_loop_link.item_out == NULL);
    vStreamBufferDelete(handle_of(stream_buffer));
    free(stream_buffer);
}

size_t kivo_stream_buffer_send(KivoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout) {
    kivo_check(stream_buffer);
    size_t sent;
    if(kivo_kernel_is_irq_or_masked()) {
        BaseType_t yield = pdFALSE;
        sent = xStreamBufferSendFromISR(handle_of(stream_buffer), data, length, &yield);
        // The interrupt send never blocks, so the time-out argument goes unused on this path.
        portYIELD_FROM_ISR(yield);
    } else {
        sent = xStreamBufferSend(handle_of(stream_buffer), data, length, (TickType_t)timeout);
    }
    // In is signalled only once the buffer holds at least the trigger level; for example, with
    // trigger 4, reaching 3 bytes after a send gives no notify, and a later 1-byte send that
    // reaches 4 does.
    if(sent > 0U && xStreamBufferBytesAvailable(handle_of(stream_buffer)) >=
                        xStreamBufferGetTriggerLevel(handle_of(stream_buffer))) {
        kivo_event_loop_link_notify(&stream_buffer->event_loop_link, KivoEventLoopEventIn);
    }
    return sent;
}

size_t kivo_stream_buffer_receive(KivoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout) {
    kivo_check(stream_buffer);
    size_t received;
    if(kivo_kernel_is_irq_or_masked()) {
        BaseType_t yield = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle_of(stream_buffer), data, length, &yield);
        portYIELD_FROM_ISR(yield);
    } else {
        received = xStreamBufferReceive(handle_of(stream_buffer), data, length, (TickType_t)timeout);
    }
    // Any read frees space, so Out follows every receive that returned at least one byte.
    if(received > 0U) kivo_event_loop_link_notify(&stream_buffer->event_loop_link, KivoEventLoopEventOut);
    return received;
}

size_t kivo_stream_buffer_bytes_available(KivoStreamBuffer* stream_buffer) {
    kivo_check(stream_buffer);
    return xStreamBufferBytesAvailable(handle_of(stream_buffer));
}

static KivoEventLoopLink* stream_buffer_get_link(KivoEventLoopObject* object) {
    return &((KivoStreamBuffer*)object)->event_loop_link;
}

static bool stream_buffer_get_level(KivoEventLoopObject* object, KivoEventLoopEvent event) {
    KivoStreamBuffer* instance = (KivoStreamBuffer*)object;
    if(event == KivoEventLoopEventIn) return xStreamBufferBytesAvailable(handle_of(instance)) > 0U;
    if(event == KivoEventLoopEventOut) return xStreamBufferSpacesAvailable(handle_of(instance)) > 0U;
    kivo_crash(NULL);
}

const KivoEventLoopContract kivo_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};
