/*
 * Layers a StreamCache over a file stream: reads are served from a filled cache, writes collect in
 * it, and the whole is exposed through the Stream vtable. sync_pending tells the cache's two modes
 * apart. In read-ahead mode the file position sits after the cached bytes; in pending-write mode
 * it sits where they start. Operations that go to the file directly first flush pending writes or
 * seek back over unread bytes, so that the file position equals the logical one. tell, size and
 * seek translate between the two positions using the cache's size and position.
 */
#include "toolbox/stream/buffered_file_stream.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "toolbox/stream/file_stream.h"
#include "toolbox/stream/stream_cache.h"
#include "toolbox/stream/stream_i.h"

// When sync_pending is false the cache holds bytes read ahead and the file's
// position is at the end of them; when true it holds bytes to be written starting
// at the file's position.
typedef struct {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending;
} BufferedFileStream;

static void buffered_file_stream_free(Stream* stream);
static bool buffered_file_stream_eof(Stream* stream);
static void buffered_file_stream_clean(Stream* stream);
static bool buffered_file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
static size_t buffered_file_stream_tell(Stream* stream);
static size_t buffered_file_stream_size(Stream* stream);
static size_t buffered_file_stream_write(Stream* stream, const void* data, size_t size);
static size_t buffered_file_stream_read(Stream* stream, void* data, size_t size);
static bool buffered_file_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);

static const StreamVTable buffered_file_stream_vtable = {
    .free = buffered_file_stream_free,
    .eof = buffered_file_stream_eof,
    .clean = buffered_file_stream_clean,
    .seek = buffered_file_stream_seek,
    .tell = buffered_file_stream_tell,
    .size = buffered_file_stream_size,
    .write = buffered_file_stream_write,
    .read = buffered_file_stream_read,
    .delete_and_insert = buffered_file_stream_delete_and_insert,
};

static BufferedFileStream* buffered_cast(Stream* stream) {
    // Comparing the vtable rejects any other kind of stream before the cast.
    kivo_check(stream && stream->vtable == &buffered_file_stream_vtable);
    return (BufferedFileStream*)stream;
}

Stream* buffered_file_stream_alloc(Storage* storage) {
    BufferedFileStream* stream = (BufferedFileStream*)calloc(1, sizeof(BufferedFileStream));
    stream->stream_base.vtable = &buffered_file_stream_vtable;
    stream->file_stream = file_stream_alloc(storage);
    stream->cache = stream_cache_alloc();
    stream->sync_pending = false;
    return &stream->stream_base;
}

// Writes the pending bytes and puts the file position back at the logical position.
static bool buffered_file_stream_flush(BufferedFileStream* stream) {
    // Example: 100 bytes pending with the cache position moved back to 60 give a remainder of 40.
    // After the flush the file sits 100 bytes further on, and seeking back 40 puts it at the
    // logical position.
    const int32_t remainder = (int32_t)(stream_cache_size(stream->cache) - stream_cache_pos(stream->cache));
    bool result = stream_cache_flush(stream->cache, stream->file_stream);
    if(result && remainder > 0) result = stream_seek(stream->file_stream, -remainder, StreamOffsetFromCurrent);
    stream->sync_pending = false;
    return result;
}

// Gives back read-ahead bytes not yet consumed, so the file position becomes the
// logical position.
static bool buffered_file_stream_unread(BufferedFileStream* stream) {
    bool result = true;
    const size_t size = stream_cache_size(stream->cache);
    const size_t position = stream_cache_pos(stream->cache);
    if(size > 0 && position < size) {
        // Example: after a fill of 1024 bytes with 300 consumed, the file moves back 724 bytes.
        result = stream_seek(stream->file_stream, -(int32_t)(size - position), StreamOffsetFromCurrent);
    }
    stream_cache_drop(stream->cache);
    return result;
}

static bool buffered_file_stream_settle(BufferedFileStream* stream) {
    // Leaves the cache empty of read-ahead or pending bytes, so the file position equals the
    // logical position.
    return stream->sync_pending ? buffered_file_stream_flush(stream) : buffered_file_stream_unread(stream);
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // Cached bytes belong to whatever was open before, so they are dropped rather than flushed.
    stream_cache_drop(buffered->cache);
    buffered->sync_pending = false;
    return file_stream_open(buffered->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // Settling first keeps pending writes from being lost at close.
    if(!buffered_file_stream_settle(buffered)) return false;
    return file_stream_close(buffered->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    return buffered->sync_pending ? buffered_file_stream_flush(buffered) : true;
}

FS_Error buffered_file_stream_get_error(Stream* stream) {
    return file_stream_get_error(buffered_cast(stream)->file_stream);
}

static void buffered_file_stream_free(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // Only pending writes are flushed, and a failure there is ignored because free has no result.
    buffered_file_stream_sync(stream);
    stream_free(buffered->file_stream);
    stream_cache_free(buffered->cache);
    free(buffered);
}

static bool buffered_file_stream_eof(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    if(buffered->sync_pending) {
        // Pending writes may extend past the file's end, so tell and size, which both count them,
        // decide.
        return buffered_file_stream_tell(stream) >= buffered_file_stream_size(stream);
    }
    return stream_eof(buffered->file_stream) && stream_cache_at_end(buffered->cache);
}

static void buffered_file_stream_clean(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    stream_cache_drop(buffered->cache);
    buffered->sync_pending = false;
    // Dropping the cache before truncating keeps old cached bytes from reappearing after the
    // clean.
    stream_clean(buffered->file_stream);
}

static bool buffered_file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* buffered = buffered_cast(stream);
    if(offset_type == StreamOffsetFromCurrent) {
        // Relative moves are tried inside the cache first and cost no storage request when they
        // fit.
        const int32_t moved = stream_cache_seek(buffered->cache, offset);
        if(moved == offset) return true;
        // offset is now the part of the move the cache could not cover.
        offset -= moved;
        // With read-ahead bytes the file position lies at the end of the cached bytes.
        if(offset < 0 && !buffered->sync_pending) offset -= (int32_t)stream_cache_size(buffered->cache);
    }
    // Pending writes are flushed so the file sits at the logical position; read-ahead bytes are
    // dropped, and the adjustment above has already accounted for them.
    if(buffered->sync_pending) {
        if(!buffered_file_stream_flush(buffered)) return false;
    } else {
        stream_cache_drop(buffered->cache);
    }
    return stream_seek(buffered->file_stream, offset, offset_type);
}

static size_t buffered_file_stream_tell(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // Example: after a fill of 1024 bytes the file is at 2048; with 300 consumed the result is
    // 2048 + 300 - 1024 = 1324. With pending writes from file position 1000, it is 1000 + pos.
    size_t position = stream_tell(buffered->file_stream) + stream_cache_pos(buffered->cache);
    if(!buffered->sync_pending) position -= stream_cache_size(buffered->cache);
    return position;
}

static size_t buffered_file_stream_size(Stream* stream) {
    BufferedFileStream* buffered = buffered_cast(stream);
    size_t size = stream_size(buffered->file_stream);
    if(buffered->sync_pending) {
        // Pending bytes can reach past the file's current end, so the larger end counts as the
        // size.
        const size_t end = stream_tell(buffered->file_stream) + stream_cache_size(buffered->cache);
        if(end > size) size = end;
    }
    return size;
}

static size_t buffered_file_stream_write(Stream* stream, const void* data, size_t size) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // Read-ahead bytes are given back first, so writes land at the logical position.
    if(!buffered->sync_pending && !buffered_file_stream_unread(buffered)) return 0;
    const uint8_t* bytes = (const uint8_t*)data;
    size_t done = 0;
    while(done < size) {
        buffered->sync_pending = true;
        done += stream_cache_write(buffered->cache, bytes + done, size - done);
        // A full cache is written out directly and the mode goes back to none pending. A failed
        // write stops the loop, and the count so far is returned.
        if(stream_cache_pos(buffered->cache) == STREAM_CACHE_SIZE) {
            buffered->sync_pending = false;
            if(!stream_cache_flush(buffered->cache, buffered->file_stream)) break;
        }
    }
    return done;
}

static size_t buffered_file_stream_read(Stream* stream, void* data, size_t size) {
    BufferedFileStream* buffered = buffered_cast(stream);
    uint8_t* bytes = (uint8_t*)data;
    size_t done = 0;
    while(done < size) {
        done += stream_cache_read(buffered->cache, bytes + done, size - done);
        if(done == size) break;
        // Pending writes must reach the file before reading from it, so the fill sees them and
        // starts at the logical position.
        if(buffered->sync_pending && !buffered_file_stream_flush(buffered)) break;
        // A fill of zero bytes means no more data could be read, and the partial count is
        // returned.
        if(stream_cache_fill(buffered->cache, buffered->file_stream) == 0) break;
    }
    return done;
}

static bool buffered_file_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    BufferedFileStream* buffered = buffered_cast(stream);
    // The file stream edits at its own position, so that position must first equal the logical
    // one.
    if(!buffered_file_stream_settle(buffered)) return false;
    return stream_delete_and_insert(buffered->file_stream, delete_size, write_cb, context);
}
