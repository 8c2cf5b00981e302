/*
 * Expands run-length data into a caller's buffer, one opcode at a time. Each run is checked
 * against the remaining output space, and copying runs against the remaining input, before any
 * byte is copied.
 */
#include "toolbox/rle_encode.h"

#include <string.h>

#include "kivo/core/check.h"

bool rle_decompress(
    const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size, size_t* result_len) {
    kivo_check(src && dest && result_len);
    size_t in = 0;
    size_t out = 0;
    while(in < src_len) {
        const uint8_t opcode = src[in++];
        const size_t blocks = opcode & 0x7F;
        const size_t count = blk_size * blocks;
        // out never exceeds dest_len, so this subtraction cannot wrap. Example: with blk_size 4,
        // opcode 0x83 is a literal run of 12 bytes.
        if(count > dest_len - out) return false;
        if(opcode & 0x80) {
            if(count > src_len - in) return false; // literal bytes past the source
            memcpy(dest + out, src + in, count);
            in += count;
        } else if(blocks == 0) {
            in += blk_size; // nothing to write, nothing read
        } else {
            if(blk_size > src_len - in) return false; // the repeated block past the source
            // The single block is copied blocks times, so opcode 0x02 with blk_size 4 reads 4
            // bytes and writes 8.
            for(size_t i = 0; i < blocks; i++) memcpy(dest + out + i * blk_size, src + in, blk_size);
            in += blk_size;
        }
        out += count;
    }
    *result_len = out;
    return true;
}
