#pragma once
// Compressed stream decoders: a forward-only stream of decompressed bytes over a
// compressed byte source that the owner supplies through a read callback.
// Two kinds behind one operation table: heatshrink (LZSS) and gzip (zlib inflate).
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

typedef struct {
    uint16_t window_sz2; // base-2 logarithm of the back-reference window (low byte used)
    uint16_t lookahead_sz2; // base-2 logarithm of the back-reference length (low byte used)
    uint16_t input_buffer_sz; // bytes of compressed input buffered
} CompressConfigHeatshrink;

// Places up to `size` compressed bytes in `buffer`: the count, 0 at the end of the
// source, negative on error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Heatshrink needs a config (CompressConfigHeatshrink); gzip ignores it. Both need a
// read callback. Null when the decoder cannot be set up: gzip when inflate cannot be
// initialised, heatshrink when the window and lookahead sizes are outside the format
// (they come from a file header).
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

// Heatshrink: true only when exactly `size` bytes were placed in `out`.
// Gzip: true when at least one byte was placed (a short piece at the end counts).
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
// Skips forward to the decompressed `position`; a position behind the current one is a
// failed check (reset instead).
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
// Decompressed bytes delivered so far.
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
// Back to decompressed position 0. The owner rewinds the source to the first
// compressed byte at the same time.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);
// Decodes and discards whatever is left. True when the compressed data ends where its
// format says it ends: gzip, every member complete and its check passed; heatshrink
// (which has no end marker), the source ended without an error.
bool compress_stream_decoder_finish(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
