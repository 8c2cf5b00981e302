/*
 * Declares the private layout of the event loop and the helpers its timer and tick code share. A
 * loop keeps its subscriptions in an address-sorted array and links ready ones into a waiting
 * list. Active timers sit in a list sorted by remaining time, and pending timer requests sit in a
 * separate queue. All three lists use the intrusive list below, and KIVO_CONTAINER_OF turns a hook
 * back into the item or timer that embeds it.
 */
#pragma once
// Internals shared by the event loop, its timers and its tick.
#include <stddef.h>

#include "kivo/core/event_loop.h"
#include "kivo/core/thread.h"

// Intrusive doubly linked list; a hook is linked exactly when `next` is non-null.
struct KivoListHook {
    KivoListHook* prev;
    KivoListHook* next;
};

// Circular list around a sentinel. init() must run before any other member: it points the sentinel
// at itself, which is what empty() tests.
struct KivoList {
    KivoListHook head; // sentinel

    void init() {
        head.prev = &head;
        head.next = &head;
    }
    bool empty() const {
        return head.next == &head;
    }
    // Returns null rather than the sentinel, so callers can loop with `while(hook = first())`.
    KivoListHook* first() {
        return empty() ? nullptr : head.next;
    }
    KivoListHook* last() {
        return empty() ? nullptr : head.prev;
    }
    static bool linked(const KivoListHook* hook) {
        return hook->next != nullptr;
    }
    // The hook's own fields are filled from position before position->next is overwritten.
    // Swapping the last two lines would make hook->prev point at hook itself.
    static void insert_after(KivoListHook* position, KivoListHook* hook) {
        hook->prev = position;
        hook->next = position->next;
        position->next->prev = hook;
        position->next = hook;
    }
    // head.prev is the last element, or the sentinel itself when the list is empty, so on an empty
    // list push_back and push_front do the same thing.
    void push_back(KivoListHook* hook) {
        insert_after(head.prev, hook);
    }
    void push_front(KivoListHook* hook) {
        insert_after(&head, hook);
    }
    // Only the neighbours are needed, so no list is passed. Nulling both pointers is what makes
    // linked() report false afterwards.
    static void unlink(KivoListHook* hook) {
        hook->prev->next = hook->next;
        hook->next->prev = hook->prev;
        hook->prev = nullptr;
        hook->next = nullptr;
    }
};

// Subtracts the member's offset from the hook address. For example, a TimerQueue hook gives back
// the start of its KivoEventLoopTimer.
#define KIVO_CONTAINER_OF(hook, type, member) ((type*)((char*)(hook) - offsetof(type, member)))

struct KivoEventLoopItem {
    KivoEventLoop* owner; // null: free it once its running callback returns
    KivoEventLoopEvent event;
    KivoEventLoopObject* object;
    const KivoEventLoopContract* contract;
    KivoEventLoopEventCallback callback;
    void* callback_context;
    KivoListHook WaitingList;
};

struct KivoEventLoopTimer {
    KivoEventLoop* owner;
    KivoEventLoopTimerCallback callback;
    void* context;
    // interval is the period in force, while next_interval is what a pending Start installs.
    // Expiry is start_time + interval.
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    // TimerList links the timer into the active list while active is true. TimerQueue links it
    // into the request queue while request is not None.
    KivoListHook TimerList;
    KivoListHook TimerQueue;
    KivoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct KivoEventLoopTick {
    uint32_t interval;
    // Start of the current tick period, advanced by exactly one interval per tick.
    uint32_t prev_time;
    KivoEventLoopTickCallback callback;
    void* callback_context;
};

struct KivoEventLoopCustom {
    // Volatile because posting may happen in any thread or interrupt.
    volatile uint32_t events;
    KivoEventLoopCustomCallback callback;
    void* context;
};

// Subscriptions ordered by object address, searched by bisection.
struct KivoEventLoopTree {
    KivoEventLoopItem** items;
    size_t count;
    size_t capacity;
};

struct KivoEventLoop {
    KivoThreadId thread_id;
    volatile KivoEventLoopState state;
    KivoEventLoopItem* volatile current_item;
    KivoEventLoopTree tree;
    KivoList waiting_list;
    KivoList timer_list;
    KivoList timer_queue;
    KivoEventLoopTick tick;
    KivoEventLoopCustom custom;
};

// Raises wake-up bits of the loop's owner thread; any context.
void kivo_event_loop_notify(KivoEventLoop* instance, uint32_t flags);
// Checks that the caller is the loop's owner thread.
void kivo_event_loop_check_owner(const KivoEventLoop* instance);

// Timers (event_loop_timer.cpp).
void kivo_event_loop_timer_init(KivoEventLoop* instance);
// Returns KivoWaitForever when no timer is active.
uint32_t kivo_event_loop_timer_get_wait_time(KivoEventLoop* instance);
void kivo_event_loop_process_timer_queue(KivoEventLoop* instance);
// Returns true only when it ran a timer callback.
bool kivo_event_loop_process_expired_timer(KivoEventLoop* instance);
bool kivo_event_loop_timer_has_active(KivoEventLoop* instance);

// Tick (event_loop_tick.cpp).
void kivo_event_loop_tick_init(KivoEventLoop* instance);
// Restarts the tick phase from now, if a tick is set.
void kivo_event_loop_tick_start(KivoEventLoop* instance);
uint32_t kivo_event_loop_tick_get_wait_time(KivoEventLoop* instance);
void kivo_event_loop_process_tick(KivoEventLoop* instance);
