// Stream buffers: a byte ring between one writer and one reader. A blocked writer
// waits until the whole message fits (or its time-out); a blocked reader waits
// until the trigger level is reached (or its time-out) and then takes what is there.
#include "sim/kernel/kernel_internal.h"

#include <algorithm>
#include <cstring>

namespace simk {

// Turns a handle back into its control block; the magic check stops any use of a buffer that was
// never created or was deleted at the assertion.
static StreamImpl* stream_impl(StreamBufferHandle_t handle) {
    SIMK_ASSERT(handle != nullptr);
    auto* s = reinterpret_cast<StreamImpl*>(handle);
    SIMK_ASSERT(s->magic == kStreamMagic);
    return s;
}

// Bytes stored, from the ring indices. Adding length before subtracting keeps the unsigned
// difference from wrapping: with length 9, head 7 and tail 2, (2 + 9 - 7) % 9 gives 4.
static size_t available(const StreamImpl* s) {
    return (s->tail + s->length - s->head) % s->length;
}

// One slot always stays empty so that head == tail means empty, not full. In the example above, 9
// - 1 - 4 leaves 4 bytes of space.
static size_t space(const StreamImpl* s) {
    return s->length - 1 - available(s);
}

// Copies at most the free space, in up to two pieces when the run crosses the end of storage. With
// length 9, tail 7 and n 4, first is 2 (slots 7 and 8), the other 2 go to slots 0 and 1, and tail
// becomes 2. The returned count may be less than asked.
static size_t write_bytes(StreamImpl* s, const uint8_t* data, size_t n) {
    n = std::min(n, space(s));
    size_t first = std::min(n, s->length - s->tail);
    memcpy(s->storage + s->tail, data, first);
    memcpy(s->storage, data + first, n - first);
    s->tail = (s->tail + n) % s->length;
    return n;
}

// Mirrors write_bytes on the head side and takes at most what is stored.
static size_t read_bytes(StreamImpl* s, uint8_t* data, size_t n) {
    n = std::min(n, available(s));
    size_t first = std::min(n, s->length - s->head);
    memcpy(data, s->storage + s->head, first);
    memcpy(data + first, s->storage, n - first);
    s->head = (s->head + n) % s->length;
    return n;
}

// After a write: wake the reader once the trigger level is reached.
static bool after_write(StreamImpl* s) {
    // wake_first's result is passed back so callers can tell whether a task was woken.
    if(s->readers.head && available(s) >= s->trigger) return wake_first(&s->readers);
    return false;
}

// Any read wakes a waiting writer, whatever it freed; the writer checks the space again itself.
static bool after_read(StreamImpl* s) {
    return s->writers.head ? wake_first(&s->writers) : false;
}

} // namespace simk

using namespace simk;

extern "C" {

StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes,
    size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer,
    uint8_t* pucStreamBufferStorageArea,
    StaticStreamBuffer_t* pxStaticStreamBuffer) {
    check_on_cpu();
    SIMK_ASSERT(pucStreamBufferStorageArea != nullptr && pxStaticStreamBuffer != nullptr);
    SIMK_ASSERT(xIsMessageBuffer == pdFALSE); // message buffers are not offered
    SIMK_ASSERT(xBufferSizeBytes > 0 && xTriggerLevelBytes <= xBufferSizeBytes);
    auto* s = reinterpret_cast<StreamImpl*>(pxStaticStreamBuffer);
    memset(s, 0, sizeof(*s));
    s->magic = kStreamMagic;
    s->storage = pucStreamBufferStorageArea;
    // One slot more than the requested size, for the ring's empty slot. Storage is indexed up to
    // xBufferSizeBytes, so the area must hold xBufferSizeBytes + 1 bytes.
    s->length = xBufferSizeBytes + 1;
    // A zero trigger becomes 1, so any write wakes a waiting reader.
    s->trigger = xTriggerLevelBytes == 0 ? 1 : xTriggerLevelBytes;
    return reinterpret_cast<StreamBufferHandle_t>(s);
}

void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    SIMK_ASSERT(s->readers.head == nullptr && s->writers.head == nullptr);
    // Clearing the magic makes every later call on this handle fail in stream_impl.
    s->magic = 0;
}

size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    TickType_t xTicksToWait) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    SIMK_ASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
    SIMK_ASSERT(g.isr_depth == 0);
    maybe_preempt();
    // Capped at the capacity, so a message larger than the buffer waits only for an empty buffer
    // and then goes in partly.
    size_t wanted = std::min(xDataLengthBytes, s->length - 1);
    if(xTicksToWait > 0 && may_block() && space(s) < wanted) {
        uint64_t deadline = deadline_for(xTicksToWait);
        // Checked again after each wake, since a read may free less than wanted. Any wake reason
        // other than Event ends the wait, and the write below then stores whatever fits.
        while(space(s) < wanted) {
            // Only one task may wait to send at a time.
            SIMK_ASSERT(s->writers.head == nullptr);
            WakeReason reason = block_current(&s->writers, WaitKind::StreamSend, s, deadline);
            if(reason != WakeReason::Event) break;
        }
    }
    size_t n = write_bytes(s, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if(n > 0) yield_if_outranked(after_write(s));
    // Only a non-blocking send that moved nothing reaches kernel_call_cost.
    if(n == 0 && xDataLengthBytes > 0 && xTicksToWait == 0) kernel_call_cost();
    return n;
}

size_t xStreamBufferSendFromISR(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    BaseType_t* pxHigherPriorityTaskWoken) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    SIMK_ASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
    // Never blocks: it stores what fits and returns the count. The woken flag is only ever set to
    // pdTRUE, never cleared.
    size_t n = write_bytes(s, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if(n > 0 && after_write(s) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    TickType_t xTicksToWait) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    SIMK_ASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
    SIMK_ASSERT(g.isr_depth == 0);
    maybe_preempt();
    // The reader waits only while the buffer is empty, not for the trigger level. The trigger
    // decides when a write wakes it, and once woken it takes everything up to its buffer length.
    if(available(s) == 0 && xTicksToWait > 0 && may_block()) {
        uint64_t deadline = deadline_for(xTicksToWait);
        while(available(s) == 0) {
            SIMK_ASSERT(s->readers.head == nullptr);
            WakeReason reason = block_current(&s->readers, WaitKind::StreamReceive, s, deadline);
            if(reason != WakeReason::Event) break;
        }
    }
    size_t n = read_bytes(s, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if(n > 0) yield_if_outranked(after_read(s));
    if(n == 0 && xTicksToWait == 0) kernel_call_cost();
    return n;
}

size_t xStreamBufferReceiveFromISR(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    BaseType_t* pxHigherPriorityTaskWoken) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    SIMK_ASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
    size_t n = read_bytes(s, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if(n > 0 && after_read(s) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    check_on_cpu();
    return available(stream_impl(xStreamBuffer));
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    check_on_cpu();
    return space(stream_impl(xStreamBuffer));
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    // The level may be at most the capacity, length - 1.
    if(xTriggerLevel > s->length - 1) return pdFAIL;
    s->trigger = xTriggerLevel == 0 ? 1 : xTriggerLevel;
    return pdPASS;
}

size_t xStreamBufferGetTriggerLevel(StreamBufferHandle_t xStreamBuffer) {
    return stream_impl(xStreamBuffer)->trigger;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    check_on_cpu();
    StreamImpl* s = stream_impl(xStreamBuffer);
    // Refused while any task waits on the buffer.
    if(s->readers.head || s->writers.head) return pdFAIL;
    s->head = s->tail = 0;
    return pdPASS;
}

} // extern "C"
