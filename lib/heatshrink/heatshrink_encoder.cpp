#include "heatshrink/heatshrink_encoder.h"

#include "kivo/core/memmgr.h"
#include <string.h>

#include "kivo/core/check.h"

// The buffer holds two windows: the first is the history that back-references may
// reach, the second collects new input. A full second half (or the end of the input)
// is encoded, then moved into the first half.
//
// Matches are found through hash chains over two-byte prefixes.
#define HEATSHRINK_HASH_BITS 13
#define HEATSHRINK_HASH_SIZE (1u << HEATSHRINK_HASH_BITS)
#define HEATSHRINK_CHAIN_LIMIT 128

struct HeatshrinkEncoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint8_t min_match; // shortest back-reference that is cheaper than literals
    bool finishing;
    uint32_t window; // 1 << window_sz2
    uint32_t input_size; // bytes of new input in the second half
    uint32_t scan; // next buffer index to encode
    uint32_t history; // valid bytes just below `window` (0 before the first move, then `window`)
    uint32_t indexed; // buffer indices below this are in the hash chains
    uint64_t bits; // queued output bits, the oldest at bit (bit_count - 1)
    uint8_t bit_count;
    uint8_t* buffer; // 2 * window bytes
    int32_t* head; // HEATSHRINK_HASH_SIZE chain heads
    int32_t* prev; // 2 * window chain links
};

static inline uint32_t encoder_hash(const uint8_t* p) {
    uint32_t key = ((uint32_t)p[0] << 8) | p[1];
    return (key * 2654435761u) >> (32 - HEATSHRINK_HASH_BITS);
}

static void encoder_clear_index(HeatshrinkEncoder* encoder) {
    for(uint32_t i = 0; i < HEATSHRINK_HASH_SIZE; i++) encoder->head[i] = -1;
    encoder->indexed = encoder->window - encoder->history;
}

HeatshrinkEncoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(!heatshrink_params_valid(window_sz2, lookahead_sz2)) return nullptr;
    HeatshrinkEncoder* encoder = (HeatshrinkEncoder*)calloc(1, sizeof(HeatshrinkEncoder));
    encoder->window_sz2 = window_sz2;
    encoder->lookahead_sz2 = lookahead_sz2;
    encoder->window = 1u << window_sz2;
    encoder->min_match = (uint8_t)((1 + window_sz2 + lookahead_sz2) / 9 + 1);
    if(encoder->min_match < 2) encoder->min_match = 2; // the hash needs two bytes
    encoder->buffer = (uint8_t*)malloc(2 * encoder->window);
    encoder->head = (int32_t*)malloc(HEATSHRINK_HASH_SIZE * sizeof(int32_t));
    encoder->prev = (int32_t*)malloc(2 * encoder->window * sizeof(int32_t));
    heatshrink_encoder_reset(encoder);
    return encoder;
}

void heatshrink_encoder_free(HeatshrinkEncoder* encoder) {
    kivo_check(encoder);
    free(encoder->buffer);
    free(encoder->head);
    free(encoder->prev);
    free(encoder);
}

void heatshrink_encoder_reset(HeatshrinkEncoder* encoder) {
    kivo_check(encoder);
    encoder->finishing = false;
    encoder->input_size = 0;
    encoder->scan = encoder->window;
    encoder->history = 0;
    encoder->bits = 0;
    encoder->bit_count = 0;
    encoder_clear_index(encoder);
}

HeatshrinkSinkResult heatshrink_encoder_sink(HeatshrinkEncoder* encoder, const uint8_t* in, size_t size, size_t* taken) {
    kivo_check(encoder && in && taken);
    kivo_check(!encoder->finishing);
    size_t room = encoder->window - encoder->input_size;
    if(room == 0) {
        *taken = 0;
        return HeatshrinkSinkFull;
    }
    size_t count = size < room ? size : room;
    memcpy(encoder->buffer + encoder->window + encoder->input_size, in, count);
    encoder->input_size += (uint32_t)count;
    *taken = count;
    return HeatshrinkSinkOk;
}

static inline void encoder_push_bits(HeatshrinkEncoder* encoder, uint32_t value, uint8_t count) {
    encoder->bits = (encoder->bits << count) | (value & ((1u << count) - 1));
    encoder->bit_count += count;
}

// Longest earlier occurrence of the bytes at `pos` within the window; 0 when none is
// long enough to pay off.
static uint32_t encoder_find_match(HeatshrinkEncoder* encoder, uint32_t pos, uint32_t end, uint32_t* distance) {
    uint32_t max_len = 1u << encoder->lookahead_sz2;
    if(end - pos < max_len) max_len = end - pos;
    if(max_len < encoder->min_match) return 0;
    // Index every position before `pos` that has two bytes after it.
    while(encoder->indexed < pos) {
        uint32_t h = encoder_hash(encoder->buffer + encoder->indexed);
        encoder->prev[encoder->indexed] = encoder->head[h];
        encoder->head[h] = (int32_t)encoder->indexed;
        encoder->indexed++;
    }
    const uint8_t* data = encoder->buffer;
    uint32_t lowest = encoder->window - encoder->history;
    if(pos > encoder->window && pos - encoder->window > lowest) lowest = pos - encoder->window;
    uint32_t best = 0;
    int32_t candidate = encoder->head[encoder_hash(data + pos)];
    for(uint32_t chain = 0; candidate >= (int32_t)lowest && chain < HEATSHRINK_CHAIN_LIMIT; chain++) {
        uint32_t c = (uint32_t)candidate;
        if(data[c + best] == data[pos + best]) {
            uint32_t len = 0;
            while(len < max_len && data[c + len] == data[pos + len]) len++;
            if(len > best) {
                best = len;
                *distance = pos - c;
                if(len == max_len) break;
            }
        }
        candidate = encoder->prev[c];
    }
    return best >= encoder->min_match ? best : 0;
}

static void encoder_encode_token(HeatshrinkEncoder* encoder) {
    uint32_t end = encoder->window + encoder->input_size;
    uint32_t distance = 0;
    uint32_t len = encoder_find_match(encoder, encoder->scan, end, &distance);
    if(len) {
        encoder_push_bits(encoder, 0, 1);
        encoder_push_bits(encoder, distance - 1, encoder->window_sz2);
        encoder_push_bits(encoder, len - 1, encoder->lookahead_sz2);
        encoder->scan += len;
    } else {
        encoder_push_bits(encoder, 1, 1);
        encoder_push_bits(encoder, encoder->buffer[encoder->scan], 8);
        encoder->scan += 1;
    }
}

// The second half is fully encoded: it becomes the history.
static void encoder_move_window(HeatshrinkEncoder* encoder) {
    memcpy(encoder->buffer, encoder->buffer + encoder->window, encoder->window);
    encoder->input_size = 0;
    encoder->scan = encoder->window;
    encoder->history = encoder->window;
    encoder_clear_index(encoder);
}

HeatshrinkPollResult heatshrink_encoder_poll(HeatshrinkEncoder* encoder, uint8_t* out, size_t size, size_t* produced) {
    kivo_check(encoder && out && produced);
    *produced = 0;
    while(true) {
        if(encoder->bit_count >= 8) {
            if(*produced == size) return HeatshrinkPollMore;
            out[(*produced)++] = (uint8_t)(encoder->bits >> (encoder->bit_count - 8));
            encoder->bit_count -= 8;
            continue;
        }
        uint32_t end = encoder->window + encoder->input_size;
        bool ready = encoder->input_size == encoder->window || encoder->finishing;
        if(ready && encoder->scan < end) {
            encoder_encode_token(encoder);
            continue;
        }
        if(encoder->input_size == encoder->window && encoder->scan == end) {
            encoder_move_window(encoder);
            continue;
        }
        if(encoder->finishing && encoder->scan == end && encoder->bit_count > 0) {
            encoder_push_bits(encoder, 0, (uint8_t)(8 - encoder->bit_count)); // zero padding
            continue;
        }
        return HeatshrinkPollEmpty;
    }
}

HeatshrinkFinishResult heatshrink_encoder_finish(HeatshrinkEncoder* encoder) {
    kivo_check(encoder);
    encoder->finishing = true;
    bool all_encoded = encoder->scan == encoder->window + encoder->input_size;
    return (all_encoded && encoder->bit_count == 0) ? HeatshrinkFinishDone : HeatshrinkFinishMore;
}
