// The C library's allocation functions, routed to the device heap.
//
// This file defines the renamed functions itself, so it drops the renaming macros: the
// C library's declarations carry a non-null attribute on strdup's argument that would
// let the compiler remove the null check below.
#undef malloc
#undef calloc
#undef realloc
#undef free
#undef strdup
#undef abort

#include "kivo/core/memmgr.h"

#include <stdint.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/memmgr_heap.h"
#include "kivo_hal/kivo_hal_memory.h"

#ifdef MEMMGR_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" void* kivo_fw_malloc(size_t size) noexcept {
    return pvPortMalloc(size);
}

extern "C" void kivo_fw_free(void* ptr) noexcept {
    vPortFree(ptr);
}

extern "C" void* kivo_fw_calloc(size_t count, size_t size) noexcept {
    // A product that does not fit is an impossible size, like any other.
    if(count && size > SIZE_MAX / count) kivo_crash("out of memory");
    return pvPortMalloc(count * size);
}

extern "C" void* kivo_fw_realloc(void* ptr, size_t size) noexcept {
    if(size == 0) {
        vPortFree(ptr);
        return nullptr;
    }
    void* block = pvPortMalloc(size);
    if(ptr) {
        size_t old_size = memmgr_heap_get_block_size(ptr) - 8;
#ifdef MEMMGR_ASAN
        // Only the requested bytes of the old block are usable for the sanitizer; the
        // padding behind them is zero like the new block, so copying less changes nothing.
        const void* poisoned = __asan_region_is_poisoned(ptr, old_size);
        if(poisoned) old_size = (size_t)((const uint8_t*)poisoned - (const uint8_t*)ptr);
#endif
        memcpy(block, ptr, old_size < size ? old_size : size);
        vPortFree(ptr);
    }
    return block;
}

extern "C" char* kivo_fw_strdup(const char* s) noexcept {
    kivo_check(s);
    size_t size = strlen(s) + 1;
    char* copy = (char*)pvPortMalloc(size);
    memcpy(copy, s, size);
    return copy;
}

extern "C" void* memmgr_alloc_from_pool(size_t size) {
    void* memory = kivo_hal_memory_alloc(size);
    if(!memory) memory = pvPortMalloc(size);
    return memory;
}

extern "C" size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

extern "C" size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

extern "C" size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}
