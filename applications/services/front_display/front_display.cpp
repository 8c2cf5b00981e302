/*
 * Runs the front display service thread, whose event loop takes messages from API callers and from
 * two interrupts (upload done, power pin) and keeps the matrix's state in FrontDisplaySrv. A Draw
 * copies the frame into last_frame and uploads it at once if the driver is running and idle;
 * otherwise it sets need_update, and front_display_send_if_needed sends it after a later message
 * or ramp tick. Blanking runs a periodic timer that steps brightness_current toward 0 or toward
 * the target, re-sending the last frame at each step. Power On cycles the line and restarts scan
 * and driver; Off stops them.
 */
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo_hal/kivo_hal_display.h"
#include "services/front_display/front_display_driver.h"
#include "services/front_display/front_display_i.h"
#include "services/front_display/front_display_scan.h"

#define TAG "FrontDisplaySrv"

uint8_t front_display_get_brightness(FrontDisplaySrv* instance) {
    return instance->is_blanked ? instance->brightness_current : instance->brightness_override;
}

// Upload finished (upload DMA interrupt).
static void front_display_update_done_callback(void* context) {
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDrawEnd;
    // Uses a zero timeout because this runs in interrupt context; the assert fires if all eight
    // queue slots are full. api_lock stays null, so no caller is signalled.
    kivo_assert(kivo_message_queue_put(instance->message_queue, &message, 0) == KivoStatusOk);
}

// Someone changed the matrix's power line (pin interrupt).
static void front_display_power_irq_callback(void* context) {
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message = {};
    // Queues On when the pin reads high at interrupt time and Off otherwise.
    message.type = kivo_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff;
    kivo_assert(kivo_message_queue_put(instance->message_queue, &message, 0) == KivoStatusOk);
}

// The scan must run before front_display_driver_start, because that call waits for ten blank
// uploads and only the scan's interrupts start them.
static void front_display_start(FrontDisplaySrv* instance) {
    front_display_scan_init();
    front_display_driver_init(front_display_get_brightness(instance));
    front_display_driver_set_update_callback(front_display_update_done_callback, instance);
    front_display_scan_start();
    front_display_driver_start();
    kivo_delay_ms(FRONT_DISPLAY_START_SETTLE_MS);
}

static void front_display_stop(FrontDisplaySrv* instance) {
    (void)instance;
    front_display_scan_deinit();
    front_display_driver_deinit();
}

static void front_display_power_reset(FrontDisplaySrv* instance) {
    (void)instance;
    // The pin interrupt stays off while the line is cycled, so front_display_power_irq_callback
    // queues no On or Off during the reset.
    kivo_hal_display_power_pin_interrupt_disable();
    kivo_hal_display_power_disable();
    kivo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    kivo_hal_display_power_enable();
    kivo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    kivo_hal_display_power_pin_interrupt_enable();
}

static void front_display_send_last_frame(FrontDisplaySrv* instance) {
    // need_update is cleared before the send, so a change made during the upload sets it again and
    // is sent after DrawEnd.
    instance->need_update = false;
    instance->send_in_progress = true;
    front_display_driver_send_frame(instance->last_frame);
}

// Sends the stored frame when the display runs, nothing is uploading and it is due.
static void front_display_send_if_needed(FrontDisplaySrv* instance) {
    if(instance->enabled && !instance->send_in_progress && instance->need_update)
        front_display_send_last_frame(instance);
}

static void front_display_handle_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    if(instance->is_blanked == is_blanked) return;
    instance->is_blanked = is_blanked;
    // A running ramp turns round from where it is.
    if(kivo_event_loop_timer_is_running(instance->transition_timer)) return;
    // Blanking starts the ramp at the target and steps down; unblanking starts at 0 and steps up.
    instance->brightness_current = is_blanked ? instance->brightness_override : 0;
    kivo_event_loop_timer_start(instance->transition_timer, FRONT_DISPLAY_RAMP_PERIOD_MS);
}

static void front_display_transition_timer_callback(void* context) {
    kivo_check(context);
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    if(instance->is_blanked ? instance->brightness_current == 0
                            : instance->brightness_current >= instance->brightness_override) {
        kivo_event_loop_timer_stop(instance->transition_timer);
        return;
    }
    // With a target of 100 the step is 100 / 12 = 8. Blanking then goes 100, 92, … 4, then clamps
    // to 0, and the next tick stops the timer. Any target below 12 gives a step of 1.
    int32_t step = instance->brightness_override / FRONT_DISPLAY_RAMP_STEPS;
    if(step < 1) step = 1;
    if(instance->is_blanked) step = -step;
    int32_t value = instance->brightness_current + step;
    if(value < 0) value = 0;
    if(value > 100) value = 100;
    instance->brightness_current = static_cast<uint8_t>(value);
    front_display_driver_set_brightness(instance->brightness_current);
    instance->need_update = true;
    // The ramp shows even when no new frame arrives.
    front_display_send_if_needed(instance);
}

static void front_display_message_queue_callback(KivoEventLoopObject* object, void* context) {
    kivo_assert(object);
    kivo_assert(context);
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message;
    if(kivo_message_queue_get(instance->message_queue, &message, 0) != KivoStatusOk)
        kivo_crash("FrontDisplaySrv: Failed to get message from queue");

    switch(message.type) {
    case FrontDisplayMessageTypeDraw:
        kivo_assert(message.frame_buffer);
        // While blanked, new frames are dropped and last_frame keeps the frame being faded; the
        // caller is still released below.
        if(instance->is_blanked) break;
        memcpy(instance->last_frame, message.frame_buffer, FRONT_DISPLAY_FRAME_SIZE);
        if(instance->enabled && !instance->send_in_progress) {
            front_display_send_last_frame(instance);
        } else {
            instance->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeDrawEnd:
        instance->send_in_progress = false;
        break;
    case FrontDisplayMessageTypeBrightness:
        instance->brightness_override = message.brightness;
        // Brightness is applied through the gamma table when a frame is encoded, so the last frame
        // is marked to be re-encoded and sent. While blanked, the ramp's value stays in use.
        front_display_driver_set_brightness(front_display_get_brightness(instance));
        instance->need_update = true;
        break;
    case FrontDisplayMessageTypeBlanking:
        front_display_handle_set_blanked(instance, message.is_blanked);
        break;
    case FrontDisplayMessageTypeOn:
        if(!instance->enabled) {
            front_display_power_reset(instance);
            front_display_start(instance);
            instance->enabled = true;
            instance->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeOff:
        // Only a running display is stopped: its hardware is not set up otherwise.
        if(instance->enabled) front_display_stop(instance);
        instance->enabled = false;
        // Deinit removes the upload callback, so no DrawEnd would ever clear this flag, and sends
        // would not resume after the next On.
        instance->send_in_progress = false;
        break;
    default:
        break;
    }

    // Interrupt messages carry a null api_lock. API messages release their blocked caller here,
    // before any send below.
    if(message.api_lock) kivo_event_flag_set(message.api_lock, FRONT_DISPLAY_API_LOCK_DONE);
    front_display_send_if_needed(instance);
}

FrontDisplaySrv* front_display_alloc(void) {
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    instance->brightness_override = 100;

    instance->event_loop = kivo_event_loop_alloc();
    instance->transition_timer = kivo_event_loop_timer_alloc(
        instance->event_loop, front_display_transition_timer_callback, KivoEventLoopTimerTypePeriodic, instance);
    instance->message_queue = kivo_message_queue_alloc(FRONT_DISPLAY_QUEUE_LENGTH, sizeof(FrontDisplayMessage));
    kivo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->message_queue, KivoEventLoopEventIn, front_display_message_queue_callback,
        instance);

    instance->power = static_cast<Power*>(kivo_record_open(RECORD_POWER));

    kivo_hal_display_power_pin_init();
    kivo_hal_display_power_enable();
    kivo_hal_display_power_pin_attach_callback(front_display_power_irq_callback, instance);
    kivo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);

    // Without a ready battery, the matrix stays off until an On message arrives from the power
    // pin.
    if(power_is_battery_ready(instance->power)) {
        front_display_start(instance);
        instance->enabled = true;
    }

    kivo_record_create(RECORD_FRONT_DISPLAY, instance);
    return instance;
}

int32_t front_display_srv(void* p) {
    (void)p;
    FrontDisplaySrv* instance = front_display_alloc();
    KIVO_LOG_I(TAG, "Front Display Service started");
    kivo_event_loop_run(instance->event_loop);
    return 0;
}
