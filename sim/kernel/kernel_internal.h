#pragma once
// Internal state of the simulated CPU. Everything here is touched only by the host
// thread that runs the simulation (the running task's coroutine, or the runner
// before the scheduler starts), except the injection queue, which has its own lock.
#include "kivo/rtos/rtos.h"
#include "sim/kernel/sim_kernel.h"

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <string>
#include <pthread.h>
#include <vector>

namespace simk {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kNsPerTick = 1000000;
constexpr uint64_t kNsPerUs = 1000;

struct Tcb;
struct QueueImpl;

// Tasks waiting on one object: highest priority first, FIFO among equals.
struct WaitList {
    Tcb* head;
    Tcb* tail;
};

enum class TaskState : uint8_t { Ready, Blocked, Suspended, Deleted };
enum class WakeReason : uint8_t { None, Event, Timeout, Resumed };

// What a blocked task waits on, for the deadlock report.
enum class WaitKind : uint8_t { None, Delay, QueueSend, QueueReceive, Mutex, Semaphore, Notification, EventGroup, StreamSend, StreamReceive };

enum NotifyState : uint8_t { kNotifyNone = 0, kNotifyWaiting = 1, kNotifyReceived = 2 };

struct Tcb {
    StaticTask_t* handle;
    char name[configMAX_TASK_NAME_LEN];
    TaskFunction_t entry;
    void* param;
    uint64_t seq; // creation order
    uint8_t base_priority;
    uint8_t priority; // effective (with inheritance)
    TaskState state;
    bool is_idle;

    // ready queue of its priority
    Tcb* rq_prev;
    Tcb* rq_next;
    bool in_ready;

    // blocking
    WaitList* wait_list;
    Tcb* wl_prev;
    Tcb* wl_next;
    WaitKind wait_kind;
    const void* wait_object;
    QueueImpl* wait_mutex; // mutex it is blocked on (priority inheritance chain)
    uint64_t wake_ns; // kNever: no time-out
    uint64_t block_seq;
    WakeReason wake_reason;

    // event group wait parameters and result
    EventBits_t eg_bits;
    bool eg_all;
    bool eg_clear;
    EventBits_t eg_result;

    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    int8_t notify_wait_index;

    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    std::vector<QueueImpl*> held_mutexes;

    // host execution context: a coroutine on the simulation's host thread
    void* fctx; // where it resumes while it does not run
    void* host_stack; // mapping including the guard page
    size_t host_stack_size;
    StackType_t* device_stack; // the stack given at creation (lowest address)
    size_t device_stack_bytes; // its declared size
    size_t stack_limit; // host bytes the task may use: declared size times the allowance
    size_t stack_painted; // host bytes below the top painted at creation
    size_t stack_peak; // deepest use seen so far, in host bytes
    bool stack_overflowed; // reported once
    bool stack_sealed; // figures taken for good (before the end-of-run unwinding)
    bool entered; // its entry function has been called: it has frames to unwind
};

struct DeviceEvent {
    SimKernelEventHandler handler;
    void* context;
    uint16_t exception_number;
    uint8_t priority;
};

struct PendingEvent {
    uint64_t time_ns;
    uint64_t id; // rising: events due at the same time run in the order they were scheduled
    DeviceEvent ev;
};

// Pending device events in time order. A run has only a handful pending at any
// moment (one per serial line direction, a few timers of the models), and most
// are scheduled after all the others and taken from the front, so a sorted array
// beats a tree: no allocation per event once it has grown, and in-order
// iteration for the deliverability checks is a plain scan.
class EventQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    const PendingEvent& operator[](size_t i) const { return items_[head_ + i]; }

    // The slot for a new event due at time_ns; the caller fills in the rest.
    PendingEvent& insert(uint64_t time_ns) {
        // Ids rise, so the new event goes after every event due at the same time.
        size_t i = items_.size();
        while(i > head_ && items_[i - 1].time_ns > time_ns) i--;
        PendingEvent* slot;
        if(i == items_.size()) {
            slot = &items_.emplace_back();
        } else {
            slot = &*items_.emplace(items_.begin() + long(i));
        }
        slot->time_ns = time_ns;
        return *slot;
    }

    void erase_at(size_t i) {
        if(i == 0) {
            // Taking the earliest is the common case: no moving.
            head_++;
            if(head_ == items_.size()) {
                clear();
            } else if(head_ >= 64 && head_ * 2 >= items_.size()) {
                items_.erase(items_.begin(), items_.begin() + long(head_));
                head_ = 0;
            }
            return;
        }
        items_.erase(items_.begin() + long(head_ + i));
    }

    bool erase_id(uint64_t id) {
        for(size_t i = 0; i < size(); i++) {
            if((*this)[i].id == id) {
                erase_at(i);
                return true;
            }
        }
        return false;
    }

    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<PendingEvent> items_; // from head_ on: the pending events, in time order
    size_t head_ = 0;
};

struct ReadyQueue {
    Tcb* head;
    Tcb* tail;
    uint32_t count;
};

// Stack figures of one task, kept after the task is gone (sim_kernel_stack_report).
struct StackRecord {
    std::string name;
    size_t declared;
    size_t host_used;
    bool overflowed;
};

struct Kernel {
    bool in_run;
    bool started;
    bool ending;
    int exit_status;
    SimKernelConfig config;

    uint64_t now_ns;
    Tcb* current; // logical current task (the idle task while the CPU idles)
    Tcb* token; // task whose host thread holds the CPU (null: the runner)
    Tcb* idle;
    Tcb* timer_task;
    std::vector<Tcb*> tasks; // live tasks in creation order
    std::vector<Tcb*> zombies; // deleted tasks whose host thread still has to be joined
    uint64_t next_seq;
    uint64_t next_block_seq;
    uint64_t next_wake_ns; // lower bound of every blocked task's wake_ns
    // A busy-wait that ends before this time meets nothing on its way (no device
    // event, time-out, tick boundary or run limit) and only moves the clock, unless a
    // switch or an injection is pending. Worked out by the full busy-wait; every
    // change that brings one of those earlier lowers it (0: work it out again).
    uint64_t quiet_until_ns;

    ReadyQueue ready[configMAX_PRIORITIES];
    uint32_t ready_bitmap;

    // interrupt state
    uint32_t critical_nesting;
    uint32_t basepri; // 0: not masked
    bool primask;
    uint32_t suspend_all;
    uint32_t isr_depth;
    uint16_t exception_number;
    uint8_t exec_priority; // priority of the running handler (255 in thread mode)
    bool switch_requested; // portYIELD_FROM_ISR inside the current handler
    bool preempt_pending; // a switch was held back (critical section, suspension)

    // The tick interrupt: held back while interrupts are masked or a handler runs
    // (it has the lowest priority); at most one tick stays pending meanwhile, so
    // the tick count falls behind virtual time by the ticks lost that way.
    bool tick_held;
    uint64_t tick_held_since_ns;
    uint64_t ticks_lost;

    EventQueue events;
    uint64_t next_event_id;

    uint64_t switches;
    SimKernelStackHook stack_switched_in; // the device kernel arms the MPU guard here
    SimKernelStackHook stack_overflow; // the fault the MPU guard raises
    std::vector<StackRecord> stack_records; // tasks of the run, gone or alive
    void* runner_fctx; // where the runner resumes when the run ends
    const void* runner_stack_bottom; // the runner's host stack (for the sanitizers)
    size_t runner_stack_size;
    jmp_buf runner_escape;
    bool runner_escape_set;

    // realtime mode
    int64_t realtime_origin_host_ns;
    uint64_t realtime_origin_virtual_ns;
};

extern Kernel g;
extern thread_local Tcb* t_self;

// injection queue (host threads outside the simulation)
struct Injection {
    SimKernelEventHandler handler;
    void* context;
};
extern std::mutex g_inject_mutex;
extern std::condition_variable g_inject_cv;
extern std::vector<Injection> g_injections;
extern std::atomic<bool> g_inject_flag;

// --- scheduler.cpp ---
[[noreturn]] void kernel_assert_failed(const char* condition, const char* file, int line);
#define SIMK_ASSERT(c) \
    do { \
        if(!(c)) ::simk::kernel_assert_failed(#c, __FILE__, __LINE__); \
    } while(0)

Tcb* tcb_of(TaskHandle_t handle); // null handle: current task
// The kernel's tick count (64 bits wide): what the firmware reads as the tick.
inline uint64_t now_tick64() { return (g.tick_held ? g.tick_held_since_ns : g.now_ns) / kNsPerTick - g.ticks_lost; }
void tick_hold_begin();
void tick_hold_end();
bool scheduler_running(); // started and not ending
bool in_isr();
bool masked();
bool may_block(); // a task context that may block now
void check_on_cpu(); // the caller's host thread holds the CPU

void ready_add(Tcb* t);
void ready_remove(Tcb* t);
void waitlist_insert(WaitList* wl, Tcb* t);
void waitlist_remove(Tcb* t);
// Wakes a blocked task. Returns true when it outranks the current task.
bool wake_task(Tcb* t, WakeReason reason);
// Wakes the first waiter of a list (if any); same result as wake_task.
bool wake_first(WaitList* wl);
// Blocks the current task until woken or until deadline_ns (kNever: forever).
// Returns the wake reason.
// A task blocking on a mutex lends its priority to the holder.
WakeReason block_current(WaitList* wl, WaitKind kind, const void* object, uint64_t deadline_ns, QueueImpl* mutex = nullptr);
// Sets the lower bound of the blocked tasks' wake-up times.
inline void set_next_wake(uint64_t ns) {
    g.next_wake_ns = ns;
    if(ns < g.quiet_until_ns) g.quiet_until_ns = ns;
}
// Deadline for a relative time-out in ticks from now.
uint64_t deadline_for(TickType_t ticks);
// The virtual time a polling kernel call, a yield or a tick read costs a task.
void kernel_call_cost();
// Switches to a higher-priority ready task if the current context allows it.
void maybe_preempt();
// Called after a wake-up from a task-level kernel call.
void yield_if_outranked(bool outranked);
void set_effective_priority(Tcb* t, uint8_t priority);
void inherit_priority(Tcb* holder, uint8_t priority, int depth = 0);
void disinherit_after_timeout(Tcb* holder, QueueImpl* mutex);
void disinherit_on_release(Tcb* holder);

// --- objects kept inside the caller-supplied static storage ---
constexpr uintptr_t kQueueMagic = 0x51E0E0E1u;
constexpr uintptr_t kEventGroupMagic = 0xE6E6E6E1u;
constexpr uintptr_t kStreamMagic = 0x5B5B5B51u;
constexpr uintptr_t kTimerMagic = 0x71317131u;

struct QueueImpl {
    uintptr_t magic;
    uint8_t type;
    uint8_t* storage;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t head; // index of the front item
    WaitList senders;
    WaitList receivers; // takers, for semaphores and mutexes
    Tcb* holder; // mutexes
    uint32_t recursion;
};
static_assert(sizeof(QueueImpl) <= sizeof(StaticQueue_t));

struct EventGroupImpl {
    uintptr_t magic;
    EventBits_t bits;
    WaitList waiters;
};
static_assert(sizeof(EventGroupImpl) <= sizeof(StaticEventGroup_t));

struct StreamImpl {
    uintptr_t magic;
    uint8_t* storage;
    size_t length; // storage bytes: capacity + 1
    size_t head; // next byte to read
    size_t tail; // next byte to write
    size_t trigger;
    WaitList readers;
    WaitList writers;
};
static_assert(sizeof(StreamImpl) <= sizeof(StaticStreamBuffer_t));

struct TimerImpl {
    uintptr_t magic;
    const char* name;
    TickType_t period;
    bool auto_reload;
    bool active;
    uint64_t expiry_tick;
    void* id;
    TimerCallbackFunction_t callback;
    TimerImpl* next; // active list, by expiry
    TimerImpl* prev;
};
static_assert(sizeof(TimerImpl) <= sizeof(StaticTimer_t));

// --- queue.cpp ---
void queue_task_deleted(Tcb* t);
Tcb* queue_mutex_holder(QueueImpl* q);
Tcb* queue_top_waiter(QueueImpl* q);
QueueImpl* queue_impl(QueueHandle_t handle);

// --- timers.cpp ---
void timers_init();
void timers_create_task();
void timers_reset();

} // namespace simk
