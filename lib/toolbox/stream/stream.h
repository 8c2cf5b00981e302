#pragma once
// Seekable byte streams behind a table of operations, and the generic algorithms
// over them: character search, line reading, copying and in-place editing.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kivo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum : uint8_t {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the bytes to insert; false aborts the edit.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream: position 0, size 0.
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const void* data, size_t size);
size_t stream_read(Stream* stream, void* data, size_t size);
// At the current position, removes up to delete_size bytes and inserts what
// write_cb writes; the position ends just after the inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);

bool stream_rewind(Stream* stream);
// Moves to the next (forward: after the current byte) or previous occurrence of c;
// on false the position is unchanged.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);
bool stream_seek_to_char_forward(Stream* stream, char c);
bool stream_seek_to_char_backward(Stream* stream, char c);
// Reads one line (carriage returns dropped, the line feed kept); false when nothing was read.
bool stream_read_line(Stream* stream, KivoString* str);
// The same, keeping at most `max_length` characters: the rest of a longer line is read
// past without being kept, and *too_long says so.
bool stream_read_line_limited(Stream* stream, KivoString* str, size_t max_length, bool* too_long);
// Copies up to size bytes; returns the bytes completely copied.
size_t stream_copy(Stream* from, Stream* to, size_t size);

#ifdef __cplusplus
}
#endif
