// Software timers and pended function calls, run by the timer task "TimersSrv".
// Every request travels through the task's 32-entry command queue, so timer
// callbacks and deferred interrupt work run one at a time in that task.
#include "sim/kernel/kernel_internal.h"

#include <cstring>

namespace simk {

namespace {

// One queue entry. A timer command uses id, value and timer; a pended call uses id, function and
// both parameters.
struct Command {
    BaseType_t id;
    TickType_t value;
    TimerImpl* timer;
    PendedFunction_t function;
    void* parameter1;
    uint32_t parameter2;
};

StaticQueue_t command_queue_storage;
// Raw storage for configTIMER_QUEUE_LENGTH entries, handed to xQueueGenericCreateStatic.
uint8_t command_buffer[configTIMER_QUEUE_LENGTH * sizeof(Command)];
QueueHandle_t command_queue;
// Head of the active timers, a doubly linked list in ascending expiry_tick order, so the head is
// the next to expire.
TimerImpl* active_head;

TimerImpl* timer_impl(TimerHandle_t handle) {
    SIMK_ASSERT(handle != nullptr);
    auto* t = reinterpret_cast<TimerImpl*>(handle);
    SIMK_ASSERT(t->magic == kTimerMagic);
    return t;
}

// Does nothing for an inactive timer, so stop and delete may be applied repeatedly.
void unlink_timer(TimerImpl* t) {
    if(!t->active) return;
    if(t->prev) {
        t->prev->next = t->next;
    } else {
        active_head = t->next;
    }
    if(t->next) t->next->prev = t->prev;
    t->next = t->prev = nullptr;
    t->active = false;
}

// Unlinks first, so a restart moves the timer instead of linking it twice. The scan passes entries
// with an equal expiry, so timers due on the same tick fire in the order they were inserted.
void insert_timer(TimerImpl* t, uint64_t expiry_tick) {
    unlink_timer(t);
    t->expiry_tick = expiry_tick;
    TimerImpl* prev = nullptr;
    TimerImpl* cur = active_head;
    while(cur && cur->expiry_tick <= expiry_tick) {
        prev = cur;
        cur = cur->next;
    }
    t->prev = prev;
    t->next = cur;
    if(cur) cur->prev = t;
    if(prev) {
        prev->next = t;
    } else {
        active_head = t;
    }
    t->active = true;
}

// A 32-bit tick stamp taken recently, widened to the 64-bit tick count.
uint64_t widen_tick(TickType_t stamp) {
    uint64_t now = now_tick64();
    // The unsigned 32-bit difference gives the stamp's age even across a wrap. With now
    // 0x100000005 and stamp 0xFFFFFFFE, 5 - 0xFFFFFFFE is 7, and the result is 0xFFFFFFFE.
    return now - uint32_t(TickType_t(now) - stamp);
}

void process_expired() {
    while(active_head && active_head->expiry_tick <= now_tick64()) {
        TimerImpl* t = active_head;
        // An auto-reload timer is re-armed from its scheduled expiry, before its callback runs, so
        // it keeps its phase. After a delay it fires once per missed period in this loop: period
        // 10, expiry 100 and now 125 give calls at 100, 110 and 120, and the next expiry is 130.
        if(t->auto_reload) {
            insert_timer(t, t->expiry_tick + t->period);
        } else {
            unlink_timer(t);
        }
        t->callback(reinterpret_cast<TimerHandle_t>(t));
    }
}

void process_command(const Command& c) {
    // Pended calls carry no timer and run directly.
    if(c.id == tmrCOMMAND_EXECUTE_CALLBACK || c.id == tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR) {
        c.function(c.parameter1, c.parameter2);
        return;
    }
    TimerImpl* t = c.timer;
    if(t->magic != kTimerMagic) return; // deleted meanwhile
    switch(c.id) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_START_DONT_TRACE:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET_FROM_ISR:
        // The period counts from the tick stamped into the command, widened to 64 bits, not from
        // when the task handles it.
        insert_timer(t, widen_tick(c.value) + t->period);
        break;
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
        SIMK_ASSERT(c.value > 0);
        t->period = c.value;
        // A new period counts from now and arms the timer, even one that was stopped.
        insert_timer(t, now_tick64() + t->period);
        break;
    case tmrCOMMAND_STOP:
    case tmrCOMMAND_STOP_FROM_ISR:
    case tmrCOMMAND_DELETE:
        unlink_timer(t);
        break;
    default:
        SIMK_ASSERT(false);
    }
}

void timer_task_main(void*) {
    for(;;) {
        process_expired();
        // With no active timer the task waits indefinitely. Otherwise it waits the ticks left to
        // the nearest expiry, 0 when that is already due, capped below portMAX_DELAY so a distant
        // expiry is not taken as waiting forever.
        TickType_t wait = portMAX_DELAY;
        if(active_head) {
            uint64_t now = now_tick64();
            uint64_t left = active_head->expiry_tick > now ? active_head->expiry_tick - now : 0;
            wait = left >= portMAX_DELAY ? portMAX_DELAY - 1 : TickType_t(left);
        }
        Command c;
        if(xQueueReceive(command_queue, &c, wait) == pdPASS) {
            // Expiries already due run before the command, so the command does not act on a timer
            // that should have fired first.
            process_expired();
            process_command(c);
        }
    }
}

BaseType_t send_command(const Command& c, BaseType_t* woken, TickType_t ticks, bool from_isr) {
    if(!command_queue) timers_init(); // outside a run: commands wait for nobody
    if(from_isr) return xQueueGenericSendFromISR(command_queue, &c, woken, queueSEND_TO_BACK);
    SIMK_ASSERT(g.isr_depth == 0);
    // Before the scheduler runs the send never blocks, since no timer task could drain the queue;
    // a full queue then fails at once.
    return xQueueGenericSend(command_queue, &c, scheduler_running() ? ticks : 0, queueSEND_TO_BACK);
}

} // namespace

void timers_init() {
    active_head = nullptr;
    command_queue = xQueueGenericCreateStatic(
        configTIMER_QUEUE_LENGTH, sizeof(Command), command_buffer, &command_queue_storage, queueQUEUE_TYPE_BASE);
}

void timers_create_task() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    // Task memory comes from the application hook; the assertion stops the run if the hook
    // supplies none.
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    SIMK_ASSERT(tcb != nullptr && stack != nullptr && depth > 0);
    TaskHandle_t handle = xTaskCreateStatic(
        timer_task_main, configTIMER_SERVICE_TASK_NAME, depth, nullptr, configTIMER_TASK_PRIORITY, stack, tcb);
    g.timer_task = tcb_of(handle);
}

// Forgets the active timers; the command queue is left as it is.
void timers_reset() {
    active_head = nullptr;
}

} // namespace simk

using namespace simk;

extern "C" {

TimerHandle_t xTimerCreateStatic(
    const char* pcTimerName,
    TickType_t xTimerPeriodInTicks,
    UBaseType_t uxAutoReload,
    void* pvTimerID,
    TimerCallbackFunction_t pxCallbackFunction,
    StaticTimer_t* pxTimerBuffer) {
    check_on_cpu();
    SIMK_ASSERT(pxTimerBuffer != nullptr && pxCallbackFunction != nullptr);
    SIMK_ASSERT(xTimerPeriodInTicks > 0);
    auto* t = reinterpret_cast<TimerImpl*>(pxTimerBuffer);
    // The buffer is zeroed, so the timer starts inactive and unlinked.
    memset(t, 0, sizeof(*t));
    t->magic = kTimerMagic;
    t->name = pcTimerName;
    t->period = xTimerPeriodInTicks;
    t->auto_reload = uxAutoReload != 0;
    t->id = pvTimerID;
    t->callback = pxCallbackFunction;
    return reinterpret_cast<TimerHandle_t>(t);
}

BaseType_t xTimerGenericCommand(
    TimerHandle_t xTimer,
    BaseType_t xCommandID,
    TickType_t xOptionalValue,
    BaseType_t* pxHigherPriorityTaskWoken,
    TickType_t xTicksToWait) {
    check_on_cpu();
    TimerImpl* t = timer_impl(xTimer);
    if(xCommandID == tmrCOMMAND_CHANGE_PERIOD || xCommandID == tmrCOMMAND_CHANGE_PERIOD_FROM_ISR) {
        SIMK_ASSERT(xOptionalValue > 0);
    }
    Command c{xCommandID, xOptionalValue, t, nullptr, nullptr, 0};
    // Command ids from tmrFIRST_FROM_ISR_COMMAND on take the interrupt path, which never waits and
    // ignores xTicksToWait.
    return send_command(c, pxHigherPriorityTaskWoken, xTicksToWait, xCommandID >= tmrFIRST_FROM_ISR_COMMAND);
}

void* pvTimerGetTimerID(TimerHandle_t xTimer) {
    return timer_impl(xTimer)->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    timer_impl(xTimer)->id = pvNewID;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    return timer_impl(xTimer)->active ? pdTRUE : pdFALSE;
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
    return timer_impl(xTimer)->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    return timer_impl(xTimer)->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    // The 64-bit expiry is truncated to the tick type.
    return TickType_t(timer_impl(xTimer)->expiry_tick);
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    // Null until timers_create_task has run.
    return g.timer_task ? reinterpret_cast<TaskHandle_t>(g.timer_task->handle) : nullptr;
}

BaseType_t xTimerPendFunctionCall(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    TickType_t xTicksToWait) {
    check_on_cpu();
    SIMK_ASSERT(xFunctionToPend != nullptr);
    Command c{tmrCOMMAND_EXECUTE_CALLBACK, 0, nullptr, xFunctionToPend, pvParameter1, ulParameter2};
    return send_command(c, nullptr, xTicksToWait, false);
}

BaseType_t xTimerPendFunctionCallFromISR(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    BaseType_t* pxHigherPriorityTaskWoken) {
    check_on_cpu();
    SIMK_ASSERT(xFunctionToPend != nullptr);
    Command c{tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR, 0, nullptr, xFunctionToPend, pvParameter1, ulParameter2};
    // From an interrupt the send never waits; a full queue returns the failure.
    return send_command(c, pxHigherPriorityTaskWoken, 0, true);
}

} // extern "C"
