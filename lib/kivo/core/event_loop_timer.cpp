/*
 * Implements event-loop timers as deferred requests. Start, restart, stop and free only record a
 * request on the timer and queue it; process_timer_queue later applies the queue, and only there
 * does a timer join or leave the active list or get freed. Active timers stay sorted by remaining
 * time, so the loop reads its sleep time from the first one, and process_expired_timer fires at
 * most that one per call. A periodic timer is reinserted before its callback runs, so a stop or
 * free queued by the callback is applied on the next queue pass.
 */
#include "kivo/core/event_loop_timer.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/event_loop_i.h"
#include "kivo/core/kernel.h"

// Null in gives null out, so an empty active list yields no timer.
static KivoEventLoopTimer* timer_of_list(KivoListHook* hook) {
    return hook ? KIVO_CONTAINER_OF(hook, KivoEventLoopTimer, TimerList) : nullptr;
}

// Example: interval 100, start_time 50, now 120 give 30. An overdue timer gives 0, and unsigned
// subtraction survives tick wrap.
static uint32_t remaining_time(const KivoEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void kivo_event_loop_timer_init(KivoEventLoop* instance) {
    instance->timer_list.init();
    instance->timer_queue.init();
}

bool kivo_event_loop_timer_has_active(KivoEventLoop* instance) {
    return !instance->timer_list.empty();
}

// The first active timer has the least remaining time because active_list_insert keeps the order.
uint32_t kivo_event_loop_timer_get_wait_time(KivoEventLoop* instance) {
    KivoEventLoopTimer* first = timer_of_list(instance->timer_list.first());
    if(!first) return KivoWaitForever;
    return remaining_time(first, kivo_get_tick());
}

// Keeps the active list ordered by remaining time; equal times keep insertion order.
static void active_list_insert(KivoEventLoop* instance, KivoEventLoopTimer* timer) {
    KIVO_CRITICAL_ENTER();
    uint32_t now = kivo_get_tick();
    uint32_t remaining = remaining_time(timer, now);
    // Walks back from the tail and stops at the first timer whose remaining time is not greater.
    // With remaining times 10, 20, 30, inserting 20 lands after the existing 20.
    KivoListHook* position = instance->timer_list.last();
    while(position && remaining_time(timer_of_list(position), now) > remaining) {
        // Reaching the sentinel yields null, so the timer goes to the front.
        position = position->prev == &instance->timer_list.head ? nullptr : position->prev;
    }
    KivoList::insert_after(position ? position : &instance->timer_list.head, &timer->TimerList);
    KIVO_CRITICAL_EXIT();
}

static void make_request(KivoEventLoopTimer* timer, KivoEventLoopTimerRequest request) {
    kivo_check(timer);
    KivoEventLoop* instance = timer->owner;
    kivo_event_loop_check_owner(instance);
    if(timer->request != KivoEventLoopTimerRequestNone) {
        // Nothing may follow a free; any other pending request is replaced.
        kivo_check(timer->request != KivoEventLoopTimerRequestFree);
        // Unlinking before re-queueing keeps the timer in the queue once, at the back, holding
        // only its latest request.
        KivoList::unlink(&timer->TimerQueue);
    }
    timer->request = request;
    instance->timer_queue.push_back(&timer->TimerQueue);
    // Wakes the owner loop so it applies the queue.
    kivo_event_loop_notify(instance, KivoEventLoopFlagTimer);
}

void kivo_event_loop_process_timer_queue(KivoEventLoop* instance) {
    // The whole queue is drained on each pass.
    while(KivoListHook* hook = instance->timer_queue.first()) {
        KivoList::unlink(hook);
        KivoEventLoopTimer* timer = KIVO_CONTAINER_OF(hook, KivoEventLoopTimer, TimerQueue);
        // An active timer leaves the active list before any request is applied. Otherwise a
        // restart would link it twice, and a free would leave a dangling hook.
        if(timer->active) KivoList::unlink(&timer->TimerList);

        switch(timer->request) {
        case KivoEventLoopTimerRequestStart:
            timer->active = true;
            // next_interval was set by start or restart. Timing counts from when the request is
            // applied, not from the call.
            timer->interval = timer->next_interval;
            timer->start_time = kivo_get_tick();
            timer->request = KivoEventLoopTimerRequestNone;
            active_list_insert(instance, timer);
            break;
        case KivoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = KivoEventLoopTimerRequestNone;
            break;
        case KivoEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            // Any other request value crashes.
            kivo_crash(nullptr);
        }
    }
}

bool kivo_event_loop_process_expired_timer(KivoEventLoop* instance) {
    KivoEventLoopTimer* timer = timer_of_list(instance->timer_list.first());
    if(!timer) return false;
    uint32_t now = kivo_get_tick();
    // The first timer has not expired, so none has.
    if(now - timer->start_time < timer->interval) return false;
    // A pending stop or free wins over the expiry.
    if(timer->request == KivoEventLoopTimerRequestStop || timer->request == KivoEventLoopTimerRequestFree) {
        return false;
    }

    KivoList::unlink(&timer->TimerList);
    if(timer->periodic) {
        // Skip whole missed periods and keep the phase.
        if(timer->interval) {
            // Example: interval 100, start_time 1000, now 1250 give 2 whole periods, so start_time
            // becomes 1200 and the next expiry is 1300. The missed expiries collapse into this one
            // callback.
            timer->start_time += ((now - timer->start_time) / timer->interval) * timer->interval;
        } else {
            // A zero interval has no periods to count; the timer restarts from now and is due
            // again at once.
            timer->start_time = now;
        }
        active_list_insert(instance, timer);
    } else {
        // The timer is marked inactive before the callback, so is_running reports false inside it.
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

KivoEventLoopTimer* kivo_event_loop_timer_alloc(
    KivoEventLoop* instance,
    KivoEventLoopTimerCallback callback,
    KivoEventLoopTimerType type,
    void* context) {
    kivo_event_loop_check_owner(instance);
    kivo_check(callback);
    kivo_check(type == KivoEventLoopTimerTypeOnce || type == KivoEventLoopTimerTypePeriodic);
    KivoEventLoopTimer* timer = (KivoEventLoopTimer*)malloc(sizeof(KivoEventLoopTimer));
    timer->owner = instance;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == KivoEventLoopTimerTypePeriodic;
    return timer;
}

void kivo_event_loop_timer_free(KivoEventLoopTimer* timer) {
    make_request(timer, KivoEventLoopTimerRequestFree);
}

void kivo_event_loop_timer_start(KivoEventLoopTimer* timer, uint32_t interval) {
    kivo_check(timer);
    kivo_event_loop_check_owner(timer->owner);
    // Starting a timer that is queued for freeing crashes.
    kivo_check(timer->request != KivoEventLoopTimerRequestFree);
    timer->next_interval = interval;
    make_request(timer, KivoEventLoopTimerRequestStart);
}

void kivo_event_loop_timer_restart(KivoEventLoopTimer* timer) {
    kivo_check(timer);
    kivo_event_loop_check_owner(timer->owner);
    kivo_check(timer->request != KivoEventLoopTimerRequestFree);
    // Uses the last applied interval, so a restart after a still-queued start(n) replaces n with
    // the previous interval.
    timer->next_interval = timer->interval;
    make_request(timer, KivoEventLoopTimerRequestStart);
}

void kivo_event_loop_timer_stop(KivoEventLoopTimer* timer) {
    make_request(timer, KivoEventLoopTimerRequestStop);
}

uint32_t kivo_event_loop_timer_get_remaining_time(const KivoEventLoopTimer* timer) {
    kivo_check(timer);
    return remaining_time(timer, kivo_get_tick());
}

uint32_t kivo_event_loop_timer_get_interval(const KivoEventLoopTimer* timer) {
    kivo_check(timer);
    return timer->interval;
}

bool kivo_event_loop_timer_is_running(const KivoEventLoopTimer* timer) {
    kivo_check(timer);
    return timer->active;
}
