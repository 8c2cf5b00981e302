/*
 * Provides blocking wrappers for other threads. Each wrapper fills a message, posts it with a
 * fresh event flag and waits until the service thread has handled it. Blocking until bit 0 is set
 * keeps frame_buffer valid until the service has copied it into last_frame, or dropped it while
 * blanked.
 */
#include "kivo/core/check.h"
#include "services/front_display/front_display_i.h"

// Posts a message with a fresh lock and waits until the service has handled it.
static void front_display_send_and_wait(FrontDisplaySrv* instance, FrontDisplayMessage* message) {
    // Each call gets its own flag, so concurrent callers never wake each other.
    KivoApiLock lock = kivo_event_flag_alloc();
    message->api_lock = lock;
    kivo_assert(kivo_message_queue_put(instance->message_queue, message, KivoWaitForever) == KivoStatusOk);
    kivo_event_flag_wait(lock, FRONT_DISPLAY_API_LOCK_DONE, KivoFlagWaitAny, KivoWaitForever);
    kivo_event_flag_free(lock);
}

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    kivo_assert(instance);
    kivo_assert(frame_buffer);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    message.frame_buffer = frame_buffer;
    front_display_send_and_wait(instance, &message);
}

void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness) {
    kivo_assert(instance);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBrightness;
    message.brightness = brightness.val;
    front_display_send_and_wait(instance, &message);
}

void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    kivo_assert(instance);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBlanking;
    message.is_blanked = is_blanked;
    front_display_send_and_wait(instance, &message);
}
