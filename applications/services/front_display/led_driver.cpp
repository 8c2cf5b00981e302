/*
 * Turns register values and 72 x 16 RGB888 frames into the byte stream of the LED driver chain,
 * with four serial clocks per byte and a data bit and a latch bit for each clock. A command is a
 * run of latch-high clocks at the end of a word, built by latch_mask. The index and gamma tables
 * filled by the two generators are what led_driver_encode_buffer reads, so both must be filled
 * before it runs. Both buffer encoders end every three-pixel transfer with a one-clock latch.
 */
#include "services/front_display/led_driver.h"

#include <math.h>
#include <string.h>

#include "kivo/core/check.h"

// Bit k of the nibble goes to bit 2k of the byte, which leaves the odd bits free for the latch.
const uint8_t interleave_lut[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55,
};

// The 16-bit mask of the clocks with the latch high: the last `clocks` of a word.
static inline uint16_t latch_mask(uint32_t clocks) {
    // The low bits are the last clocks, because words go out most significant bit first. For
    // example, 4 clocks give 0x000F, 16 or more give 0xFFFF, and 0 gives no latch.
    return clocks >= 16 ? 0xFFFFu : static_cast<uint16_t>((1u << clocks) - 1u);
}

// Each output byte holds four clocks. The data nibble goes on bits 6, 4, 2 and 0 and the latch
// nibble, shifted up one, on bits 7, 5, 3 and 1, so out[0] carries the top four bits of both.
static inline void encode_word(uint8_t* out, uint16_t word, uint16_t latch) {
    out[0] = static_cast<uint8_t>(interleave_lut[word >> 12] | (interleave_lut[latch >> 12] << 1));
    out[1] = static_cast<uint8_t>(interleave_lut[(word >> 8) & 0xF] | (interleave_lut[(latch >> 8) & 0xF] << 1));
    out[2] = static_cast<uint8_t>(interleave_lut[(word >> 4) & 0xF] | (interleave_lut[(latch >> 4) & 0xF] << 1));
    out[3] = static_cast<uint8_t>(interleave_lut[word & 0xF] | (interleave_lut[latch & 0xF] << 1));
}

// Only the data bits: the latch stays low.
static inline void encode_data_word(uint8_t* out, uint16_t word) {
    out[0] = interleave_lut[word >> 12];
    out[1] = interleave_lut[(word >> 8) & 0xF];
    out[2] = interleave_lut[(word >> 4) & 0xF];
    out[3] = interleave_lut[word & 0xF];
}

void led_driver_encode_cmd_16(uint8_t* out, uint16_t word, LedDriverCommand cmd) {
    kivo_check(out);
    encode_word(out, word, latch_mask(cmd));
}

void front_display_gamma_lut_generate(uint16_t* gamma_lut, float gamma_val, uint8_t brightness) {
    kivo_check(gamma_lut);
    kivo_check(gamma_val > 0.0f);
    // Brightness above 100 is clamped and scales the top entry. For example, 50 gives 50 * 65535 /
    // 100 = 32767, so entry 255 is 32767 and entry 0 is always 0.
    const uint32_t b = brightness > 100 ? 100 : brightness;
    const uint32_t scale = (b * 65535u) / 100u;
    const float exponent = 1.0f / gamma_val;
    for(uint32_t i = 0; i < 256; i++) {
        const float level = powf(static_cast<float>(i) / 255.0f, exponent);
        gamma_lut[i] = static_cast<uint16_t>(static_cast<float>(scale) * level);
    }
}

// Each three-position transfer is one row at one column offset, taken from the right, middle and
// left thirds. t = 0, 1, 2 give pixels 1128, 1104, 1080 (x 48, 24, 0 at y 15), t = 3 moves to y
// 14, t = 24 jumps to y 0 after rows 15 to 8, and t = 48 starts over at x 49.
void front_display_index_lut_generate(uint16_t* index_lut) {
    kivo_check(index_lut);
    for(uint32_t t = 0; t < FRONT_DISPLAY_PIXELS; t++) {
        const uint32_t q = t / 3;
        const uint32_t r = t % 3;
        const uint32_t y = (q & 8) ? (q % 16) - 8 : 15 - (q % 16);
        const uint32_t x = t / 48 + 24 * (2 - r);
        index_lut[t] = static_cast<uint16_t>(x + FRONT_DISPLAY_WIDTH * y);
    }
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* index_lut, const uint16_t* gamma_lut) {
    kivo_check(out && frame && index_lut && gamma_lut);
    uint8_t* p = out;
    for(uint32_t t = 0; t < FRONT_DISPLAY_PIXELS; t++, p += LED_DRIVER_PIXEL_BYTES) {
        const uint8_t* pixel = frame + 3u * index_lut[t];
        // A black pixel is zeroed directly. The bytes match a normal encode, because gamma entry 0
        // is 0.
        if((pixel[0] | pixel[1] | pixel[2]) == 0) {
            memset(p, 0, LED_DRIVER_PIXEL_BYTES);
        } else {
            // The red, green and blue words follow in channel order, three words per pixel.
            encode_data_word(p, gamma_lut[pixel[0]]);
            encode_data_word(p + 4, gamma_lut[pixel[1]]);
            encode_data_word(p + 8, gamma_lut[pixel[2]]);
        }
        // The last word of each transfer latches the chain's words into the chips.
        if(t % LED_DRIVER_PIXELS_PER_TRANSFER == LED_DRIVER_PIXELS_PER_TRANSFER - 1)
            p[LED_DRIVER_PIXEL_BYTES - 1] |= 0x02;
    }
}

void led_driver_encode_empty_buffer(uint8_t* out) {
    kivo_check(out);
    memset(out, 0, LED_DRIVER_FRAME_BYTES);
    const uint32_t transfer_bytes = LED_DRIVER_PIXELS_PER_TRANSFER * LED_DRIVER_PIXEL_BYTES;
    // This gives the same bytes led_driver_encode_buffer produces for an all-black frame: 384
    // transfers of 36 bytes, where the last byte of each has 0x02, the latch bit of the final
    // clock.
    for(uint32_t n = 1; n <= LED_DRIVER_TRANSFERS; n++) out[n * transfer_bytes - 1] = 0x02;
}

void led_driver_encode_reg_write(uint8_t* out, LedDriverCommand cmd, const uint16_t data[3]) {
    kivo_check(out && data);
    memset(out, 0, LED_DRIVER_REG_WRITE_BYTES);
    // The first word is data 0 with the latch high for its last 14 clocks.
    encode_word(out, 0, latch_mask(LedDriverCmdPreactive));
    // The latch pulse covers the end of the last group: the last word takes up to 16
    // clocks, the one before it up to 16 more, the first of the group the rest.
    uint32_t remaining = cmd;
    uint16_t latch[9] = {};
    // For example, WriteCfg1 (4) puts a latch only on word 8, as 0x000F, so the last four clocks
    // of the write are latch-high.
    for(int w = 8; w >= 6 && remaining > 0; w--) {
        const uint32_t clocks = remaining > 16 ? 16 : remaining;
        latch[w] = latch_mask(clocks);
        remaining -= clocks;
    }
    // Words 1 to 9 carry data[2], data[1], data[0] three times over.
    for(uint32_t w = 0; w < 9; w++) encode_word(out + LED_DRIVER_WORD_BYTES * (w + 1), data[2 - w % 3], latch[w]);
}
