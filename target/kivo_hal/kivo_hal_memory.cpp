#include "kivo_hal/kivo_hal_memory.h"

#ifndef PENDRIX_HEAP_SIZE
#define PENDRIX_HEAP_SIZE (2u * 1024u * 1024u)
#endif

// The device RAM between the static data and the reset stack. On the host it is a
// static array of the device's heap size, so a run shows whether the firmware fits.
alignas(16) static uint8_t kivo_hal_memory_heap[PENDRIX_HEAP_SIZE];

static const KivoHalMemoryRegion kivo_hal_memory_regions[KivoHalMemoryRegionIdCount] = {
    {kivo_hal_memory_heap, sizeof(kivo_hal_memory_heap)}, // KivoHalMemoryRegionIdHeap
};

const KivoHalMemoryRegion* kivo_hal_memory_get_region(KivoHalMemoryRegionId id) {
    if(id >= KivoHalMemoryRegionIdCount) return nullptr;
    return &kivo_hal_memory_regions[id];
}

void* kivo_hal_memory_alloc(size_t size) {
    (void)size;
    // This target has no separate pool: callers fall back to the heap.
    return nullptr;
}

KivoHalMemoryHeapTrackMode kivo_hal_memory_get_heap_track_mode(void) {
    return KivoHalMemoryHeapTrackModeNone;
}
