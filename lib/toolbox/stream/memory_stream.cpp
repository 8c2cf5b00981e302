/*
 * Implements the memory stream kind. A MemoryStream starts with a Stream whose vtable points at
 * memory_stream_vtable, and the stream_* calls reach the functions here through that table. A
 * non-null view marks a read-only stream over the caller's bytes. Otherwise data, size and
 * capacity describe a heap buffer that writes grow. Every function keeps position at or below
 * size, so reads and eof behave the same for both kinds, while writes and edits return early on a
 * view.
 */
#include "toolbox/stream/memory_stream.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "toolbox/stream/stream_i.h"

// stream_base must stay the first member, because memory_stream_cast turns a Stream* into a
// MemoryStream* with a plain pointer cast.
typedef struct {
    Stream stream_base;
    const uint8_t* view; // the caller's bytes of a read-only stream, else null
    uint8_t* data; // the stream's own bytes
    size_t size;
    // For a stream's own buffer, capacity is how many bytes data holds, and it is at least size
    // once anything has been written; a view leaves it 0.
    size_t capacity;
    // position never exceeds size: seeks clamp to it, and writes raise size along with position.
    size_t position;
} MemoryStream;

static void memory_stream_free(Stream* stream);
static bool memory_stream_eof(Stream* stream);
static void memory_stream_clean(Stream* stream);
static bool memory_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
static size_t memory_stream_tell(Stream* stream);
static size_t memory_stream_size(Stream* stream);
static size_t memory_stream_write(Stream* stream, const void* data, size_t size);
static size_t memory_stream_read(Stream* stream, void* data, size_t size);
static bool memory_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);

static const StreamVTable memory_stream_vtable = {
    .free = memory_stream_free,
    .eof = memory_stream_eof,
    .clean = memory_stream_clean,
    .seek = memory_stream_seek,
    .tell = memory_stream_tell,
    .size = memory_stream_size,
    .write = memory_stream_write,
    .read = memory_stream_read,
    .delete_and_insert = memory_stream_delete_and_insert,
};

// Checking the vtable as well as null means a Stream of another kind passed to
// memory_stream_get_data stops here instead of being misread.
static MemoryStream* memory_stream_cast(Stream* stream) {
    kivo_check(stream && stream->vtable == &memory_stream_vtable);
    return (MemoryStream*)stream;
}

static const uint8_t* memory_stream_bytes(const MemoryStream* stream) {
    return stream->view ? stream->view : stream->data;
}

Stream* memory_stream_alloc(void) {
    MemoryStream* stream = (MemoryStream*)calloc(1, sizeof(MemoryStream));
    stream->stream_base.vtable = &memory_stream_vtable;
    return &stream->stream_base;
}

Stream* memory_stream_alloc_view(const void* data, size_t size) {
    kivo_check(data || size == 0);
    // Positions are 32-bit signed offsets for seeks.
    kivo_check(size <= INT32_MAX);
    MemoryStream* stream = (MemoryStream*)calloc(1, sizeof(MemoryStream));
    stream->stream_base.vtable = &memory_stream_vtable;
    // A zero-size view still needs a non-null view pointer, because view doubles as the read-only
    // flag; with null the stream would accept writes into a buffer of its own.
    static const uint8_t empty = 0;
    stream->view = size ? (const uint8_t*)data : &empty;
    stream->size = size;
    return &stream->stream_base;
}

const uint8_t* memory_stream_get_data(Stream* stream) {
    return memory_stream_bytes(memory_stream_cast(stream));
}

static void memory_stream_free(Stream* stream) {
    MemoryStream* memory = memory_stream_cast(stream);
    // data is null for a view and for a stream never written to; the caller's view bytes are not
    // freed here.
    free(memory->data);
    free(memory);
}

static bool memory_stream_eof(Stream* stream) {
    MemoryStream* memory = memory_stream_cast(stream);
    return memory->position >= memory->size;
}

static void memory_stream_clean(Stream* stream) {
    MemoryStream* memory = memory_stream_cast(stream);
    memory->position = 0;
    // A view only rewinds, because its size is the caller's byte count and does not shrink.
    if(!memory->view) memory->size = 0;
}

// Seeks clamp to the ends and then answer false, as on a file.
static bool memory_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    MemoryStream* memory = memory_stream_cast(stream);
    // int64_t holds a position or size (at most INT32_MAX) plus any int32_t offset without
    // overflow. For example, with size 10 and position 4, offset -6 from current gives -2, so the
    // position becomes 0 and the seek returns false; offset 3 from the end gives 13, so the
    // position becomes 10 and the seek returns false.
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromCurrent:
        target = (int64_t)memory->position + offset;
        break;
    case StreamOffsetFromEnd:
        target = (int64_t)memory->size + offset;
        break;
    default:
        // An unknown offset type ends like a seek before the start: position 0, false.
        target = -1;
        break;
    }
    if(target < 0) {
        memory->position = 0;
        return false;
    }
    if((uint64_t)target > memory->size) {
        memory->position = memory->size;
        return false;
    }
    memory->position = (size_t)target;
    return true;
}

static size_t memory_stream_tell(Stream* stream) {
    return memory_stream_cast(stream)->position;
}

static size_t memory_stream_size(Stream* stream) {
    return memory_stream_cast(stream)->size;
}

// Room for `needed` bytes in the stream's own buffer, growing it by halves.
static void memory_stream_reserve(MemoryStream* memory, size_t needed) {
    if(needed <= memory->capacity) return;
    kivo_check(needed <= INT32_MAX);
    // Growth from 64 goes 64, 96, 144, 216, and so on; a need of 100 bytes reallocates to 144. The
    // INT32_MAX check keeps every size reachable by an int32_t seek.
    size_t capacity = memory->capacity ? memory->capacity : 64;
    while(capacity < needed) capacity += capacity / 2;
    memory->data = (uint8_t*)realloc(memory->data, capacity);
    memory->capacity = capacity;
}

static size_t memory_stream_write(Stream* stream, const void* data, size_t size) {
    MemoryStream* memory = memory_stream_cast(stream);
    if(memory->view || size == 0) return 0;
    kivo_check(data);
    // Writing inside the data overwrites in place, and only bytes past size extend it. For
    // example, size 10, position 8 and 5 bytes reserve 13 and leave size 13.
    memory_stream_reserve(memory, memory->position + size);
    memcpy(memory->data + memory->position, data, size);
    memory->position += size;
    if(memory->position > memory->size) memory->size = memory->position;
    return size;
}

static size_t memory_stream_read(Stream* stream, void* data, size_t size) {
    MemoryStream* memory = memory_stream_cast(stream);
    // position never exceeds size, so this never wraps; at the end piece is 0 and data is never
    // touched.
    const size_t left = memory->size - memory->position;
    const size_t piece = size < left ? size : left;
    if(piece == 0) return 0;
    kivo_check(data);
    memcpy(data, memory_stream_bytes(memory) + memory->position, piece);
    memory->position += piece;
    return piece;
}

static bool memory_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    MemoryStream* memory = memory_stream_cast(stream);
    if(memory->view) return false;
    const size_t start = memory->position;
    const size_t left = memory->size - start;
    // A delete_size running past the end is cut to the bytes that are there.
    const size_t deleted = delete_size < left ? delete_size : left;

    // Everything from the position on is kept aside: its tail goes back behind the
    // inserted bytes, or all of it when the writer aborts the edit.
    uint8_t* saved = NULL;
    if(left) {
        saved = (uint8_t*)malloc(left);
        memcpy(saved, memory->data + start, left);
    }
    // Cutting size to start makes the callback's writes land at start and extend from there, which
    // overwrites the saved bytes inside data.
    memory->size = start;
    const bool written = write_cb ? write_cb(stream, context) : true;
    // On success the tail resumes where the callback left the position; on abort the whole saved
    // run goes back at start. For example, size 10, position 4, delete 3 and a callback writing 5
    // give left 6, kept 3, end 9, size 12 and position 9. A null write_cb only deletes.
    const size_t end = written ? memory->position : start;
    const size_t kept = written ? left - deleted : left;
    const uint8_t* from = written ? saved + deleted : saved;
    if(kept) {
        memory_stream_reserve(memory, end + kept);
        memcpy(memory->data + end, from, kept);
    }
    free(saved);
    memory->size = end + kept;
    memory->position = end;
    return written;
}
