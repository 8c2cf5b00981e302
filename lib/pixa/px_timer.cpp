// Timers: periodic callbacks run by px_timer_handler, each under the global lock.
#include "px_internal.h"

PxTimer* px_timer_create(PxTimerCb cb, uint32_t period, void* user_data) {
    px_check(px_globals.initialized);
    PxTimer* timer = (PxTimer*)px_malloc(sizeof(PxTimer));
    timer->cb = cb;
    timer->period = period;
    timer->user_data = user_data;
    timer->repeat_count = -1;
    timer->last_run = px_tick_get();
    // Appended, so that timers run in creation order.
    PxTimer** link = &px_globals.timers;
    while (*link != nullptr) link = &(*link)->next;
    *link = timer;
    return timer;
}

static void unlink_and_free(PxTimer* timer) {
    for (PxTimer** link = &px_globals.timers; *link != nullptr; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            px_free(timer);
            return;
        }
    }
    px_check(false);  // not a live timer
}

void px_timer_delete(PxTimer* timer) {
    px_check(timer != nullptr && !timer->deleted);
    if (px_globals.timers_running) {
        timer->deleted = true;  // the handler unlinks it
        timer->paused = true;
    } else {
        unlink_and_free(timer);
    }
}

void px_timer_set_period(PxTimer* timer, uint32_t period) {
    px_check(timer != nullptr);
    timer->period = period;
}

void px_timer_set_repeat_count(PxTimer* timer, int32_t repeat_count) {
    px_check(timer != nullptr);
    timer->repeat_count = repeat_count;
}

void px_timer_pause(PxTimer* timer) {
    px_check(timer != nullptr);
    timer->paused = true;
}

void px_timer_resume(PxTimer* timer) {
    px_check(timer != nullptr && !timer->deleted);
    timer->paused = false;
}

void px_timer_ready(PxTimer* timer) {
    px_check(timer != nullptr);
    timer->ready = true;
}

void px_timer_reset(PxTimer* timer) {
    px_check(timer != nullptr);
    timer->last_run = px_tick_get();
    timer->ready = false;
}

bool px_timer_is_paused(const PxTimer* timer) {
    px_check(timer != nullptr);
    return timer->paused;
}

void* px_timer_get_user_data(const PxTimer* timer) {
    px_check(timer != nullptr);
    return timer->user_data;
}

// Runs the timer if it is due; true when it ran.
static bool run_if_due(PxTimer* timer) {
    if (timer->paused || timer->deleted) return false;
    uint32_t now = px_tick_get();
    if (!timer->ready && now - timer->last_run < timer->period) return false;
    timer->last_run = now;
    timer->ready = false;
    if (timer->repeat_count > 0) timer->repeat_count--;
    if (timer->cb != nullptr) timer->cb(timer);
    if (timer->repeat_count == 0 && !timer->deleted) {
        timer->deleted = true;
        timer->paused = true;
    }
    return true;
}

uint32_t px_timer_handler() {
    px_check(px_globals.initialized);
    px_lock();
    px_check(!px_globals.timers_running);  // not from inside a timer
    px_globals.timers_running = true;
    // Each timer runs at most once per call. A callback may create or delete
    // timers; deleted ones are only marked and unlinked below.
    for (PxTimer* t = px_globals.timers; t != nullptr; t = t->next) {
        run_if_due(t);
        // Let other threads take the lock between timers.
        px_unlock();
        px_lock();
    }
    PxTimer** link = &px_globals.timers;
    while (*link != nullptr) {
        PxTimer* t = *link;
        if (t->deleted) {
            *link = t->next;
            px_free(t);
        } else {
            link = &t->next;
        }
    }
    uint32_t next = UINT32_MAX;
    uint32_t now = px_tick_get();
    for (PxTimer* t = px_globals.timers; t != nullptr; t = t->next) {
        if (t->paused) continue;
        uint32_t elapsed = now - t->last_run;
        uint32_t left = t->ready || elapsed >= t->period ? 0 : t->period - elapsed;
        if (left < next) next = left;
    }
    px_globals.timers_running = false;
    px_unlock();
    return next;
}
