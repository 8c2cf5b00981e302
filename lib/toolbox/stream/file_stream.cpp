/*
 * Wraps one storage File in the Stream vtable and keeps the Storage handle so edits can create a
 * scratch file. Reads, writes, tell and size pass straight through with 32-bit lengths. Seek
 * resolves its three origins to an absolute target and clamps it to the file's bounds, and clean
 * truncates the file to empty. delete_and_insert rebuilds the file through a scratch file in /ext
 * instead of shifting bytes in place.
 */
#include "toolbox/stream/file_stream.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "toolbox/stream/stream_i.h"

#define FILE_STREAM_SCRATCH_DIR "/ext"
#define FILE_STREAM_SCRATCH_NAME ".scratch"
#define FILE_STREAM_SCRATCH_EXT ".pad"

typedef struct {
    Stream stream_base;
    Storage* storage;
    File* file;
} FileStream;

static void file_stream_free(Stream* stream);
static bool file_stream_eof(Stream* stream);
static void file_stream_clean(Stream* stream);
static bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
static size_t file_stream_tell(Stream* stream);
static size_t file_stream_size(Stream* stream);
static size_t file_stream_write(Stream* stream, const void* data, size_t size);
static size_t file_stream_read(Stream* stream, void* data, size_t size);
static bool file_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);

static const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

static FileStream* file_stream_cast(Stream* stream) {
    // Comparing the vtable rejects any other kind of stream before the cast.
    kivo_check(stream && stream->vtable == &file_stream_vtable);
    return (FileStream*)stream;
}

Stream* file_stream_alloc(Storage* storage) {
    kivo_check(storage);
    FileStream* stream = (FileStream*)calloc(1, sizeof(FileStream));
    stream->stream_base.vtable = &file_stream_vtable;
    stream->storage = storage;
    stream->file = storage_file_alloc(storage);
    return &stream->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    FileStream* file_stream = file_stream_cast(stream);
    return storage_file_open(file_stream->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    FileStream* file_stream = file_stream_cast(stream);
    return storage_file_close(file_stream->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(file_stream_cast(stream)->file);
}

static void file_stream_free(Stream* stream) {
    FileStream* file_stream = file_stream_cast(stream);
    storage_file_free(file_stream->file); // closes an open file
    free(file_stream);
}

static bool file_stream_eof(Stream* stream) {
    return storage_file_eof(file_stream_cast(stream)->file);
}

static void file_stream_clean(Stream* stream) {
    FileStream* file_stream = file_stream_cast(stream);
    // Truncation cuts at the current position, so seeking to 0 first empties the file.
    storage_file_seek(file_stream->file, 0, true);
    storage_file_truncate(file_stream->file);
}

static bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* file_stream = file_stream_cast(stream);
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromCurrent:
        // The target is computed in 64 bits, so a negative result can be detected before being
        // cast to the unsigned seek argument.
        target = (int64_t)storage_file_tell(file_stream->file) + offset;
        break;
    case StreamOffsetFromEnd:
        target = (int64_t)storage_file_size(file_stream->file) + offset;
        break;
    default:
        target = -1;
        break;
    }
    // A target before the start leaves the file at 0 and returns false.
    if(target < 0) {
        storage_file_seek(file_stream->file, 0, true);
        return false;
    }
    const uint64_t size = storage_file_size(file_stream->file);
    // Example: size 100, position 90, offset +20 gives a target of 110, so the file is left at 100
    // and the call returns false.
    if((uint64_t)target > size) {
        storage_file_seek(file_stream->file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(file_stream->file, (uint32_t)target, true);
}

static size_t file_stream_tell(Stream* stream) {
    return (uint32_t)storage_file_tell(file_stream_cast(stream)->file);
}

static size_t file_stream_size(Stream* stream) {
    return (uint32_t)storage_file_size(file_stream_cast(stream)->file);
}

static size_t file_stream_write(Stream* stream, const void* data, size_t size) {
    return storage_file_write(file_stream_cast(stream)->file, data, (uint32_t)size);
}

static size_t file_stream_read(Stream* stream, void* data, size_t size) {
    return storage_file_read(file_stream_cast(stream)->file, data, (uint32_t)size);
}

// The edit goes through a scratch file: head, inserted bytes and tail are written
// there, then copied back over the stream, which is cut at the new end.
static bool file_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    FileStream* file_stream = file_stream_cast(stream);
    Storage* storage = file_stream->storage;

    KivoString* scratch_name = kivo_string_alloc();
    // Picks a name not yet used in the scratch directory. The path is then built from the
    // directory, that name and the extension.
    storage_get_next_filename(
        storage, FILE_STREAM_SCRATCH_DIR, FILE_STREAM_SCRATCH_NAME, FILE_STREAM_SCRATCH_EXT, scratch_name, 255);
    KivoString* scratch_path = kivo_string_alloc_printf(
        FILE_STREAM_SCRATCH_DIR "/%s" FILE_STREAM_SCRATCH_EXT, kivo_string_get_cstr(scratch_name));
    Stream* scratch = file_stream_alloc(storage);

    bool result = false;
    // The one-pass loop lets each failing step break out to the shared cleanup below.
    do {
        if(!file_stream_open(scratch, kivo_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW)) break;
        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        const size_t rest = size > position ? size - position : 0;
        // Deletion is clamped to the bytes after the position, and a position past the end deletes
        // nothing. Example: size 10, position 4, delete 3 gives rest 6, deleted 3, tail 3.
        const size_t deleted = delete_size < rest ? delete_size : rest;
        const size_t tail = rest - deleted;

        if(!stream_rewind(stream)) break;
        if(stream_copy(stream, scratch, position) < position) break;
        if(write_cb && !write_cb(scratch, context)) break;
        // The position right after the inserted bytes, which is where the stream is left. With 2
        // bytes inserted in the example it is 6.
        const size_t new_position = stream_tell(scratch);
        // Copying the head left the stream at position, so this skips the deleted bytes. In the
        // example it moves from 4 to 7, and the 3 tail bytes follow, making the scratch file 9
        // bytes.
        if(!stream_seek(stream, (int32_t)deleted, StreamOffsetFromCurrent)) break;
        if(stream_copy(stream, scratch, tail) < tail) break;

        if(!stream_rewind(stream) || !stream_rewind(scratch)) break;
        const size_t total = stream_size(scratch);
        if(stream_copy(scratch, stream, total) < total) break;
        // After copying everything back the position is at the new end, 9 in the example, so
        // truncating here drops any longer old contents.
        if(!storage_file_truncate(file_stream->file)) break;
        if(!stream_seek(stream, (int32_t)new_position, StreamOffsetFromStart)) break;
        result = true;
    } while(false);

    stream_free(scratch);
    // The scratch file is closed by stream_free and then removed whether or not the edit
    // succeeded.
    storage_common_remove(storage, kivo_string_get_cstr(scratch_path));
    kivo_string_free(scratch_path);
    kivo_string_free(scratch_name);
    return result;
}
