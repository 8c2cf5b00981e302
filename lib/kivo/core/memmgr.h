#pragma once
// The standard allocation functions of the firmware. Firmware sources are compiled with
// malloc/calloc/realloc/free/strdup/abort renamed to the kivo_fw_* functions below, so
// every allocation made by firmware code comes from the device heap (memmgr_heap.h).
// Memory is zero-filled and never null; exhaustion and misuse stop the system.
#include <stddef.h>

#ifdef __cplusplus
#define KIVO_FW_NOEXCEPT noexcept
extern "C" {
#else
#define KIVO_FW_NOEXCEPT
#endif

// Prototypes match the C library's malloc family as declared under the renaming macros.
void* kivo_fw_malloc(size_t size) KIVO_FW_NOEXCEPT;
void* kivo_fw_calloc(size_t count, size_t size) KIVO_FW_NOEXCEPT;
void* kivo_fw_realloc(void* ptr, size_t size) KIVO_FW_NOEXCEPT;
void kivo_fw_free(void* ptr) KIVO_FW_NOEXCEPT;
char* kivo_fw_strdup(const char* s) KIVO_FW_NOEXCEPT;
// Replaces the C library's abort: stops the system with "AbortHandler".
[[noreturn]] void kivo_fw_abort(void) KIVO_FW_NOEXCEPT;

// Memory that is never freed (service threads, their stacks, the kernel's own tasks).
void* memmgr_alloc_from_pool(size_t size);

// Heap figures in bytes.
size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);

#ifdef __cplusplus
}
#endif
