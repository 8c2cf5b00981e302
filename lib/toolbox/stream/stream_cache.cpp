/*
 * A fixed buffer of STREAM_CACHE_SIZE bytes with its own fill level and cursor, exchanged with a
 * Stream in whole loads. Fill replaces the contents with one read, and flush writes every held
 * byte and then empties the cache. Between those calls, read, write and seek work on the buffer
 * alone and never touch the stream.
 */
#include "toolbox/stream/stream_cache.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"

// position is at most data_size, and data_size is at most STREAM_CACHE_SIZE; stream_cache_check
// tests this on entry to most calls.
struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size;
    size_t position;
};

static void stream_cache_check(const StreamCache* cache) {
    kivo_check(cache);
    kivo_check(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
}

StreamCache* stream_cache_alloc(void) {
    return (StreamCache*)calloc(1, sizeof(StreamCache));
}

void stream_cache_free(StreamCache* cache) {
    kivo_check(cache);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    kivo_check(cache);
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->data_size;
}

size_t stream_cache_pos(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->position;
}

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    stream_cache_check(cache);
    cache->data_size = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->position = 0;
    return cache->data_size;
}

bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    stream_cache_check(cache);
    const size_t written = stream_write(stream, cache->data, cache->data_size);
    const bool complete = written == cache->data_size;
    // The cache empties whether or not every byte was written; false reports a short write.
    stream_cache_drop(cache);
    return complete;
}

size_t stream_cache_read(StreamCache* cache, void* data, size_t size) {
    stream_cache_check(cache);
    const size_t available = cache->data_size - cache->position;
    const size_t count = size < available ? size : available;
    memcpy(data, cache->data + cache->position, count);
    cache->position += count;
    return count;
}

size_t stream_cache_write(StreamCache* cache, const void* data, size_t size) {
    stream_cache_check(cache);
    const size_t room = STREAM_CACHE_SIZE - cache->position;
    // A write may run past data_size, up to the whole buffer, and then raises it; bytes beyond the
    // buffer are cut off without an error.
    const size_t count = size < room ? size : room;
    memcpy(cache->data + cache->position, data, count);
    cache->position += count;
    if(cache->position > cache->data_size) cache->data_size = cache->position;
    return count;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    stream_cache_check(cache);
    const int32_t lowest = -(int32_t)cache->position;
    const int32_t highest = (int32_t)(cache->data_size - cache->position);
    // The offset is clamped to the held bytes, and the distance actually moved is returned. For
    // example, position 10, data_size 50 and offset -20 move -10, to position 0.
    const int32_t moved = offset < lowest ? lowest : (offset > highest ? highest : offset);
    cache->position = (size_t)((int32_t)cache->position + moved);
    return moved;
}
