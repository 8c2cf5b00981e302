// First-fit heap over the target's heap region.
//
// Every block starts with an 8-byte header: the next free block (while free) and the
// block size with bit 31 set while allocated. The next-block field is 32 bits wide even
// on a 64-bit host, so it holds the block's offset in the region rather than an address;
// block arithmetic (header, alignment, minimum split) is therefore that of the device.
//
// Free payloads are kept zeroed: a block is wiped when freed and a header swallowed by
// coalescing is wiped too, so a new block never carries stale bytes, padding included.
//
// Sanitizer build: the allocator stays in place and tells AddressSanitizer which bytes
// are usable. Free blocks, headers and the padding behind an allocation's requested size
// are poisoned, so out-of-bounds and use-after-free accesses on the device heap are
// reported like accesses on the host heap. The allocator unpoisons a header only for
// the instant it reads or writes it.
#include "kivo/core/memmgr_heap.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_memory.h"
#include "kivo/rtos/rtos.h"

#ifdef MEMMGR_ASAN
#include <sanitizer/asan_interface.h>
#define MEMMGR_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define MEMMGR_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define MEMMGR_POISON(addr, size) ((void)(addr), (void)(size))
#define MEMMGR_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

struct BlockLink_t {
    uint32_t pxNextFreeBlock; // offset of the next free block + header size; 0 for none
    uint32_t xBlockSize;
};

constexpr size_t heapBYTE_ALIGNMENT = 8;
constexpr size_t heapALIGNMENT_MASK = heapBYTE_ALIGNMENT - 1;
constexpr size_t xHeapStructSize = sizeof(BlockLink_t);
constexpr size_t heapMINIMUM_BLOCK_SIZE = xHeapStructSize * 2;
constexpr uint32_t xBlockAllocatedBit = 0x80000000u;

static_assert(xHeapStructSize == 8);

BlockLink_t xStart;
BlockLink_t* pxEnd;
uint8_t* heap_base; // aligned start of the region
size_t heap_size; // aligned size of the region
size_t xFreeBytesRemaining;
size_t xMinimumEverFreeBytesRemaining;
const KivoHalMemoryRegion* heap_region;

// Per-thread accounts: a list of threads, each with an array of (payload, size) records.
struct MemmgrHeapRecord {
    uintptr_t address;
    uint32_t size;
};

struct MemmgrHeapAccount {
    void* thread_id;
    MemmgrHeapRecord* records;
    size_t count;
    size_t capacity;
    MemmgrHeapAccount* next;
};

MemmgrHeapAccount* memmgr_heap_thread_dict;
uint32_t memmgr_heap_thread_trace_depth;

// Header access; the only places that touch header bytes.
BlockLink_t header_load(const BlockLink_t* block) {
    if(block == &xStart) return xStart;
    MEMMGR_UNPOISON(block, xHeapStructSize);
    BlockLink_t value = *block;
    MEMMGR_POISON(block, xHeapStructSize);
    return value;
}

void header_store(BlockLink_t* block, BlockLink_t value) {
    if(block == &xStart) {
        xStart = value;
        return;
    }
    MEMMGR_UNPOISON(block, xHeapStructSize);
    *block = value;
    MEMMGR_POISON(block, xHeapStructSize);
}

uint32_t link_encode(const BlockLink_t* block) {
    if(!block) return 0;
    return (uint32_t)((const uint8_t*)block - heap_base + xHeapStructSize);
}

BlockLink_t* link_decode(uint32_t link) {
    if(!link) return nullptr;
    return (BlockLink_t*)(heap_base + link - xHeapStructSize);
}

BlockLink_t* next_free(const BlockLink_t* block) {
    return link_decode(header_load(block).pxNextFreeBlock);
}

uint32_t block_size(const BlockLink_t* block) {
    return header_load(block).xBlockSize;
}

void set_next_free(BlockLink_t* block, BlockLink_t* next) {
    BlockLink_t value = header_load(block);
    value.pxNextFreeBlock = link_encode(next);
    header_store(block, value);
}

void set_block_size(BlockLink_t* block, uint32_t size) {
    BlockLink_t value = header_load(block);
    value.xBlockSize = size;
    header_store(block, value);
}

void wipe(void* address, size_t size) {
    MEMMGR_UNPOISON(address, size);
    memset(address, 0, size);
    MEMMGR_POISON(address, size);
}

void heap_init(void) {
    heap_region = kivo_hal_memory_get_region(KivoHalMemoryRegionIdHeap);
    kivo_check(heap_region && heap_region->start && heap_region->size_bytes > 2 * heapMINIMUM_BLOCK_SIZE);

    uintptr_t start = (uintptr_t)heap_region->start;
    size_t size = heap_region->size_bytes;
    if(start & heapALIGNMENT_MASK) {
        uintptr_t aligned = (start + heapALIGNMENT_MASK) & ~(uintptr_t)heapALIGNMENT_MASK;
        size -= aligned - start;
        start = aligned;
    }
    kivo_check(size < xBlockAllocatedBit);
    heap_base = (uint8_t*)start;
    heap_size = size;
    MEMMGR_POISON(heap_base, heap_size);

    uintptr_t end = (start + size - xHeapStructSize) & ~(uintptr_t)heapALIGNMENT_MASK;
    pxEnd = (BlockLink_t*)end;
    header_store(pxEnd, BlockLink_t{0, 0});

    BlockLink_t* first = (BlockLink_t*)start;
    header_store(first, BlockLink_t{link_encode(pxEnd), (uint32_t)(end - start)});
    xStart = BlockLink_t{link_encode(first), 0};

    xFreeBytesRemaining = end - start;
    xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
    memmgr_heap_thread_dict = nullptr;
    memmgr_heap_thread_trace_depth = 0; // a crash inside the accounting leaves it raised
}

// Inserts a free block into the address-ordered list, merging it with its neighbours.
void insert_block_into_free_list(BlockLink_t* block) {
    BlockLink_t* iterator = &xStart;
    while(next_free(iterator) < block) {
        iterator = next_free(iterator);
    }

    uint32_t size = block_size(block);
    if(iterator != &xStart) {
        uint8_t* iterator_end = (uint8_t*)iterator + block_size(iterator);
        if(iterator_end == (uint8_t*)block) {
            set_block_size(iterator, block_size(iterator) + size);
            wipe(block, xHeapStructSize);
            block = iterator;
            size = block_size(block);
        }
    }

    BlockLink_t* following = next_free(iterator);
    if((uint8_t*)block + size == (uint8_t*)following && following != pxEnd) {
        BlockLink_t absorbed = header_load(following);
        wipe(following, xHeapStructSize);
        header_store(block, BlockLink_t{absorbed.pxNextFreeBlock, size + absorbed.xBlockSize});
    } else {
        set_next_free(block, following);
    }

    if(iterator != block) set_next_free(iterator, block);
}

MemmgrHeapAccount* account_find(void* thread_id) {
    for(MemmgrHeapAccount* account = memmgr_heap_thread_dict; account; account = account->next) {
        if(account->thread_id == thread_id) return account;
    }
    return nullptr;
}

// Called with the scheduler suspended; records or erases a block of the current thread.
void trace_record(void* payload, uint32_t size, bool allocated) {
    if(!memmgr_heap_thread_dict || memmgr_heap_thread_trace_depth) return;
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    void* thread_id = (void*)xTaskGetCurrentTaskHandle();
    if(!thread_id) return;

    memmgr_heap_thread_trace_depth++;
    MemmgrHeapAccount* account = account_find(thread_id);
    if(account) {
        if(allocated) {
            if(account->count == account->capacity) {
                size_t capacity = account->capacity ? account->capacity * 2 : 16;
                MemmgrHeapRecord* records =
                    (MemmgrHeapRecord*)pvPortMalloc(capacity * sizeof(MemmgrHeapRecord));
                if(account->count) memcpy(records, account->records, account->count * sizeof(MemmgrHeapRecord));
                vPortFree(account->records);
                account->records = records;
                account->capacity = capacity;
            }
            account->records[account->count++] = MemmgrHeapRecord{(uintptr_t)payload, size};
        } else {
            for(size_t i = 0; i < account->count; i++) {
                if(account->records[i].address == (uintptr_t)payload) {
                    account->records[i] = account->records[--account->count];
                    break;
                }
            }
        }
    }
    memmgr_heap_thread_trace_depth--;
}

bool is_allocated_payload(uintptr_t address) {
    if(address < (uintptr_t)heap_base + xHeapStructSize || address >= (uintptr_t)pxEnd) return false;
    BlockLink_t header = header_load((const BlockLink_t*)(address - xHeapStructSize));
    return (header.xBlockSize & xBlockAllocatedBit) && header.pxNextFreeBlock == 0;
}

} // namespace

extern "C" void* pvPortMalloc(size_t xWantedSize) {
    if(xPortIsInsideInterrupt()) kivo_crash("memmgt in ISR");

    void* pvReturn = nullptr;
    vTaskSuspendAll();
    if(!pxEnd) heap_init();

    size_t xBlockSizeNeeded = 0;
    if(xWantedSize > 0 && xWantedSize < xBlockAllocatedBit - xHeapStructSize - heapBYTE_ALIGNMENT) {
        xBlockSizeNeeded = (xWantedSize + xHeapStructSize + heapALIGNMENT_MASK) & ~heapALIGNMENT_MASK;
    }

    if(xBlockSizeNeeded > 0 && xBlockSizeNeeded <= xFreeBytesRemaining) {
        BlockLink_t* previous = &xStart;
        BlockLink_t* block = next_free(previous);
        while(block != pxEnd && block_size(block) < xBlockSizeNeeded) {
            previous = block;
            block = next_free(block);
        }

        if(block != pxEnd) {
            set_next_free(previous, next_free(block));

            uint32_t size = block_size(block);
            if(size - xBlockSizeNeeded > heapMINIMUM_BLOCK_SIZE) {
                BlockLink_t* remainder = (BlockLink_t*)((uint8_t*)block + xBlockSizeNeeded);
                if((uintptr_t)remainder & heapALIGNMENT_MASK) kivo_crash("FreeRTOS Assert");
                header_store(remainder, BlockLink_t{0, (uint32_t)(size - xBlockSizeNeeded)});
                size = (uint32_t)xBlockSizeNeeded;
                insert_block_into_free_list(remainder);
            }

            xFreeBytesRemaining -= size;
            if(xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
                xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
            }
            header_store(block, BlockLink_t{0, size | xBlockAllocatedBit});
            pvReturn = (uint8_t*)block + xHeapStructSize;
            trace_record(pvReturn, size, true);
        }
    }
    (void)xTaskResumeAll();

    if(!pvReturn) kivo_crash(xWantedSize == 0 ? "malloc(0)" : "out of memory");
    if((uintptr_t)pvReturn & heapALIGNMENT_MASK) kivo_crash("FreeRTOS Assert");

    // The free payload is already zero; make the requested bytes usable and keep the
    // padding behind them unusable for the sanitizer.
    MEMMGR_UNPOISON(pvReturn, xWantedSize);
    memset(pvReturn, 0, xWantedSize);
    return pvReturn;
}

extern "C" void vPortFree(void* pv) {
    if(xPortIsInsideInterrupt()) kivo_crash("memmgt in ISR");
    if(!pv) return;

    uint8_t* payload = (uint8_t*)pv;
    BlockLink_t* block = (BlockLink_t*)(payload - xHeapStructSize);
    // A pointer from outside the heap has no header to check.
    kivo_assert(pxEnd && payload >= heap_base + xHeapStructSize && payload < (uint8_t*)pxEnd);
    BlockLink_t header = header_load(block);
    if(!(header.xBlockSize & xBlockAllocatedBit) || header.pxNextFreeBlock != 0) {
        kivo_crash("FreeRTOS Assert");
    }
    uint32_t size = header.xBlockSize & ~xBlockAllocatedBit;

    vTaskSuspendAll();
    kivo_assert(size >= xHeapStructSize);
    kivo_assert(size - xHeapStructSize < heap_size);
    kivo_assert(payload + (size - xHeapStructSize) <= (uint8_t*)pxEnd);
    header_store(block, BlockLink_t{0, size});

    xFreeBytesRemaining += size;
    trace_record(pv, size, false);
    wipe(payload, size - xHeapStructSize);
    insert_block_into_free_list(block);
    (void)xTaskResumeAll();
}

extern "C" void memmgr_heap_reset(void) {
    kivo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    heap_init();
}

// The figures read as those of the empty heap even before the first allocation.
static void heap_ensure_init(void) {
    if(pxEnd) return;
    vTaskSuspendAll();
    if(!pxEnd) heap_init();
    (void)xTaskResumeAll();
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    heap_ensure_init();
    kivo_assert(heap_region);
    return heap_region->size_bytes;
}

extern "C" size_t xPortGetFreeHeapSize(void) {
    heap_ensure_init();
    return xFreeBytesRemaining;
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
    heap_ensure_init();
    return xMinimumEverFreeBytesRemaining;
}

extern "C" size_t memmgr_heap_get_block_size(const void* ptr) {
    kivo_check(ptr && is_allocated_payload((uintptr_t)ptr));
    return header_load((const BlockLink_t*)((const uint8_t*)ptr - xHeapStructSize)).xBlockSize &
           ~xBlockAllocatedBit;
}

extern "C" void memmgr_heap_walk_free_blocks(MemmgrHeapFreeBlockCallback callback, void* context) {
    kivo_check(callback);
    if(!pxEnd) return;
    vTaskSuspendAll();
    for(BlockLink_t* block = next_free(&xStart); block && block != pxEnd; block = next_free(block)) {
        if(!callback(block, block_size(block), context)) break;
    }
    (void)xTaskResumeAll();
}

extern "C" void memmgr_heap_enable_thread_trace(void* thread_id) {
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    kivo_check(account_find(thread_id) == nullptr);
    MemmgrHeapAccount* account = (MemmgrHeapAccount*)pvPortMalloc(sizeof(MemmgrHeapAccount));
    account->thread_id = thread_id;
    account->next = memmgr_heap_thread_dict;
    memmgr_heap_thread_dict = account;
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
}

extern "C" void memmgr_heap_disable_thread_trace(void* thread_id) {
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    MemmgrHeapAccount** link = &memmgr_heap_thread_dict;
    while(*link && (*link)->thread_id != thread_id) link = &(*link)->next;
    kivo_check(*link != nullptr);
    MemmgrHeapAccount* account = *link;
    *link = account->next;
    vPortFree(account->records);
    vPortFree(account);
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
}

extern "C" size_t memmgr_heap_get_thread_memory(void* thread_id) {
    size_t leftover = SIZE_MAX;
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    MemmgrHeapAccount* account = account_find(thread_id);
    if(account) {
        leftover = 0;
        for(size_t i = 0; i < account->count; i++) {
            // Blocks freed by another thread stay recorded here but no longer count.
            if(is_allocated_payload(account->records[i].address)) leftover += account->records[i].size;
        }
    }
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
    return leftover;
}
