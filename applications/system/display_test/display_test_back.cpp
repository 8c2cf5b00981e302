/*
 * Fills the back frame row by row: 48 rows of sixteen grey bands, 16 rows of a falling ramp, and
 * the bottom rows black with a moving white bar 8 columns wide.
 */
#include "services/back_display/back_display.h"
#include "system/display_test/display_test.h"

#define BANDS 16U
#define BAND_ROWS 48U
#define RAMP_ROWS 16U
#define BAR_WIDTH 8U


void display_test_back_pattern(uint8_t* frame, uint32_t n) {
    const uint32_t width = BACK_DISPLAY_WIDTH;
    // The bar moves 4 columns a frame and wraps at the width, and it is clipped at the right edge.
    const uint32_t bar = (n * 4U) % width;
    for(uint32_t y = 0; y < BACK_DISPLAY_HEIGHT; y++) {
        uint8_t* row = &frame[y * width];
        for(uint32_t x = 0; x < width; x++) {
            uint8_t value;
            if(y < BAND_ROWS) {
                // With a width of 160, x=10 falls in band 1 (0x11) and x=159 in band 15 (0xFF).
                value = (uint8_t)((x * BANDS / width) * 0x11U);
            } else if(y < BAND_ROWS + RAMP_ROWS) {
                value = (uint8_t)(255U - x * 255U / (width - 1U)); // the other way
            } else {
                value = (x >= bar && x < bar + BAR_WIDTH) ? 0xFFU : 0x00U;
            }
            row[x] = value;
        }
    }
}
