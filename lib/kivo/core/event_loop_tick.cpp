/*
 * Runs the loop's optional periodic tick. tick_set records the callback and interval and starts
 * the phase, get_wait_time tells the loop how long it may sleep, and process_tick fires the
 * callback once per elapsed interval.
 */
#include "kivo/core/event_loop_tick.h"

#include "kivo/core/check.h"
#include "kivo/core/event_loop_i.h"
#include "kivo/core/kernel.h"

void kivo_event_loop_tick_init(KivoEventLoop* instance) {
    instance->tick = KivoEventLoopTick{0, 0, nullptr, nullptr};
}

void kivo_event_loop_tick_set(
    KivoEventLoop* instance,
    uint32_t interval,
    KivoEventLoopTickCallback callback,
    void* context) {
    kivo_event_loop_check_owner(instance);
    // Interval is checked only when a callback is set, since a null callback removes the tick and
    // its interval is never read.
    if(callback) kivo_check(interval != 0);
    instance->tick.interval = interval;
    instance->tick.callback = callback;
    instance->tick.callback_context = context;
    instance->tick.prev_time = kivo_get_tick();
}

void kivo_event_loop_tick_start(KivoEventLoop* instance) {
    if(instance->tick.callback) instance->tick.prev_time = kivo_get_tick();
}

uint32_t kivo_event_loop_tick_get_wait_time(KivoEventLoop* instance) {
    if(!instance->tick.callback) return KivoWaitForever;
    // Unsigned subtraction survives counter wrap: prev_time 0xFFFFFFF0 and now 0x10 give 0x20
    // elapsed.
    uint32_t elapsed = kivo_get_tick() - instance->tick.prev_time;
    // For example, interval 100 and elapsed 30 give 70; once overdue the result is 0, which means
    // wake at once.
    return elapsed < instance->tick.interval ? instance->tick.interval - elapsed : 0;
}

void kivo_event_loop_process_tick(KivoEventLoop* instance) {
    if(!instance->tick.callback) return;
    if(kivo_get_tick() - instance->tick.prev_time < instance->tick.interval) return;
    // One interval at a time: a late tick is followed by catch-up ticks.
    instance->tick.prev_time += instance->tick.interval;
    instance->tick.callback(instance->tick.callback_context);
}
