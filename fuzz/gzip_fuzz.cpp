// Gzip-compressed data as the tar reader takes it: read in pieces, skipped forward,
// reset, and finished with the members' checks.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "toolbox/compress/compress.h"

namespace {

// Holds the fuzz input as a byte source: position is how far the decoder has read, and it goes
// back to 0 before the decoder is reset, so the second pass reads the same bytes again.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
};

// Copies at most size bytes from position onwards and returns how many it copied. For example,
// asking for 62 bytes with 10 bytes left returns 10. Once the input is used up, it returns 0.
int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    Source* source = static_cast<Source*>(context);
    size_t piece = source->size - source->position;
    if(piece > size) piece = size;
    for(size_t i = 0; i < piece; i++) buffer[i] = source->data[source->position + i];
    source->position += piece;
    return static_cast<int32_t>(piece);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HeapBalance balance;
    Source source = {data, size, 0};
    CompressStreamDecoder* stream = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, source_read, &source);
    if(!stream) return 0;
    uint8_t out[512];
    // The pieces grow from 1, 62, 123 up to 428 bytes, all within out. The loop stops early once a
    // read returns nothing.
    for(int i = 0; i < 8 && compress_stream_decoder_read(stream, out, 1 + i * 61); i++) {
    }
    // Rewinding the source first means the reset decoder starts again from the first byte.
    source.position = 0;
    compress_stream_decoder_reset(stream);
    compress_stream_decoder_seek(stream, 1000);
    compress_stream_decoder_finish(stream);
    compress_stream_decoder_free(stream);
    return 0;
}
