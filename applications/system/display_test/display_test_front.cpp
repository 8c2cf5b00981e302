/*
 * Fills the front frame with one RGB888 pixel at a time, blue byte first, through put_pixel. The
 * top 12 rows hold the colour bars, the rows up to the last hold a grey ramp that rises from left
 * to right, and the bottom row holds a three-column white marker.
 */
#include "services/front_display/led_driver.h"
#include "system/display_test/display_test.h"

#define BARS 8U
#define BAR_ROWS 12U
#define MARKER_WIDTH 3U

// White, yellow, cyan, green, magenta, red, blue, black as 0xRRGGBB.
static const uint32_t bar_colours[BARS] = {
    0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000,
};

static void put_pixel(uint8_t* frame, uint32_t x, uint32_t y, uint32_t rgb) {
    // Each pixel is three bytes, and rows are FRONT_DISPLAY_WIDTH pixels long, so with a width of
    // 72, pixel (1,1) starts at byte 219.
    uint8_t* p = &frame[3U * (x + FRONT_DISPLAY_WIDTH * y)];
    p[0] = (uint8_t)rgb; // blue
    p[1] = (uint8_t)(rgb >> 8); // green
    p[2] = (uint8_t)(rgb >> 16); // red
}

void display_test_front_pattern(uint8_t* frame, uint32_t n) {
    const uint32_t width = FRONT_DISPLAY_WIDTH;
    // The marker moves two columns a frame and is clipped at the right edge, so at 70 only columns
    // 70 and 71 light.
    const uint32_t marker = (n * 2U) % width;
    for(uint32_t y = 0; y < FRONT_DISPLAY_HEIGHT; y++) {
        for(uint32_t x = 0; x < width; x++) {
            uint32_t rgb;
            if(y < BAR_ROWS) {
                // With a width of 72, each bar is 9 columns wide: x=8 is still white and x=9 is
                // yellow.
                rgb = bar_colours[x * BARS / width];
            } else if(y < FRONT_DISPLAY_HEIGHT - 1U) {
                const uint32_t level = x * 255U / (width - 1U); // grey ramp
                rgb = level << 16 | level << 8 | level;
            } else {
                rgb = (x >= marker && x < marker + MARKER_WIDTH) ? 0xFFFFFFU : 0U;
            }
            put_pixel(frame, x, y, rgb);
        }
    }
}
