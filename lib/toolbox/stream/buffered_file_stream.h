#pragma once
// A file stream with a 1024-byte cache in front: many small reads become few
// storage requests, and relative seeks inside the cache cost none.
#include "services/storage/storage.h"
#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Flushes pending writes (or gives back unread cached bytes) first; false without
// closing if that fails.
bool buffered_file_stream_close(Stream* stream);
bool buffered_file_stream_sync(Stream* stream);
FS_Error buffered_file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
