/*
 * Turns each stream_* call into a call through the stream's vtable after a null check. The search,
 * line and copy helpers are built only on those calls, so they work for any stream kind. They read
 * in fixed pieces (32 bytes for searches and lines, 512 for copies) and seek back over any bytes
 * read past the point where they stop.
 */
#include "toolbox/stream/stream.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "toolbox/stream/stream_i.h"

#define STREAM_SEARCH_BLOCK 32
#define STREAM_COPY_BUFFER 512

void stream_free(Stream* stream) {
    kivo_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    kivo_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    kivo_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    kivo_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    kivo_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    kivo_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const void* data, size_t size) {
    kivo_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, void* data, size_t size) {
    kivo_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    kivo_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_cb, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

// On failure the position is left moved; stream_seek_to_char puts it back.
bool stream_seek_to_char_forward(Stream* stream, char c) {
    // The byte at the current position is never examined.
    if(!stream_seek(stream, 1, StreamOffsetFromCurrent)) return false;
    uint8_t block[STREAM_SEARCH_BLOCK];
    while(true) {
        memset(block, 0, sizeof(block));
        size_t read = stream_read(stream, block, sizeof(block));
        // Only the bytes actually read are scanned (the zero fill is no match for '\0').
        for(size_t i = 0; i < read; i++) {
            if(block[i] == (uint8_t)c) {
                // Moves back from the end of the read to the match. For example, with 32 bytes
                // read and a match at i 5, a seek of -27 leaves the position on the match.
                stream_seek(stream, (int32_t)i - (int32_t)read, StreamOffsetFromCurrent);
                return true;
            }
        }
        // A short read means the end of the stream came without a match.
        if(read < sizeof(block)) return false;
    }
}

bool stream_seek_to_char_backward(Stream* stream, char c) {
    // Searches only the bytes before the current one, in 32-byte pieces walking toward the start.
    // For example, position 40 reads bytes 8 to 39, then 0 to 7, then stops.
    size_t anchor = stream_tell(stream);
    if(anchor == 0) return false;
    uint8_t block[STREAM_SEARCH_BLOCK];
    while(true) {
        size_t piece = anchor < sizeof(block) ? anchor : sizeof(block);
        anchor -= piece;
        kivo_check(stream_seek(stream, (int32_t)anchor, StreamOffsetFromStart));
        size_t read = stream_read(stream, block, piece);
        // Scanning each piece from its end makes the nearest earlier occurrence win.
        for(size_t i = read; i-- > 0;) {
            if(block[i] == (uint8_t)c) {
                kivo_check(stream_seek(stream, (int32_t)(anchor + i), StreamOffsetFromStart));
                return true;
            }
        }
        // A piece shorter than a block is the one that began at 0.
        if(piece < sizeof(block) || anchor == 0) return false;
    }
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    const size_t anchor = stream_tell(stream);
    bool found = false;
    if(direction == StreamDirectionForward) {
        found = stream_seek_to_char_forward(stream, c);
    } else if(direction == StreamDirectionBackward) {
        found = stream_seek_to_char_backward(stream, c);
    }
    // Either helper may leave the position moved on failure, and an unknown direction searches
    // nothing; in both cases the starting position is restored.
    if(!found) stream_seek(stream, (int32_t)anchor, StreamOffsetFromStart);
    return found;
}

bool stream_read_line(Stream* stream, KivoString* str) {
    bool too_long = false;
    // With SIZE_MAX as the limit, length cannot reach it, so the whole line is kept.
    return stream_read_line_limited(stream, str, SIZE_MAX, &too_long);
}

bool stream_read_line_limited(Stream* stream, KivoString* str, size_t max_length, bool* too_long) {
    kivo_check(str && too_long);
    kivo_string_reset(str);
    *too_long = false;
    size_t length = 0;
    bool read_any = false;
    uint8_t block[STREAM_SEARCH_BLOCK];
    bool line_end = false;
    while(!line_end) {
        size_t read = stream_read(stream, block, sizeof(block));
        if(read == 0) break;
        read_any = true;
        for(size_t i = 0; i < read; i++) {
            // Carriage returns are dropped wherever they appear and do not count toward
            // max_length.
            if(block[i] == '\r') continue;
            if(block[i] == '\n') {
                // Give back what was read past the line feed.
                if(stream_seek(stream, (int32_t)i - (int32_t)read + 1, StreamOffsetFromCurrent) && !*too_long) {
                    kivo_string_push_back(str, '\n');
                }
                line_end = true;
                break;
            }
            // Once max_length characters are kept, the rest of the line is consumed up to its line
            // feed but not stored.
            if(length == max_length) {
                *too_long = true;
                continue;
            }
            kivo_string_push_back(str, (char)block[i]);
            length++;
        }
    }
    // When something was read, a line whose characters were all dropped still counts. An empty
    // string with nothing read means the stream had ended. A blank line yields "\n" and true.
    return !kivo_string_empty(str) || (*too_long && read_any);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    uint8_t* buffer = (uint8_t*)malloc(STREAM_COPY_BUFFER);
    size_t copied = 0;
    while(copied < size) {
        // For example, size 1200 moves pieces of 512, 512 and 176.
        size_t piece = size - copied < STREAM_COPY_BUFFER ? size - copied : STREAM_COPY_BUFFER;
        // A short read or write ends the copy and that piece is not counted, although some of its
        // bytes may already have left `from` or reached `to`.
        if(stream_read(from, buffer, piece) < piece) break;
        if(stream_write(to, buffer, piece) < piece) break;
        copied += piece;
    }
    free(buffer);
    return copied;
}
