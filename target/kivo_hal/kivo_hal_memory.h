#pragma once
// Memory regions of the target: where the heap lives and whether a separate pool exists.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoHalMemoryRegionIdHeap = 0,
    KivoHalMemoryRegionIdCount,
} KivoHalMemoryRegionId;

typedef struct {
    void* start;
    size_t size_bytes;
} KivoHalMemoryRegion;

typedef enum : uint8_t {
    KivoHalMemoryHeapTrackModeNone = 0,
    KivoHalMemoryHeapTrackModeMain = 1,
    KivoHalMemoryHeapTrackModeTree = 2,
    KivoHalMemoryHeapTrackModeAll = 3,
} KivoHalMemoryHeapTrackMode;

// Returns the region, or null when the target has no such region.
const KivoHalMemoryRegion* kivo_hal_memory_get_region(KivoHalMemoryRegionId id);

// Memory from the target's separate never-freed pool, or null when there is none.
void* kivo_hal_memory_alloc(size_t size);

KivoHalMemoryHeapTrackMode kivo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
