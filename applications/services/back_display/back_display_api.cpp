// What other threads call: frames from the GUI, contrast and sleep requests.
#include "kivo/core/check.h"
#include "services/back_display/back_display_i.h"

size_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

size_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

// Packs each pixel pair by keeping the top nibble of each byte; for example, input {0xAB, 0xCD}
// gives output 0xCA. The loop runs pixels / 2 times, so an odd last pixel is dropped.
void buffer_l8_to_l4(const uint8_t* in, uint8_t* out, size_t pixels) {
    for(size_t i = 0; i < pixels / 2U; i++)
        out[i] = (uint8_t)((in[2U * i] >> 4) | (in[2U * i + 1U] & 0xF0U));
}

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    kivo_assert(instance);
    kivo_assert(data);
    kivo_assert(kivo_mutex_acquire(instance->buffers_mutex, KivoWaitForever) == KivoStatusOk);
    // The 12800 input pixels become 6400 bytes, one panel frame. The mutex stops the event loop
    // from swapping draw_buffer in the middle of a conversion. A second call before the swap
    // overwrites this frame, so only the newest one is shown.
    buffer_l8_to_l4(data, instance->draw_buffer, BACK_DISPLAY_FRAME_SIZE);
    kivo_assert(kivo_mutex_release(instance->buffers_mutex) == KivoStatusOk);
    kivo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventDraw);
}

void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast) {
    kivo_assert(instance);
    kivo_assert(kivo_mutex_acquire(instance->property_mutex, KivoWaitForever) == KivoStatusOk);
    instance->sensor_contrast = contrast.val;
    kivo_assert(kivo_mutex_release(instance->property_mutex) == KivoStatusOk);
    kivo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep) {
    kivo_assert(instance);
    kivo_assert(kivo_mutex_acquire(instance->property_mutex, KivoWaitForever) == KivoStatusOk);
    // This is a counter, not a flag: two sleep requests followed by one wake leave sleep_holders
    // at 1, so the panel keeps sleeping.
    if(sleep) {
        instance->sleep_holders++;
    } else {
        // Waking more parties than asked for sleep is misuse.
        kivo_check(instance->sleep_holders > 0U);
        instance->sleep_holders--;
    }
    kivo_assert(kivo_mutex_release(instance->property_mutex) == KivoStatusOk);
    kivo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateSleep);
}
