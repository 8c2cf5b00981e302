// Queues, and the semaphores and mutexes built on them. A semaphore or mutex is a
// queue of zero-size items whose count is the number of available takes; a mutex
// also records its holder, which inherits the priority of its highest waiter.
#include "sim/kernel/kernel_internal.h"

#include <algorithm>
#include <cstring>

namespace simk {

// Turns a handle back into the QueueImpl that lives in the caller's StaticQueue_t buffer; the
// magic check stops a null handle, a buffer never created as a queue, or a queue that vQueueDelete
// has already cleared.
QueueImpl* queue_impl(QueueHandle_t handle) {
    SIMK_ASSERT(handle != nullptr);
    auto* q = reinterpret_cast<QueueImpl*>(handle);
    SIMK_ASSERT(q->magic == kQueueMagic);
    return q;
}

Tcb* queue_mutex_holder(QueueImpl* q) {
    return q->holder;
}

// waitlist_insert keeps each wait list in priority order, highest first and equal priorities in
// arrival order, so the head is the most urgent waiter.
Tcb* queue_top_waiter(QueueImpl* q) {
    return q->receivers.head;
}

// Each mutex the task holds is in held_mutexes through take_mutex, so this loop reaches every one
// of them.
void queue_task_deleted(Tcb* t) {
    // A mutex held by a deleted task stays taken (as on the device) but forgets
    // its holder, so nothing refers to the task any more.
    for(QueueImpl* m : t->held_mutexes) {
        m->holder = nullptr;
        m->recursion = 0;
    }
    t->held_mutexes.clear();
}

static bool is_mutex(const QueueImpl* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// Zeroing the whole struct also leaves count, head, holder, recursion and both wait lists empty,
// which the callers rely on before they set a starting count.
static void init_queue(QueueImpl* q, uint32_t length, uint32_t item_size, uint8_t* storage, uint8_t type) {
    memset(q, 0, sizeof(*q));
    q->magic = kQueueMagic;
    q->type = type;
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
}

// Ring buffer over length slots: a back send writes at (head + count) % length, and a front send
// first steps head back one. With length 4, head 0 and count 2, a back send writes slot 2; a front
// send moves head to 3 and writes there. Overwrite empties the queue first, so on its one slot the
// item lands at head. Count grows even when nothing is copied.
static void copy_in(QueueImpl* q, const void* item, BaseType_t position) {
    if(position == queueOVERWRITE) q->count = 0;
    // Semaphores (item size 0) carry no item; a give passes none.
    if(q->item_size && item) {
        uint32_t index;
        if(position == queueSEND_TO_FRONT) {
            q->head = (q->head + q->length - 1) % q->length;
            index = q->head;
        } else {
            index = (q->head + q->count) % q->length;
        }
        memcpy(q->storage + size_t(index) * q->item_size, item, q->item_size);
    }
    q->count++;
}

// Reads the item at head; only a removing read advances head (zero-size queues keep head at 0) and
// lowers count, so a peek leaves the queue as it was.
static void copy_out(QueueImpl* q, void* buffer, bool remove) {
    if(q->item_size && buffer) memcpy(buffer, q->storage + size_t(q->head) * q->item_size, q->item_size);
    if(remove) {
        if(q->item_size) q->head = (q->head + 1) % q->length;
        q->count--;
    }
}

// holder answers who may give the mutex back; held_mutexes lets a release, a deletion or a
// waiter's time-out find every mutex the task still holds.
static void take_mutex(QueueImpl* q, Tcb* taker) {
    q->holder = taker;
    taker->held_mutexes.push_back(q);
}

// Gives the mutex up: a holder left without mutexes drops what it inherited.
static void release_mutex(QueueImpl* q) {
    Tcb* holder = q->holder;
    q->holder = nullptr;
    q->recursion = 0;
    if(!holder) return;
    auto& held = holder->held_mutexes;
    held.erase(std::find(held.begin(), held.end(), q));
    // The inherited priority drops only once the holder holds no mutex at all.
    disinherit_on_release(holder);
}

} // namespace simk

using namespace simk;

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(
    UBaseType_t uxQueueLength,
    UBaseType_t uxItemSize,
    uint8_t* pucQueueStorage,
    StaticQueue_t* pxStaticQueue,
    uint8_t ucQueueType) {
    check_on_cpu();
    SIMK_ASSERT(pxStaticQueue != nullptr && uxQueueLength > 0);
    // Storage is given exactly when items have a size: semaphores and mutexes carry no storage.
    SIMK_ASSERT((uxItemSize == 0) == (pucQueueStorage == nullptr));
    auto* q = reinterpret_cast<QueueImpl*>(pxStaticQueue);
    init_queue(q, uint32_t(uxQueueLength), uint32_t(uxItemSize), pucQueueStorage, ucQueueType);
    return reinterpret_cast<QueueHandle_t>(q);
}

// A mutex is a one-slot queue of zero-size items that starts full: count 1 means free, and a take
// brings it to 0.
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    SIMK_ASSERT(ucQueueType == queueQUEUE_TYPE_MUTEX || ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    QueueHandle_t handle = xQueueGenericCreateStatic(1, 0, nullptr, pxStaticQueue, ucQueueType);
    queue_impl(handle)->count = 1;
    return handle;
}

// The queue length is the largest count. For example, with max 3 and initial 1, one take passes, a
// second blocks, and gives can raise the count back to 3.
QueueHandle_t xQueueCreateCountingSemaphoreStatic(
    UBaseType_t uxMaxCount,
    UBaseType_t uxInitialCount,
    StaticQueue_t* pxStaticQueue) {
    SIMK_ASSERT(uxMaxCount != 0 && uxInitialCount <= uxMaxCount);
    QueueHandle_t handle =
        xQueueGenericCreateStatic(uxMaxCount, 0, nullptr, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    queue_impl(handle)->count = uint32_t(uxInitialCount);
    return handle;
}

// Deleting needs both wait lists empty. A held mutex is released first so that its holder's
// held_mutexes no longer points at it. Clearing magic makes later calls on the handle fail in
// queue_impl.
void vQueueDelete(QueueHandle_t xQueue) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    SIMK_ASSERT(q->senders.head == nullptr && q->receivers.head == nullptr);
    if(q->holder) release_mutex(q);
    q->magic = 0;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    // Resetting a mutex would lose its holder bookkeeping, so only queues and semaphores may be
    // reset.
    SIMK_ASSERT(!is_mutex(q));
    q->count = 0;
    q->head = 0;
    // Only a reset of an existing queue wakes a sender, and only the first. Receivers stay blocked
    // on the now empty queue.
    if(!xNewQueue) yield_if_outranked(wake_first(&q->senders));
    return pdPASS;
}

BaseType_t xQueueGenericSend(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    TickType_t xTicksToWait,
    BaseType_t xCopyPosition) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    SIMK_ASSERT(pvItemToQueue != nullptr || q->item_size == 0);
    SIMK_ASSERT(xCopyPosition != queueOVERWRITE || q->length == 1);
    SIMK_ASSERT(g.isr_depth == 0);
    if(is_mutex(q)) {
        // Before the scheduler runs there is no task to hold a mutex: giving is a
        // no-op. Afterwards only the holder gives a mutex back.
        if(g.current == nullptr) return pdPASS;
        // A mutex send is a give, so only the current holder may make it.
        if(q->holder != g.current) return pdFAIL;
    }
    // Before touching the queue, the caller gives way to a ready task that outranks it, or marks
    // the switch pending where no switch can happen now.
    maybe_preempt();
    // The deadline is worked out once, on the first block. A sender woken by an event that finds
    // the queue full again keeps waiting against its first deadline.
    uint64_t deadline = 0;
    bool timed_out = false;
    for(;;) {
        if(q->count < q->length || xCopyPosition == queueOVERWRITE) {
            bool mutex = is_mutex(q);
            // The give releases the holder before the count goes from 0 to 1, so a woken waiter
            // that retakes the mutex becomes the new holder.
            if(mutex) release_mutex(q);
            copy_in(q, pvItemToQueue, xCopyPosition);
            bool outranked = wake_first(&q->receivers);
            // The release may have dropped the giver's inherited priority below that of a task
            // that was already ready. So after a mutex give the check runs whether or not the
            // woken task outranks the giver.
            if(mutex) {
                maybe_preempt();
            } else {
                yield_if_outranked(outranked);
            }
            return pdPASS;
        }
        // The call gives up without blocking when asked not to wait, after one time-out, or where
        // blocking is impossible (scheduler not running, or in a handler). Only a zero-wait poll
        // is charged time, so a polling loop moves virtual time on.
        if(xTicksToWait == 0 || timed_out || !may_block()) {
            if(xTicksToWait == 0) kernel_call_cost();
            return errQUEUE_FULL;
        }
        if(deadline == 0) deadline = deadline_for(xTicksToWait);
        WakeReason reason = block_current(&q->senders, WaitKind::QueueSend, q, deadline);
        // A task suspended while blocked and then resumed gives up. After a time-out the loop
        // tries once more before the full check above returns.
        if(reason == WakeReason::Resumed) return errQUEUE_FULL;
        if(reason == WakeReason::Timeout) timed_out = true;
    }
}

BaseType_t xQueueGenericSendFromISR(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    BaseType_t* pxHigherPriorityTaskWoken,
    BaseType_t xCopyPosition) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    SIMK_ASSERT(pvItemToQueue != nullptr || q->item_size == 0);
    SIMK_ASSERT(xCopyPosition != queueOVERWRITE || q->length == 1);
    SIMK_ASSERT(!is_mutex(q));
    if(q->count >= q->length && xCopyPosition != queueOVERWRITE) return errQUEUE_FULL;
    copy_in(q, pvItemToQueue, xCopyPosition);
    // Only raises the caller's flag, never clears it. The handler's exit decides on the switch.
    if(wake_first(&q->receivers) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken) {
    return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

static BaseType_t receive(QueueImpl* q, void* buffer, TickType_t ticks, bool remove) {
    SIMK_ASSERT(buffer != nullptr || q->item_size == 0);
    SIMK_ASSERT(g.isr_depth == 0);
    maybe_preempt();
    uint64_t deadline = 0;
    bool timed_out = false;
    bool mutex = is_mutex(q);
    for(;;) {
        // A peek frees nothing, so it wakes no sender. A mutex take wakes none either, because a
        // holder's give always finds the slot free and never waits.
        if(q->count > 0) {
            copy_out(q, buffer, remove);
            if(!remove) return pdPASS;
            if(mutex) {
                take_mutex(q, g.current);
                return pdPASS;
            }
            yield_if_outranked(wake_first(&q->senders));
            return pdPASS;
        }
        if(ticks == 0 || timed_out || !may_block()) {
            if(ticks == 0) kernel_call_cost();
            return errQUEUE_EMPTY;
        }
        if(deadline == 0) deadline = deadline_for(ticks);
        WaitKind kind = mutex ? WaitKind::Mutex : (q->item_size ? WaitKind::QueueReceive : WaitKind::Semaphore);
        // Passing the mutex lets block_current raise the holder to this waiter's priority, and
        // lets a time-out undo that.
        WakeReason reason = block_current(&q->receivers, kind, q, deadline, mutex ? q : nullptr);
        if(reason == WakeReason::Resumed) return errQUEUE_EMPTY;
        if(reason == WakeReason::Timeout) timed_out = true;
    }
}

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    check_on_cpu();
    return receive(queue_impl(xQueue), pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    check_on_cpu();
    return receive(queue_impl(xQueue), pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    SIMK_ASSERT(q->item_size == 0);
    // Before the scheduler starts, the answer comes from the count alone: nothing is taken and no
    // holder is recorded.
    if(is_mutex(q) && g.current == nullptr) {
        // Before the scheduler runs there is no task to hold a mutex.
        return q->count > 0 ? pdPASS : pdFAIL;
    }
    return receive(q, nullptr, xTicksToWait, true);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    SIMK_ASSERT(pvBuffer != nullptr || q->item_size == 0);
    SIMK_ASSERT(!is_mutex(q));
    if(q->count == 0) return pdFAIL;
    copy_out(q, pvBuffer, true);
    if(wake_first(&q->senders) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

// Nested takes by the holder only count depth. A take, take, give, give sequence sets recursion to
// 1, 2, 1, 0, and only the last give sends.
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xMutex);
    SIMK_ASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    if(g.current != nullptr && q->holder == g.current) {
        q->recursion++;
        return pdPASS;
    }
    BaseType_t result = xQueueSemaphoreTake(xMutex, xTicksToWait);
    if(result == pdPASS) q->recursion = 1;
    return result;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xMutex);
    SIMK_ASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    if(g.current == nullptr) return pdPASS;
    if(q->holder != g.current) return pdFAIL;
    // Zero ticks: a holder's give never blocks. The send's release_mutex also clears the holder
    // and recursion.
    if(--q->recursion == 0) xQueueGenericSend(xMutex, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xSemaphore);
    // A mutex whose holder was deleted stays taken but reports no holder.
    if(!is_mutex(q) || !q->holder) return nullptr;
    return reinterpret_cast<TaskHandle_t>(q->holder->handle);
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    return xQueueGetMutexHolder(xSemaphore);
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue) {
    check_on_cpu();
    return queue_impl(xQueue)->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue) {
    return uxQueueMessagesWaiting(xQueue);
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue) {
    check_on_cpu();
    QueueImpl* q = queue_impl(xQueue);
    return q->length - q->count;
}

UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue) {
    return queue_impl(xQueue)->length;
}

UBaseType_t uxQueueGetQueueItemSize(QueueHandle_t xQueue) {
    return queue_impl(xQueue)->item_size;
}

uint8_t ucQueueGetQueueType(QueueHandle_t xQueue) {
    return queue_impl(xQueue)->type;
}

} // extern "C"
