#pragma once
// Queues of fixed-size messages, copied in and out. Put and get with time-out 0
// work from interrupts.
#include "kivo/core/base.h"
#include "kivo/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoMessageQueue KivoMessageQueue;

KivoMessageQueue* kivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void kivo_message_queue_free(KivoMessageQueue* instance);
KivoStatus kivo_message_queue_put(KivoMessageQueue* instance, const void* msg_ptr, uint32_t timeout);
KivoStatus kivo_message_queue_get(KivoMessageQueue* instance, void* msg_ptr, uint32_t timeout);
uint32_t kivo_message_queue_get_capacity(KivoMessageQueue* instance);
uint32_t kivo_message_queue_get_message_size(KivoMessageQueue* instance);
uint32_t kivo_message_queue_get_count(KivoMessageQueue* instance);
uint32_t kivo_message_queue_get_space(KivoMessageQueue* instance);

// Level In: count > 0; level Out: space > 0.
extern const KivoEventLoopContract kivo_message_queue_event_loop_contract;

#ifdef __cplusplus
}
#endif
