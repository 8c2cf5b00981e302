/*
 * Runs the display test thread: it opens both display services and allocates one frame buffer for
 * each, then loops for ever, filling both buffers with the pattern for frame n, drawing them and
 * pausing DISPLAY_TEST_FRAME_MS between frames.
 */
#include "system/display_test/display_test.h"

#include <stdlib.h>

#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "services/back_display/back_display.h"
#include "services/front_display/front_display.h"

#define TAG "DisplayTest"

int32_t display_test_app(void* context) {
    (void)context;
    BackDisplaySrv* back = (BackDisplaySrv*)kivo_record_open(RECORD_BACK_DISPLAY);
    FrontDisplaySrv* front = (FrontDisplaySrv*)kivo_record_open(RECORD_FRONT_DISPLAY);
    uint8_t* frame = (uint8_t*)malloc(BACK_DISPLAY_FRAME_SIZE);
    uint8_t* front_frame = (uint8_t*)malloc(FRONT_DISPLAY_FRAME_SIZE);
    KIVO_LOG_I(TAG, "Showing test patterns");
    // n only places the moving bar and marker, and it wraps to 0 as an unsigned count.
    for(uint32_t n = 0;; n++) {
        display_test_back_pattern(frame, n);
        back_display_draw(back, frame);
        display_test_front_pattern(front_frame, n);
        front_display_draw(front, front_frame);
        kivo_delay_ms(DISPLAY_TEST_FRAME_MS);
    }
}
