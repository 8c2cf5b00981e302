// The "BackDisplaySrv" thread: panel start-up, and the event loop that writes the
// newest frame at each refresh pulse of the controller.
#include <stdlib.h>

#include "drivers/ssd1320/ssd1320.h"
#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "services/back_display/back_display_i.h"

// The controller's FR output rises when it starts a refresh: only now may a frame
// be written without being shown half old and half new.
void back_display_tearing_callback(void* context) {
    kivo_assert(context);
    BackDisplaySrv* instance = (BackDisplaySrv*)context;
    kivo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventTearing);
}

void back_display_event_callback(uint32_t events, void* context) {
    kivo_assert(context);
    BackDisplaySrv* instance = (BackDisplaySrv*)context;

    if(events & BackDisplayEventDraw) {
        kivo_assert(kivo_mutex_acquire(instance->buffers_mutex, KivoWaitForever) == KivoStatusOk);
        uint8_t* newest = instance->draw_buffer;
        instance->draw_buffer = instance->send_buffer;
        instance->send_buffer = newest;
        kivo_assert(kivo_mutex_release(instance->buffers_mutex) == KivoStatusOk);
        instance->dirty = true;
    }

    // Only this thread changes send_buffer, so it is written outside the mutex.
    if((events & BackDisplayEventTearing) && instance->dirty) {
        ssd1320_draw(instance->send_buffer);
        instance->dirty = false;
    }

    kivo_assert(kivo_mutex_acquire(instance->property_mutex, KivoWaitForever) == KivoStatusOk);
    if(events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(instance->sensor_contrast);
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(instance->sleep_holders != 0U);
    kivo_assert(kivo_mutex_release(instance->property_mutex) == KivoStatusOk);
}

BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* instance = (BackDisplaySrv*)calloc(1, sizeof(BackDisplaySrv));
    instance->event_loop = kivo_event_loop_alloc();
    instance->buffers_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
    instance->property_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
    instance->send_buffer = instance->data[0];
    instance->draw_buffer = instance->data[1];
    instance->dirty = false;
    instance->sensor_contrast = BACK_DISPLAY_DEFAULT_CONTRAST;
    instance->sleep_holders = 0;

    kivo_event_loop_set_custom_event_callback(instance->event_loop, back_display_event_callback, instance);

    ssd1320_init();
    ssd1320_set_contrast(instance->sensor_contrast);

    kivo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    kivo_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, instance);

    kivo_thread_set_current_priority(KivoThreadPriorityHigh);
    kivo_record_create(RECORD_BACK_DISPLAY, instance);
    return instance;
}

int32_t back_display_srv(void* arg) {
    (void)arg;
    BackDisplaySrv* instance = back_display_alloc();
    kivo_event_loop_run(instance->event_loop);
    return 0;
}
