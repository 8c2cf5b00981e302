/*
 * Decodes a heatshrink stream a piece at a time. heatshrink_decoder_sink copies compressed bytes
 * into a fixed input buffer. heatshrink_decoder_poll turns them into output through a five-state
 * machine that can stop at any point and resume on the next call. heatshrink_decoder_finish tells
 * whether anything is left. Literal and copied bytes both go through decoder_emit into a circular
 * window, where back-references read them. A caller alternates sink and poll until the input is
 * used up, then calls finish.
 */
#include "heatshrink/heatshrink_decoder.h"

#include "kivo/core/memmgr.h"
#include <string.h>

#include "kivo/core/check.h"

namespace {

enum DecoderState : uint8_t {
    DecoderStateTag, // next: one tag bit
    DecoderStateLiteral, // next: 8 literal bits
    DecoderStateDistance, // next: window_sz2 bits of (distance - 1)
    DecoderStateLength, // next: lookahead_sz2 bits of (length - 1)
    DecoderStateCopy, // delivering a back-reference
};

} // namespace

struct HeatshrinkDecoder {
    uint16_t input_buffer_size;
    uint16_t input_size; // bytes held in `input`
    uint16_t input_index; // next unread byte of `input`
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    DecoderState state;
    uint8_t bit_count; // valid bits at the top of `bits`
    uint32_t bits;
    uint16_t distance; // of the current back-reference
    uint32_t copy_left; // bytes of the current back-reference still to deliver
    uint16_t head; // next write index into `window`
    uint8_t* input;
    uint8_t* window;
};

HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    // Returns nullptr for a zero buffer size or invalid bit widths. The window holds 2^window_sz2
    // bytes, for example 256 for 8 bits.
    if(input_buffer_size == 0 || !heatshrink_params_valid(window_sz2, lookahead_sz2)) return nullptr;
    HeatshrinkDecoder* decoder = (HeatshrinkDecoder*)calloc(1, sizeof(HeatshrinkDecoder));
    decoder->input_buffer_size = input_buffer_size;
    decoder->window_sz2 = window_sz2;
    decoder->lookahead_sz2 = lookahead_sz2;
    decoder->input = (uint8_t*)malloc(input_buffer_size);
    decoder->window = (uint8_t*)malloc((size_t)1 << window_sz2);
    heatshrink_decoder_reset(decoder);
    return decoder;
}

void heatshrink_decoder_free(HeatshrinkDecoder* decoder) {
    kivo_check(decoder);
    free(decoder->input);
    free(decoder->window);
    free(decoder);
}

void heatshrink_decoder_reset(HeatshrinkDecoder* decoder) {
    kivo_check(decoder);
    decoder->input_size = 0;
    decoder->input_index = 0;
    decoder->state = DecoderStateTag;
    decoder->bit_count = 0;
    decoder->bits = 0;
    decoder->distance = 0;
    decoder->copy_left = 0;
    decoder->head = 0;
    memset(decoder->window, 0, (size_t)1 << decoder->window_sz2);
}

HeatshrinkSinkResult heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* in, size_t size, size_t* taken) {
    kivo_check(decoder && in && taken);
    // Unread bytes move to the front, so room is measured over the whole buffer. For example, size
    // 64, input_size 64 and index 40 move 24 bytes and leave room for 40.
    if(decoder->input_index > 0) {
        uint16_t left = decoder->input_size - decoder->input_index;
        memmove(decoder->input, decoder->input + decoder->input_index, left);
        decoder->input_size = left;
        decoder->input_index = 0;
    }
    size_t room = decoder->input_buffer_size - decoder->input_size;
    // A full buffer takes nothing: the caller must poll before sinking more.
    if(room == 0) {
        *taken = 0;
        return HeatshrinkSinkFull;
    }
    size_t count = size < room ? size : room;
    memcpy(decoder->input + decoder->input_size, in, count);
    decoder->input_size += (uint16_t)count;
    *taken = count;
    return HeatshrinkSinkOk;
}

// Takes `count` (1..15) bits, most significant first. False when the input runs out;
// the bits gathered so far stay in the accumulator for the next call.
static bool decoder_take_bits(HeatshrinkDecoder* decoder, uint8_t count, uint16_t* value) {
    // Whole bytes are loaded only while fewer than count bits are held. If the input runs out
    // midway, the loaded bytes stay in the accumulator.
    while(decoder->bit_count < count) {
        if(decoder->input_index >= decoder->input_size) return false;
        // Each byte goes just below the bits already held. bit_count is at most 14 here, so the
        // shift is at least 10 and the byte fits. With 3 bits held, the byte lands at shift 21.
        decoder->bits |= (uint32_t)decoder->input[decoder->input_index++] << (24 - decoder->bit_count);
        decoder->bit_count += 8;
    }
    *value = (uint16_t)(decoder->bits >> (32 - count));
    decoder->bits <<= count;
    decoder->bit_count -= count;
    return true;
}

static inline void decoder_emit(HeatshrinkDecoder* decoder, uint8_t byte, uint8_t* out, size_t* produced) {
    out[(*produced)++] = byte;
    decoder->window[decoder->head] = byte;
    // head wraps through the mask. With a 256-byte window, head 255 becomes 0.
    decoder->head = (uint16_t)((decoder->head + 1) & ((1u << decoder->window_sz2) - 1));
}

HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out, size_t size, size_t* produced) {
    kivo_check(decoder && out && produced);
    *produced = 0;
    const uint16_t mask = (uint16_t)((1u << decoder->window_sz2) - 1);
    uint16_t value = 0;
    while(true) {
        switch(decoder->state) {
        case DecoderStateTag:
            if(!decoder_take_bits(decoder, 1, &value)) return HeatshrinkPollEmpty;
            decoder->state = value ? DecoderStateLiteral : DecoderStateDistance;
            break;
        case DecoderStateLiteral:
            // Room is checked before the 8 bits are taken. A full output buffer therefore leaves
            // the bits unread and the state on Literal for the next poll.
            if(*produced == size) return HeatshrinkPollMore;
            if(!decoder_take_bits(decoder, 8, &value)) return HeatshrinkPollEmpty;
            decoder_emit(decoder, (uint8_t)value, out, produced);
            decoder->state = DecoderStateTag;
            break;
        case DecoderStateDistance:
            if(!decoder_take_bits(decoder, decoder->window_sz2, &value)) return HeatshrinkPollEmpty;
            // The stored value plus one gives distances from 1 to the window size.
            decoder->distance = (uint16_t)(value + 1);
            decoder->state = DecoderStateLength;
            break;
        case DecoderStateLength:
            if(!decoder_take_bits(decoder, decoder->lookahead_sz2, &value)) return HeatshrinkPollEmpty;
            // The stored value plus one gives lengths from 1 to 2^lookahead_sz2.
            decoder->copy_left = (uint32_t)value + 1;
            decoder->state = DecoderStateCopy;
            break;
        case DecoderStateCopy:
            while(decoder->copy_left > 0) {
                // copy_left is kept, so the next poll resumes the copy at the same byte.
                if(*produced == size) return HeatshrinkPollMore;
                // distance <= window size, so the source index always lies inside the window
                uint8_t byte = decoder->window[(uint16_t)(decoder->head - decoder->distance) & mask];
                decoder_emit(decoder, byte, out, produced);
                decoder->copy_left--;
            }
            decoder->state = DecoderStateTag;
            break;
        }
    }
}

HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder) {
    kivo_check(decoder);
    // Unread input, or a copy still in progress, means more output can come.
    if(decoder->input_index < decoder->input_size) return HeatshrinkFinishMore;
    if(decoder->state == DecoderStateCopy) return HeatshrinkFinishMore;
    // What is left in the accumulator: either padding, or a literal still waiting for
    // room in the output buffer.
    if(decoder->state == DecoderStateLiteral && decoder->bit_count >= 8) return HeatshrinkFinishMore;
    // Any other leftover bits, such as 7 bits after a final tag, count as padding.
    return HeatshrinkFinishDone;
}
