#pragma once
// Incremental heatshrink decoder: compressed input is sunk in pieces of any size,
// decompressed output is polled in pieces of any size. The state machine can stop
// between any two bits of the input and between any two bytes of the output.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "heatshrink/heatshrink_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeatshrinkDecoder HeatshrinkDecoder;

typedef enum : uint8_t {
    HeatshrinkSinkOk = 0, // some or all of the input was taken
    HeatshrinkSinkFull = 1, // the input buffer is full: poll first
} HeatshrinkSinkResult;

typedef enum : uint8_t {
    HeatshrinkPollEmpty = 0, // all buffered input is processed
    HeatshrinkPollMore = 1, // the output buffer is full: poll again
} HeatshrinkPollResult;

typedef enum : uint8_t {
    HeatshrinkFinishDone = 0, // every byte of the sunk input has been delivered
    HeatshrinkFinishMore = 1, // poll again
} HeatshrinkFinishResult;

// Null when the sizes are out of range (window 4..15 bits, lookahead 3..window-1 bits)
// or the input buffer size is 0. Such sizes may come from a file header.
HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(HeatshrinkDecoder* decoder);
// Back to the state after allocation: no input, empty (zeroed) window.
void heatshrink_decoder_reset(HeatshrinkDecoder* decoder);

// Copies up to `size` bytes into the decoder's input buffer; `*taken` tells how many.
HeatshrinkSinkResult heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* in, size_t size, size_t* taken);
// Decodes into `out`; `*produced` tells how many bytes were written.
HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out, size_t size, size_t* produced);
// Call when no more input will come. The padding bits of the last byte are dropped.
HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder);

#ifdef __cplusplus
}
#endif
