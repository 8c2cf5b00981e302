// Heatshrink-compressed data: the first byte gives the window and lookahead sizes as a
// compressed archive's header would, the rest is the compressed input, sunk and polled
// in uneven pieces.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "heatshrink/heatshrink_decoder.h"
#include "toolbox/compress/compress.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
};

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
    if(size < 1) return 0;
    fuzz_support::HeapBalance balance;
    const uint8_t window = data[0] >> 4;
    const uint8_t lookahead = data[0] & 0x0F;
    data++;
    size--;

    // The decoder itself, in pieces of 1 to 16 bytes.
    HeatshrinkDecoder* decoder = heatshrink_decoder_alloc(64, window, lookahead);
    if(decoder) {
        uint8_t out[37];
        size_t position = 0;
        while(position < size) {
            size_t piece = 1 + (position % 16);
            if(piece > size - position) piece = size - position;
            size_t taken = 0;
            heatshrink_decoder_sink(decoder, data + position, piece, &taken);
            position += taken;
            size_t produced = 0;
            while(heatshrink_decoder_poll(decoder, out, sizeof(out), &produced) == HeatshrinkPollMore) {
                if(produced > sizeof(out)) __builtin_trap();
            }
            if(produced > sizeof(out)) __builtin_trap();
        }
        size_t produced = 0;
        while(heatshrink_decoder_finish(decoder) == HeatshrinkFinishMore) {
            heatshrink_decoder_poll(decoder, out, sizeof(out), &produced);
        }
        heatshrink_decoder_free(decoder);
    }

    // The stream decoder the tar reader uses, read in pieces, then reset and finished.
    Source source = {data, size, 0};
    CompressConfigHeatshrink config = {window, lookahead, 128};
    CompressStreamDecoder* stream = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
    if(stream) {
        uint8_t out[100];
        for(int i = 0; i < 8 && compress_stream_decoder_read(stream, out, 1 + i * 13); i++) {
        }
        source.position = 0;
        compress_stream_decoder_reset(stream);
        compress_stream_decoder_seek(stream, 700);
        compress_stream_decoder_finish(stream);
        compress_stream_decoder_free(stream);
    }
    return 0;
}
