#pragma once
// The front matrix's LED driver chain: the encoded frame buffer and its tables, the
// chips' configuration, and the OCTOSPI upload by DMA in step with the row scan.
// One static driver; its operations are called by the front display service only.
#include <stdbool.h>
#include <stdint.h>

#include "services/front_display/led_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*FrontDisplayCallback)(void* context);

typedef struct {
    // Encoded frame: 384 transfers x 3 pixels x 12 bytes; its first 40 bytes double
    // as the register-write buffer.
    uint8_t spi_buf[LED_DRIVER_FRAME_BYTES];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    uint32_t dma_channel;
    uint32_t refresh_count; // completed uploads, counted up to 11
    uint32_t vsync_count; // vsync commands sent, counted up to 10
    FrontDisplayCallback load_done_callback;
    void* callback_context;
} FrontDisplayDriver;

// Blank uploads (each after a vsync) before the rows are switched on.
#define FRONT_DISPLAY_DRIVER_BLANK_UPLOADS 10U
#define FRONT_DISPLAY_DRIVER_VSYNC_BYTE 0xA8U

void front_display_driver_init(uint8_t initial_brightness);
void front_display_driver_deinit(void);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
void front_display_driver_start(void);
void front_display_driver_send_frame(const uint8_t* frame_buf);
void front_display_driver_set_brightness(uint8_t brightness);
// From the scan timer's compare interrupt.
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

// The driver's state, for inspection (tests).
const FrontDisplayDriver* front_display_driver_get(void);

#ifdef __cplusplus
}
#endif
