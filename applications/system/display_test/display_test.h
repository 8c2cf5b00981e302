#pragma once
// The display test: a thread that shows test patterns on the displays through their
// services, so that the path from a frame to the panel can be checked by eye: a grey
// ramp on the back display, colour bars on the front. The patterns move, so every frame differs from the last.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISPLAY_TEST_THREAD_NAME "DisplayTest"
#define DISPLAY_TEST_STACK_SIZE 2048U
// A new frame this often, ms.
#define DISPLAY_TEST_FRAME_MS 100U

// Thread body: opens the display services and draws for ever.
int32_t display_test_app(void* context);

// The back display's pattern for frame `n` (160 x 80 luminance bytes): sixteen bands
// of the grey levels 0x00, 0x11, ... 0xFF, a smooth ramp the other way below them, and at the bottom a
// bright bar that moves one step a frame.
void display_test_back_pattern(uint8_t* frame, uint32_t n);

// The front display's pattern for frame `n` (72 x 16 RGB888, byte 0 blue): eight
// colour bars (white, yellow, cyan, green, magenta, red, blue, black) over 12 rows,
// a grey ramp below them and, in the bottom row, a white marker that moves two
// columns a frame.
void display_test_front_pattern(uint8_t* frame, uint32_t n);

#ifdef __cplusplus
}
#endif
