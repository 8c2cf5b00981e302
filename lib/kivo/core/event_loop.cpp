/*
 * Runs a per-thread event loop over kernel objects that carry a KivoEventLoopLink, whose item_in
 * and item_out point at subscription items. When the object side reports readiness, item_notify
 * appends the item to the loop's waiting list and sets a notify bit on the owner task.
 * kivo_event_loop_run waits on those bits and on the nearer timer or tick deadline, then handles
 * one waiting item per Event wake-up, timer requests and custom events. Subscriptions are also
 * kept in an array sorted by object address for lookup by the owner thread. Links and the waiting
 * list change only inside critical sections, because other threads and interrupts reach them.
 */
#include "kivo/core/event_loop.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/rtos/rtos.h"
#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/event_loop_i.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"

#define TAG "KivoEventLoop"

// ---------------------------------------------------------------------------
// Subscription index
// ---------------------------------------------------------------------------

// Position of `object` in the tree, or of the first item above it.
static size_t tree_lower_bound(const KivoEventLoopTree* tree, const KivoEventLoopObject* object) {
    // Binary search on the array sorted by object address: for addresses 10, 20, 30 and object 25,
    // middle 1 moves low to 2, middle 2 moves high to 2, and 2 is returned.
    size_t low = 0;
    size_t high = tree->count;
    while(low < high) {
        size_t middle = low + (high - low) / 2;
        if((uintptr_t)tree->items[middle]->object < (uintptr_t)object) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

static KivoEventLoopItem* tree_find(const KivoEventLoopTree* tree, const KivoEventLoopObject* object) {
    size_t position = tree_lower_bound(tree, object);
    if(position < tree->count && tree->items[position]->object == object) return tree->items[position];
    return nullptr;
}

static void tree_insert(KivoEventLoopTree* tree, KivoEventLoopItem* item) {
    if(tree->count == tree->capacity) {
        // Capacity grows 4, 8, 16 and so on, doubling each time the array is full.
        tree->capacity = tree->capacity ? tree->capacity * 2 : 4;
        tree->items = (KivoEventLoopItem**)realloc(tree->items, tree->capacity * sizeof(KivoEventLoopItem*));
    }
    size_t position = tree_lower_bound(tree, item->object);
    // The tail moves up one slot so the order by address holds; a second item for the same object
    // is refused earlier, in kivo_event_loop_object_subscribe.
    memmove(&tree->items[position + 1], &tree->items[position], (tree->count - position) * sizeof(KivoEventLoopItem*));
    tree->items[position] = item;
    tree->count++;
}

static KivoEventLoopItem* tree_remove(KivoEventLoopTree* tree, const KivoEventLoopObject* object) {
    size_t position = tree_lower_bound(tree, object);
    if(position >= tree->count || tree->items[position]->object != object) return nullptr;
    KivoEventLoopItem* item = tree->items[position];
    memmove(&tree->items[position], &tree->items[position + 1], (tree->count - position - 1) * sizeof(KivoEventLoopItem*));
    tree->count--;
    return item;
}

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

void kivo_event_loop_notify(KivoEventLoop* instance, uint32_t flags) {
    TaskHandle_t task = (TaskHandle_t)instance->thread_id;
    if(xPortIsInsideInterrupt()) {
        BaseType_t woken = pdFALSE;
        // eSetBits ORs the flags into the notification value at the loop's own index, so repeated
        // notifications of one bit merge into a single wake-up.
        xTaskGenericNotifyFromISR(task, KIVO_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, nullptr, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, KIVO_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, nullptr);
    }
}

void kivo_event_loop_check_owner(const KivoEventLoop* instance) {
    kivo_check(instance);
    kivo_check(instance->thread_id == kivo_thread_get_current_id());
}

static KivoEventLoopLink* item_link(KivoEventLoopItem* item) {
    return item->contract->get_link(item->object);
}

// Queues the item behind every item already waiting; notifications of a waiting item
// coalesce.
static void item_notify(KivoEventLoopItem* item) {
    kivo_assert(item);
    kivo_assert(item->owner);
    KivoEventLoop* loop = item->owner;
    KIVO_CRITICAL_ENTER();
    // An item that is already queued stays where it is, so several notifications before the loop
    // runs lead to one callback.
    if(!KivoList::linked(&item->WaitingList)) loop->waiting_list.push_back(&item->WaitingList);
    KIVO_CRITICAL_EXIT();
    kivo_event_loop_notify(loop, KivoEventLoopFlagEvent);
}

extern "C" void kivo_event_loop_link_notify(KivoEventLoopLink* link, KivoEventLoopEvent event) {
    kivo_assert(link);
    KIVO_CRITICAL_ENTER();
    // Called from the object side, also from interrupts; a direction with no subscriber is
    // ignored.
    if(event == KivoEventLoopEventIn) {
        if(link->item_in) item_notify(link->item_in);
    } else if(event == KivoEventLoopEventOut) {
        if(link->item_out) item_notify(link->item_out);
    } else {
        kivo_crash(nullptr);
    }
    KIVO_CRITICAL_EXIT();
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

static bool kivo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    kivo_assert(context);
    // Only the exit signal is handled: it stops the loop and returns true, while any other signal
    // returns false.
    if(signal == KivoSignalExit) {
        kivo_event_loop_stop((KivoEventLoop*)context);
        return true;
    }
    return false;
}

KivoEventLoop* kivo_event_loop_alloc(void) {
    // The loop belongs to the calling thread; run, free and the subscription calls check that they
    // run on it.
    KivoThread* thread = kivo_thread_get_current();
    kivo_check(thread);

    KivoEventLoop* instance = (KivoEventLoop*)malloc(sizeof(KivoEventLoop));
    instance->thread_id = kivo_thread_get_current_id();
    instance->state = KivoEventLoopStateStopped;
    instance->waiting_list.init();
    kivo_event_loop_timer_init(instance);
    kivo_event_loop_tick_init(instance);

    TaskHandle_t task = (TaskHandle_t)instance->thread_id;
    // Clears the state and every bit left at this notify index by earlier use of the task, so the
    // first wait does not wake for nothing.
    xTaskGenericNotifyStateClear(task, KIVO_EVENT_LOOP_NOTIFY_INDEX);
    ulTaskGenericNotifyValueClear(task, KIVO_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFu);

    // A signal callback the thread already has is never replaced.
    if(kivo_thread_get_signal_callback(thread) == nullptr) {
        kivo_thread_set_signal_callback(thread, kivo_event_loop_signal_callback, instance);
    }
    return instance;
}

// Detaches and releases one subscription that its owner left behind.
static void item_discard(KivoEventLoopItem* item) {
    KivoEventLoopLink* link = item_link(item);
    KIVO_CRITICAL_ENTER();
    // The direction bits of the event pick the link slot of this item; a slot already held by
    // another item is left alone.
    if((item->event & KivoEventLoopEventMask) == KivoEventLoopEventIn) {
        if(link->item_in == item) link->item_in = nullptr;
    } else {
        if(link->item_out == item) link->item_out = nullptr;
    }
    if(KivoList::linked(&item->WaitingList)) KivoList::unlink(&item->WaitingList);
    KIVO_CRITICAL_EXIT();
    free(item);
}

void kivo_event_loop_free(KivoEventLoop* instance) {
    kivo_event_loop_check_owner(instance);
    kivo_check(instance->state == KivoEventLoopStateStopped);

    KivoThread* thread = kivo_thread_get_current();
    // The thread's callback is cleared only when it is the one alloc installed.
    if(kivo_thread_get_signal_callback(thread) == kivo_event_loop_signal_callback) {
        kivo_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Timer requests still queued are applied first, so the check below sees every timer that was
    // started.
    kivo_event_loop_process_timer_queue(instance);
    kivo_check(!kivo_event_loop_timer_has_active(instance));
    kivo_check(instance->waiting_list.empty());

    // Subscriptions still present are detached from their objects, so that a later
    // put or release on the object does not reach a released item.
    for(size_t i = 0; i < instance->tree.count; i++) {
        item_discard(instance->tree.items[i]);
    }
    free(instance->tree.items);

    uint32_t flags = 0;
    // A zero-timeout wait drains and clears the remaining notification bits; any leftovers are
    // only logged.
    if(xTaskGenericNotifyWait(KIVO_EVENT_LOOP_NOTIFY_INDEX, 0, 0xFFFFFFFFu, &flags, 0) == pdTRUE && flags) {
        KIVO_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);
    }
    free(instance);
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

static void kivo_event_loop_object_subscribe(
    KivoEventLoop* instance,
    KivoEventLoopObject* object,
    const KivoEventLoopContract* contract,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* callback_context) {
    kivo_event_loop_check_owner(instance);
    kivo_check(object);
    kivo_check(callback);
    kivo_assert(contract && contract->get_link && contract->get_level);
    // Each object may be subscribed once per loop, whatever the direction.
    kivo_check(tree_find(&instance->tree, object) == nullptr);

    KivoEventLoopEvent direction = (KivoEventLoopEvent)(event & KivoEventLoopEventMask);
    // Only the direction bits are checked here; the edge and once flags ride along in `event`.
    if(direction != KivoEventLoopEventIn && direction != KivoEventLoopEventOut) kivo_crash(nullptr);

    // Allocation is not allowed in a critical section; the index is owner-only anyway.
    KivoEventLoopItem* item = (KivoEventLoopItem*)malloc(sizeof(KivoEventLoopItem));
    item->owner = instance;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = callback_context;
    // The index is changed only on the owner thread and needs no critical section; the link below
    // is shared and does.
    tree_insert(&instance->tree, item);

    KivoEventLoopLink* link = contract->get_link(object);
    KIVO_CRITICAL_ENTER();
    if(direction == KivoEventLoopEventIn) {
        // A link holds one item per direction, so a second loop subscribing the same object and
        // direction fails this check.
        kivo_check(link->item_in == nullptr);
        link->item_in = item;
    } else {
        kivo_check(link->item_out == nullptr);
        link->item_out = item;
    }
    KIVO_CRITICAL_EXIT();

    // A level-triggered subscription on an object that is already ready is queued at once;
    // otherwise it would wait for a change that may never come.
    if(!(event & KivoEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        item_notify(item);
    }
}

void kivo_event_loop_subscribe_message_queue(
    KivoEventLoop* instance,
    KivoMessageQueue* message_queue,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context) {
    kivo_event_loop_object_subscribe(
        instance, message_queue, &kivo_message_queue_event_loop_contract, event, callback, context);
}

void kivo_event_loop_subscribe_semaphore(
    KivoEventLoop* instance,
    KivoSemaphore* semaphore,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context) {
    kivo_event_loop_object_subscribe(instance, semaphore, &kivo_semaphore_event_loop_contract, event, callback, context);
}

void kivo_event_loop_subscribe_stream_buffer(
    KivoEventLoop* instance,
    KivoStreamBuffer* stream_buffer,
    KivoEventLoopEvent event,
    KivoEventLoopEventCallback callback,
    void* context) {
    kivo_event_loop_object_subscribe(
        instance, stream_buffer, &kivo_stream_buffer_event_loop_contract, event, callback, context);
}

void kivo_event_loop_unsubscribe(KivoEventLoop* instance, KivoEventLoopObject* object) {
    kivo_event_loop_check_owner(instance);
    kivo_check(object);
    KivoEventLoopItem* item = tree_remove(&instance->tree, object);
    kivo_check(item);
    kivo_check(item->owner == instance);

    KivoEventLoopLink* link = item_link(item);
    KIVO_CRITICAL_ENTER();
    if((item->event & KivoEventLoopEventMask) == KivoEventLoopEventIn) {
        kivo_check(link->item_in == item);
        link->item_in = nullptr;
    } else {
        kivo_check(link->item_out == item);
        link->item_out = nullptr;
    }
    // A queued notification is dropped along with the subscription.
    if(KivoList::linked(&item->WaitingList)) KivoList::unlink(&item->WaitingList);
    KIVO_CRITICAL_EXIT();

    // The item whose callback is running is not freed here: a cleared owner marks it, item_process
    // then returns FreeLater, and process_waiting_list frees it after the callback.
    if(item == instance->current_item) {
        item->owner = nullptr; // released after its callback returns
    } else {
        free(item);
    }
}

// ---------------------------------------------------------------------------
// Custom events
// ---------------------------------------------------------------------------

void kivo_event_loop_set_custom_event_callback(
    KivoEventLoop* instance,
    KivoEventLoopCustomCallback callback,
    void* context) {
    kivo_event_loop_check_owner(instance);
    kivo_check(callback);
    instance->custom.callback = callback;
    instance->custom.context = context;
    // Events raised before any callback was set are still stored; the notify has the loop deliver
    // them now.
    if(instance->custom.events) kivo_event_loop_notify(instance, KivoEventLoopFlagCustom);
}

void kivo_event_loop_set_custom_event(KivoEventLoop* instance, uint32_t events) {
    kivo_check(instance);
    KIVO_CRITICAL_ENTER();
    // The OR runs under a critical section because interrupts may raise events while the loop
    // takes them; bits set twice before delivery arrive once.
    instance->custom.events = instance->custom.events | events;
    KIVO_CRITICAL_EXIT();
    kivo_event_loop_notify(instance, KivoEventLoopFlagCustom);
}

static void process_custom(KivoEventLoop* instance) {
    // With no callback the events stay stored, and setting a callback later raises the notify for
    // them.
    if(!instance->custom.callback) return;
    KIVO_CRITICAL_ENTER();
    uint32_t events = instance->custom.events;
    // Events are taken and cleared in one step, then delivered outside the critical section so the
    // callback may raise new ones.
    instance->custom.events = 0;
    KIVO_CRITICAL_EXIT();
    if(events) instance->custom.callback(events, instance->custom.context);
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

void kivo_event_loop_stop(KivoEventLoop* instance) {
    kivo_check(instance);
    // Stop only sets a notify bit; the loop leaves at its next wait, after the current pass.
    kivo_event_loop_notify(instance, KivoEventLoopFlagStop);
}

KivoEventLoopState kivo_event_loop_get_state(KivoEventLoop* instance) {
    kivo_check(instance);
    return instance->state;
}

static KivoEventLoopProcessStatus item_process(KivoEventLoop* instance, KivoEventLoopItem* item) {
    KivoEventLoopEvent direction = (KivoEventLoopEvent)(item->event & KivoEventLoopEventMask);
    const bool edge = item->event & KivoEventLoopEventFlagEdge;
    // A level-triggered item whose object is no longer ready gets no call; a one-shot
    // one stays subscribed for the event it has not had yet.
    if(!edge && !item->contract->get_level(item->object, direction)) return KivoEventLoopProcessStatusComplete;

    // current_item lets an unsubscribe, called from the callback or just below, defer freeing this
    // item.
    instance->current_item = item;
    // A one-shot subscription ends before its callback; the item lives until it returns.
    if(item->event & KivoEventLoopEventFlagOnce) kivo_event_loop_unsubscribe(instance, item->object);

    KivoEventLoopProcessStatus status = KivoEventLoopProcessStatusComplete;
    item->callback(item->object, item->callback_context);
    // An item unsubscribed by its callback is not asked again: its object may be gone.
    if(!edge && item->owner && item->contract->get_level(item->object, direction)) {
        // The object is still ready after its callback: the item goes to the back of the waiting
        // list instead of being called again here, so other items get their turn.
        status = KivoEventLoopProcessStatusIncomplete;
    }

    instance->current_item = nullptr;
    // FreeLater overrides Incomplete, so an unsubscribed item is never queued again.
    if(item->owner == nullptr) status = KivoEventLoopProcessStatusFreeLater;
    return status;
}

static void process_waiting_list(KivoEventLoop* instance) {
    KivoListHook* hook;
    {
        KIVO_CRITICAL_ENTER();
        // Exactly one item is taken per call and unlinked under the lock, so a notify during its
        // callback can queue it again.
        hook = instance->waiting_list.first();
        if(hook) KivoList::unlink(hook);
        KIVO_CRITICAL_EXIT();
    }
    if(!hook) return;

    KivoEventLoopItem* item = KIVO_CONTAINER_OF(hook, KivoEventLoopItem, WaitingList);
    KivoEventLoopProcessStatus status = item_process(instance, item);
    switch(status) {
    case KivoEventLoopProcessStatusComplete:
        break;
    case KivoEventLoopProcessStatusIncomplete:
        item_notify(item);
        break;
    case KivoEventLoopProcessStatusFreeLater:
        free(item);
        break;
    default:
        kivo_crash(nullptr);
    }

    bool more;
    {
        KIVO_CRITICAL_ENTER();
        more = !instance->waiting_list.empty();
        KIVO_CRITICAL_EXIT();
    }
    // If items remain, the loop notifies itself so its next wait returns at once; timers and ticks
    // are still handled between two items.
    if(more) kivo_event_loop_notify(instance, KivoEventLoopFlagEvent);
}

void kivo_event_loop_run(KivoEventLoop* instance) {
    kivo_event_loop_check_owner(instance);
    kivo_event_loop_tick_start(instance);
    instance->state = KivoEventLoopStateRunning;

    while(true) {
        // The wait lasts until the nearer of the next timer deadline and the next tick deadline.
        uint32_t wait = kivo_event_loop_timer_get_wait_time(instance);
        uint32_t tick_wait = kivo_event_loop_tick_get_wait_time(instance);
        if(tick_wait < wait) wait = tick_wait;

        uint32_t flags = 0;
        // Every loop flag is cleared as the wait returns, so each bit raised since the last wait
        // is acted on once.
        if(xTaskGenericNotifyWait(KIVO_EVENT_LOOP_NOTIFY_INDEX, 0, KivoEventLoopFlagAll, &flags, wait) == pdTRUE) {
            if(flags & KivoEventLoopFlagStop) {
                // The other bits of this notification stay raised for the next run:
                // a queue put or timer request that came with the Stop is not lost.
                const uint32_t rest = flags & (KivoEventLoopFlagAll & ~(uint32_t)KivoEventLoopFlagStop);
                if(rest) kivo_event_loop_notify(instance, rest);
                instance->state = KivoEventLoopStateStopped;
                return;
            }
            // Waiting items come first, then timer requests, then custom events, each only when
            // its bit came with this wake-up.
            if(flags & KivoEventLoopFlagEvent) process_waiting_list(instance);
            if(flags & KivoEventLoopFlagTimer) kivo_event_loop_process_timer_queue(instance);
            // KivoEventLoopFlagPending: nothing defers callbacks in this system.
            if(flags & KivoEventLoopFlagCustom) process_custom(instance);
        }

        // Expired timers are checked on every pass, also after a time-out; the tick is processed
        // only in a pass where no timer expired.
        if(!kivo_event_loop_process_expired_timer(instance)) kivo_event_loop_process_tick(instance);
    }
}
