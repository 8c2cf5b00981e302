#pragma once
// Byte streams between one writer (a thread or an interrupt handler) and one reader.
#include "kivo/core/base.h"
#include "kivo/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoStreamBuffer KivoStreamBuffer;

// Holds up to `size` bytes; a blocked reader wakes once `trigger_level` bytes are
// available.
KivoStreamBuffer* kivo_stream_buffer_alloc(size_t size, size_t trigger_level);
void kivo_stream_buffer_free(KivoStreamBuffer* stream_buffer);
// Bytes written (may be fewer than length). From interrupts the time-out is ignored.
size_t kivo_stream_buffer_send(KivoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout);
// Bytes read, 0 on time-out.
size_t kivo_stream_buffer_receive(KivoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout);
size_t kivo_stream_buffer_bytes_available(KivoStreamBuffer* stream_buffer);

// Level In: bytes available > 0; level Out: free space > 0.
extern const KivoEventLoopContract kivo_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif
