#pragma once
// heatshrink: LZSS over a bit stream, most significant bit first.
//   tag 1, then 8 bits             -> one literal byte
//   tag 0, then window_sz2 bits    -> (distance - 1)
//          then lookahead_sz2 bits -> (length - 1)
// The last byte is padded with zero bits. Back-references before the first output
// byte read zeros (the window starts zero-filled).
#include <stdbool.h>
#include <stdint.h>

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

#ifdef __cplusplus
extern "C" {
#endif

// Whether a window / lookahead pair can be used by the encoder and the decoder.
bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2);

#ifdef __cplusplus
}
#endif
