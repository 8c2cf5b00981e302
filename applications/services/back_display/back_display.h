#pragma once
// The back display service: takes 160 x 80 frames of 8-bit luminance from the GUI,
// converts them to the panel's 4-bit grey and writes them to the OLED when the
// controller starts a refresh, so that frames never tear. Published as the record
// "back_display".
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

#define BACK_DISPLAY_WIDTH 160U
#define BACK_DISPLAY_HEIGHT 80U
// One input frame: a luminance byte per pixel, row by row.
#define BACK_DISPLAY_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
// One panel frame: two pixels a byte.
#define BACK_DISPLAY_PANEL_FRAME_SIZE (BACK_DISPLAY_FRAME_SIZE / 2U)

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

size_t back_display_get_width(void);
size_t back_display_get_height(void);

// Converts a BACK_DISPLAY_FRAME_SIZE luminance frame into the draw buffer and asks
// the service to show it; does not wait for the panel.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);
void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast);
// `sleep` adds a party asking the panel to sleep, false removes one; the panel
// sleeps while any party asks.
void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep);

// Two pixels a byte: the even pixel's upper four bits in the low nibble, the odd
// pixel's in the high nibble. `pixels` is even.
void buffer_l8_to_l4(const uint8_t* in, uint8_t* out, size_t pixels);

int32_t back_display_srv(void* arg);

#ifdef __cplusplus
}
#endif
