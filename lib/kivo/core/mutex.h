#pragma once
// Mutexes (normal and recursive) with priority inheritance. Not for interrupts.
#include "kivo/core/base.h"
#include "kivo/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoMutexTypeNormal = 0,
    KivoMutexTypeRecursive = 1,
} KivoMutexType;

typedef struct KivoMutex KivoMutex;

KivoMutex* kivo_mutex_alloc(KivoMutexType type);
void kivo_mutex_free(KivoMutex* instance);
KivoStatus kivo_mutex_acquire(KivoMutex* instance, uint32_t timeout);
KivoStatus kivo_mutex_release(KivoMutex* instance);
// The holder's task, or null. Interrupt-safe.
KivoThreadId kivo_mutex_get_owner(KivoMutex* instance);

#ifdef __cplusplus
}
#endif
