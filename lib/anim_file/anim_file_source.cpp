// The byte sources of the decoder: a file opened through the storage client, and a
// buffer in memory.
#include <string.h>

#include "anim_file/anim_file_i.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"

namespace {

// The storage calls take 32-bit offsets and sizes, so a larger request reads nothing; a failed
// seek also returns 0, which anim_file_read_at treats as a short read.
size_t storage_read_at(void* context, uint64_t offset, void* buffer, size_t size) {
    File* file = (File*)context;
    if(offset > UINT32_MAX || size > UINT32_MAX) return 0;
    if(!storage_file_seek(file, (uint32_t)offset, true)) return 0;
    return storage_file_read(file, buffer, (uint32_t)size);
}

uint64_t storage_size(void* context) {
    return storage_file_size((File*)context);
}

void storage_release(void* context) {
    storage_file_free((File*)context); // closes the file first
}

const AnimFileSourceApi anim_file_storage_api = {
    .read_at = storage_read_at,
    .size = storage_size,
    .release = storage_release,
};

typedef struct {
    const uint8_t* data;
    size_t size;
} MemorySource;

// Copies what lies between offset and the end of the data, at most size bytes: with 10 bytes of
// data, offset 8 and size 4 it copies 2, and an offset at or past the end copies none.
size_t memory_read_at(void* context, uint64_t offset, void* buffer, size_t size) {
    const MemorySource* m = (const MemorySource*)context;
    if(offset >= m->size) return 0;
    const size_t n = (m->size - (size_t)offset < size) ? m->size - (size_t)offset : size;
    memcpy(buffer, m->data + offset, n);
    return n;
}

uint64_t memory_size(void* context) {
    return ((const MemorySource*)context)->size;
}

// The context is the MemorySource allocated by anim_file_alloc_memory; the bytes it points to stay
// with the caller.
void memory_release(void* context) {
    free(context);
}

const AnimFileSourceApi anim_file_memory_api = {
    .read_at = memory_read_at,
    .size = memory_size,
    .release = memory_release,
};

} // namespace

// On a failed open the file object is freed here; once opened, it passes to
// anim_file_alloc_source, which releases it through storage_release.
AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    kivo_assert(storage);
    kivo_assert(path);
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ANIM_FILE_LOAD_ERROR();
        storage_file_free(file);
        return NULL;
    }
    return anim_file_alloc_source(&anim_file_storage_api, file);
}

AnimFile* anim_file_alloc_memory(const uint8_t* data, size_t size) {
    kivo_assert(data || size == 0);
    MemorySource* m = (MemorySource*)malloc(sizeof(MemorySource));
    m->data = data;
    m->size = size;
    return anim_file_alloc_source(&anim_file_memory_api, m);
}
