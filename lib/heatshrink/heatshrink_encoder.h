#pragma once
// Incremental heatshrink encoder, the counterpart of heatshrink_decoder.h: input is
// sunk in pieces of any size, output polled in pieces of any size, finish marks the end.
// Used by the package tool and by tests; the device itself only decodes.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "heatshrink/heatshrink_common.h"
#include "heatshrink/heatshrink_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeatshrinkEncoder HeatshrinkEncoder;

// Null when the sizes are out of range (see heatshrink_params_valid).
HeatshrinkEncoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_encoder_free(HeatshrinkEncoder* encoder);
void heatshrink_encoder_reset(HeatshrinkEncoder* encoder);

// Takes up to `size` bytes; HeatshrinkSinkFull (nothing taken) means: poll first.
// Sinking after finish is a failed check.
HeatshrinkSinkResult heatshrink_encoder_sink(HeatshrinkEncoder* encoder, const uint8_t* in, size_t size, size_t* taken);
HeatshrinkPollResult heatshrink_encoder_poll(HeatshrinkEncoder* encoder, uint8_t* out, size_t size, size_t* produced);
// Marks the end of the input; poll until this answers HeatshrinkFinishDone.
HeatshrinkFinishResult heatshrink_encoder_finish(HeatshrinkEncoder* encoder);

#ifdef __cplusplus
}
#endif
