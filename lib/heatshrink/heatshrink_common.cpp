/*
 * Accepts a window of 4 to 15 bits and a lookahead of at least 3 bits that is narrower than the
 * window.
 */
#include "heatshrink/heatshrink_common.h"

bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(window_sz2 < HEATSHRINK_MIN_WINDOW_BITS || window_sz2 > HEATSHRINK_MAX_WINDOW_BITS) return false;
    if(lookahead_sz2 < HEATSHRINK_MIN_LOOKAHEAD_BITS || lookahead_sz2 >= window_sz2) return false;
    return true;
}
