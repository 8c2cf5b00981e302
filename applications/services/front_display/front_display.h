#pragma once
// The front display service ("FrontDisplaySrv", record "front_display"): takes
// 72 x 16 RGB888 frames (byte 0 blue, byte 1 green, byte 2 red, row by row from the
// top left), converts them for the LED driver chain and uploads them in step with
// the row scan; manages brightness, fade-to-black blanking and the matrix's power.
#include <stdbool.h>
#include <stdint.h>

#include "services/front_display/led_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef struct {
    uint8_t val; // percent
} FrontDisplayBrightness;

// Hands a 3456-byte frame to the service; returns once the service has copied it.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);
// Target brightness in percent; returns once the service has taken it.
void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness);
// Fades to black (true) or back (false); returns once the service has taken it.
void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked);

int32_t front_display_srv(void* p);

#ifdef __cplusplus
}
#endif
