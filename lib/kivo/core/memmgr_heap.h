#pragma once
// The device heap: a first-fit allocator with an address-ordered free list and
// immediate coalescing over the target's heap region, plus optional per-thread
// accounting of the blocks a thread holds.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Whether the build runs under AddressSanitizer, which the heap then tells which
// bytes are usable: GCC defines __SANITIZE_ADDRESS__, clang answers
// __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define MEMMGR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMMGR_ASAN 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Makes the heap the empty heap of a device just out of reset: every block of an
// earlier boot (an earlier run of the simulated device) is gone, and the figures and
// per-thread accounts start over. For the start-up code only, before the scheduler runs.
void memmgr_heap_reset(void);

// Size of the whole block (header included) behind an allocated payload.
size_t memmgr_heap_get_block_size(const void* ptr);

// Calls `callback` for every free block in address order with the block's address
// (its header) and its size; stops early when the callback returns false.
typedef bool (*MemmgrHeapFreeBlockCallback)(const void* block, size_t size, void* context);
void memmgr_heap_walk_free_blocks(MemmgrHeapFreeBlockCallback callback, void* context);

// Per-thread accounting, keyed by kernel task handle.
void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
// Bytes still allocated by the thread's recorded blocks; SIZE_MAX without an account.
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif
