/*
 * Wraps kernel tasks into threads whose task control block, stack pointer and bookkeeping live in
 * one KivoThread, with the control block at offset zero so the task handle and the thread pointer
 * are the same address. A thread is configured while Stopped, set to Starting by
 * kivo_thread_start, to Running by its body and to Stopping when its callback returns. The body
 * then queues itself for kivo_thread_scrub and suspends; the reaper deletes the task and sets
 * Stopped, after which join returns and free may run. Every state change goes through
 * kivo_thread_set_state, so the state callback sees each one. Standard output is buffered per
 * thread, and thread flags use one notification index of the task.
 */
#include "kivo/core/thread.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/memmgr_heap.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/string.h"
#include "kivo_hal/kivo_hal_memory.h"
#include "kivo/rtos/rtos.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define TAG "KivoThread"

// Kernel resources of a thread: thread-local slot 1 holds the KivoThread,
// notification index 1 carries its flags.
#define THREAD_TLS_INDEX 1
#define THREAD_NOTIFY_INDEX 1
// Largest stack in bytes that kivo_thread_set_stack_size accepts.
#define THREAD_MAX_STACK_SIZE 262140U
// The reaper queue holds at most this many finished threads; a body that finds it full blocks in
// its put until the reaper takes one.
#define THREAD_REAPER_QUEUE_LENGTH 8U

typedef void (*KivoThreadStdinReadCallback)(char* data, size_t size, void* context);

// Bytes collect in buffer until a newline or a flush, then go to write_callback with context, or
// to the log transmitter when no callback is set.
typedef struct {
    KivoThreadStdoutWriteCallback write_callback;
    KivoString* buffer;
    void* context;
} KivoThreadStdout;

typedef struct {
    KivoThreadStdinReadCallback read_callback;
    KivoString* unread_buffer;
    void* context;
} KivoThreadStdin;

struct KivoThread {
    StaticTask_t container; // first: the kernel task handle is the thread's address
    StackType_t* stack_buffer;
    // Volatile because kivo_thread_join polls it from another task while the body and the reaper
    // write it.
    volatile KivoThreadState state;
    // The callback's return value, readable through kivo_thread_get_return_code only once the
    // thread is Stopped.
    int32_t ret;
    KivoThreadCallback callback;
    void* context;
    KivoThreadStateCallback state_callback;
    void* state_context;
    KivoThreadSignalCallback signal_callback;
    void* signal_context;
    // Owned copies made with strdup, freed when replaced and in kivo_thread_free.
    char* name;
    char* appid;
    KivoThreadPriority priority;
    // In bytes; the kernel is given this divided by sizeof(StackType_t).
    size_t stack_size;
    // Allocation balance read when the callback returns, and only when heap tracing was on.
    size_t heap_size;
    KivoThreadStdout output;
    KivoThreadStdin input;
    // Set only for pool threads: it blocks stack changes, join and free, and a return from the
    // callback crashes.
    bool is_service;
    bool heap_trace_enabled;
};

// kivo_thread_start checks that the new handle equals the thread pointer, and
// kivo_thread_get_appid compares the slot with the id; both rely on this layout.
static_assert(offsetof(KivoThread, container) == 0, "the task control block must come first");

// Carries KivoThread pointers from finishing bodies to kivo_thread_scrub; kivo_thread_init must
// create it before any callback returns.
KivoMessageQueue* kivo_thread_scrub_message_queue = NULL;

// The state is stored before the callback runs, so a callback that reads it sees the new value.
// The callback runs on the task making the change: the starter for Starting, the thread for
// Running and Stopping, the reaper for Stopped.
static void kivo_thread_set_state(KivoThread* thread, KivoThreadState state) {
    kivo_assert(thread);
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// Sends all buffered text in one call, then empties the buffer, so a second flush writes nothing.
static void kivo_thread_flush_output(KivoThread* thread) {
    KivoString* buffer = thread->output.buffer;
    size_t size = kivo_string_size(buffer);
    if(size == 0) return;
    if(thread->output.write_callback) {
        thread->output.write_callback(kivo_string_get_cstr(buffer), size, thread->output.context);
    } else {
        kivo_log_tx((const uint8_t*)kivo_string_get_cstr(buffer), size);
    }
    kivo_string_reset(buffer);
}

// Entry of every thread's kernel task; it never returns to the kernel, because after queuing
// itself for the reaper it suspends until deleted.
static void kivo_thread_body(void* context) {
    kivo_check(context);
    KivoThread* thread = (KivoThread*)context;

    kivo_check(pvTaskGetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX) == NULL);
    // kivo_thread_get_current and kivo_thread_get_appid read the thread back from this slot.
    vTaskSetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX, thread);

    kivo_check(thread->state == KivoThreadStateStarting);
    kivo_thread_set_state(thread, KivoThreadStateRunning);

    // Tracing is switched on from inside the new task, so the callback's allocations are counted
    // to this thread.
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) kivo_crash("Service threads MUST NOT return");

    // After a short delay the remaining balance is read and logged, as an error when it is not
    // zero, and tracing stops.
    if(thread->heap_trace_enabled) {
        kivo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        const char* name = thread->name ? thread->name : "Thread";
        if(thread->heap_size) {
            KIVO_LOG_E(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        } else {
            KIVO_LOG_I(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        }
        memmgr_heap_disable_thread_trace(thread);
    }

    kivo_check(thread->state == KivoThreadStateRunning);
    // Text left without a trailing newline is written before the state changes, so it comes out
    // before a Stopping callback runs.
    kivo_thread_flush_output(thread);
    kivo_thread_set_state(thread, KivoThreadStateStopping);

    // The thread hands its own pointer to the reaper and suspends; the reaper deletes this task,
    // so the crash below runs only if the task is resumed.
    kivo_check(kivo_message_queue_put(kivo_thread_scrub_message_queue, &thread, KivoWaitForever) == KivoStatusOk);
    vTaskSuspend(NULL);
    kivo_crash("You are doing it wrong");
}

// Before the scheduler starts the application id is "driver"; afterwards it is the creating
// thread's id, or "unknown" when there is no such thread or id. In tree mode a thread created by a
// thread takes its parent's tracing setting.
static void kivo_thread_init_common(KivoThread* thread) {
    thread->output.buffer = kivo_string_alloc();
    thread->input.unread_buffer = kivo_string_alloc();

    KivoThread* parent = NULL;
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        parent = kivo_thread_get_current();
        kivo_thread_set_appid(thread, (parent && parent->appid) ? parent->appid : "unknown");
    } else {
        kivo_thread_set_appid(thread, "driver");
    }

    thread->priority = KivoThreadPriorityNormal;

    KivoHalMemoryHeapTrackMode mode = kivo_hal_memory_get_heap_track_mode();
    if(mode == KivoHalMemoryHeapTrackModeAll) {
        thread->heap_trace_enabled = true;
    } else if(mode == KivoHalMemoryHeapTrackModeTree) {
        if(xTaskGetCurrentTaskHandle() == NULL) {
            thread->heap_trace_enabled = false;
        } else if(parent) {
            thread->heap_trace_enabled = parent->heap_trace_enabled;
        }
    } else {
        thread->heap_trace_enabled = false;
    }
}

// Name, stack size, callback and context must still be set before kivo_thread_start.
KivoThread* kivo_thread_alloc(void) {
    KivoThread* thread = (KivoThread*)malloc(sizeof(KivoThread));
    kivo_thread_init_common(thread);
    return thread;
}

// stack_size is in bytes and must pass the checks of kivo_thread_set_stack_size.
KivoThread* kivo_thread_alloc_ex(const char* name, uint32_t stack_size, KivoThreadCallback callback, void* context) {
    KivoThread* thread = kivo_thread_alloc();
    kivo_thread_set_name(thread, name);
    kivo_thread_set_stack_size(thread, stack_size);
    kivo_thread_set_callback(thread, callback);
    kivo_thread_set_context(thread, context);
    return thread;
}

// The memset makes the state Stopped, which is value 0, as kivo_thread_set_name requires. The
// stack size is stored directly because kivo_thread_set_stack_size refuses service threads.
KivoThread* kivo_thread_alloc_service(const char* name, uint32_t stack_size, KivoThreadCallback callback, void* context) {
    KivoThread* thread = (KivoThread*)memmgr_alloc_from_pool(sizeof(KivoThread));
    memset(thread, 0, sizeof(KivoThread));
    kivo_thread_init_common(thread);
    thread->stack_size = stack_size;
    thread->stack_buffer = (StackType_t*)memmgr_alloc_from_pool(stack_size);
    thread->is_service = true;
    kivo_thread_set_name(thread, name);
    kivo_thread_set_callback(thread, callback);
    kivo_thread_set_context(thread, context);
    return thread;
}

// Only valid once the reaper has set Stopped, which happens after the task is deleted, so the
// kernel no longer uses the control block or stack.
void kivo_thread_free(KivoThread* thread) {
    kivo_check(thread);
    kivo_check(!thread->is_service);
    kivo_check(thread->state == KivoThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    kivo_string_free(thread->output.buffer);
    kivo_string_free(thread->input.unread_buffer);
    free(thread);
}

// This setter and the others that check for Stopped work only before start or after the reaper
// finishes; a null name is kept as null, and the body then logs "Thread".
void kivo_thread_set_name(KivoThread* thread, const char* name) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    free(thread->name);
    thread->name = name ? strdup(name) : NULL;
}

// A null id makes kivo_thread_get_appid report "system".
void kivo_thread_set_appid(KivoThread* thread, const char* appid) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    free(thread->appid);
    thread->appid = appid ? strdup(appid) : NULL;
}

// Each call replaces the stack with a new heap buffer; for example, 4096 bytes with a 4-byte
// StackType_t gives the kernel a depth of 1024 at start.
void kivo_thread_set_stack_size(KivoThread* thread, size_t stack_size) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    kivo_check(stack_size > 0U && stack_size <= THREAD_MAX_STACK_SIZE);
    kivo_check(stack_size % sizeof(StackType_t) == 0U);
    kivo_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = (StackType_t*)malloc(stack_size);
    thread->stack_size = stack_size;
}

void kivo_thread_set_callback(KivoThread* thread, KivoThreadCallback callback) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    thread->callback = callback;
}

void kivo_thread_set_context(KivoThread* thread, void* context) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    thread->context = context;
}

void kivo_thread_set_priority(KivoThread* thread, KivoThreadPriority priority) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    kivo_check(priority <= KivoThreadPriorityIsr);
    thread->priority = priority;
}

void kivo_thread_set_state_callback(KivoThread* thread, KivoThreadStateCallback callback) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    thread->state_callback = callback;
}

void kivo_thread_set_state_context(KivoThread* thread, void* context) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    thread->state_context = context;
}

// Allowed on a stopped thread or by the thread itself, so no other task touches its buffer while
// it runs; text already buffered goes to the old destination first.
void kivo_thread_set_stdout_callback(KivoThread* thread, KivoThreadStdoutWriteCallback callback, void* context) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped || thread == kivo_thread_get_current());
    kivo_thread_flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void kivo_thread_set_signal_callback(KivoThread* thread, KivoThreadSignalCallback callback, void* context) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped || thread == kivo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

KivoThreadSignalCallback kivo_thread_get_signal_callback(const KivoThread* thread) {
    kivo_check(thread);
    return thread->signal_callback;
}

// The callback runs on the calling task, not on the target thread.
bool kivo_thread_signal(const KivoThread* thread, uint32_t signal, void* arg) {
    kivo_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// The state becomes Starting before the task exists, because a higher-priority task may run at
// once and its body checks for Starting.
void kivo_thread_start(KivoThread* thread) {
    kivo_check(thread);
    kivo_check(thread->callback);
    kivo_check(thread->state == KivoThreadStateStopped);
    kivo_check(thread->stack_size > 0U);

    kivo_thread_set_state(thread, KivoThreadStateStarting);

    TaskHandle_t handle = xTaskCreateStatic(
        kivo_thread_body,
        thread->name,
        (uint32_t)(thread->stack_size / sizeof(StackType_t)),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    kivo_check(handle == (TaskHandle_t)thread);
}

// Polls every 2 ticks until the reaper sets Stopped, with no timeout; a thread that was never
// started is already Stopped and returns at once.
bool kivo_thread_join(KivoThread* thread) {
    kivo_check(thread);
    kivo_check(!thread->is_service);
    kivo_check(kivo_thread_get_current() != thread);
    while(thread->state != KivoThreadStateStopped) kivo_delay_tick(2);
    return true;
}

KivoThreadState kivo_thread_get_state(KivoThread* thread) {
    kivo_check(thread);
    return thread->state;
}

int32_t kivo_thread_get_return_code(KivoThread* thread) {
    kivo_check(thread);
    kivo_check(thread->state == KivoThreadStateStopped);
    return thread->ret;
}

// Takes any kernel task handle, not only a KivoThread; a null id gives null.
const char* kivo_thread_get_name(KivoThreadId thread_id) {
    if(thread_id == NULL) return NULL;
    return pcTaskGetName((TaskHandle_t)thread_id);
}

KivoThreadId kivo_thread_get_id(KivoThread* thread) {
    kivo_check(thread);
    return (KivoThreadId)thread;
}

// Null when no task is current; otherwise whatever the current task's slot holds.
KivoThread* kivo_thread_get_current(void) {
    if(xTaskGetCurrentTaskHandle() == NULL) return NULL;
    return (KivoThread*)pvTaskGetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX);
}

KivoThreadId kivo_thread_get_current_id(void) {
    return (KivoThreadId)xTaskGetCurrentTaskHandle();
}

// The slot must point back at the id itself; a task whose slot holds anything else is treated as
// not being a thread.
const char* kivo_thread_get_appid(KivoThreadId thread_id) {
    if(kivo_kernel_is_irq_or_masked() || thread_id == NULL) return "system";
    KivoThread* thread = (KivoThread*)pvTaskGetThreadLocalStoragePointer((TaskHandle_t)thread_id, THREAD_TLS_INDEX);
    if(thread != (KivoThread*)thread_id || thread->appid == NULL) return "system";
    return thread->appid;
}

size_t kivo_thread_get_heap_size(KivoThread* thread) {
    kivo_check(thread);
    return thread->heap_size;
}

bool kivo_thread_is_service(const KivoThread* thread) {
    kivo_check(thread);
    return thread->is_service;
}

// Changes the running task's priority at once; thread->priority is left as it was, so the next
// start uses the stored value.
void kivo_thread_set_current_priority(KivoThreadPriority priority) {
    kivo_check(priority <= KivoThreadPriorityIsr);
    vTaskPrioritySet(NULL, priority);
}

void kivo_thread_yield(void) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    taskYIELD();
}

// Bits are set with one notification and read back with a second, no-action one, so the result
// includes bits set earlier; for example, a value of 0x1 with 0x4 set gives 0x5. From interrupts,
// the FromISR forms are used and a switch is requested if the set woke a higher-priority task.
uint32_t kivo_thread_flags_set(KivoThreadId thread_id, uint32_t flags) {
    if(thread_id == NULL || (flags & KivoFlagError) != 0U) return (uint32_t)KivoFlagErrorParameter;
    TaskHandle_t task = (TaskHandle_t)thread_id;
    uint32_t rflags = 0;
    if(kivo_kernel_is_irq_or_masked()) {
        BaseType_t yield = pdFALSE;
        xTaskGenericNotifyFromISR(task, THREAD_NOTIFY_INDEX, flags, eSetBits, NULL, &yield);
        xTaskGenericNotifyFromISR(task, THREAD_NOTIFY_INDEX, 0, eNoAction, &rflags, NULL);
        portYIELD_FROM_ISR(yield);
    } else {
        xTaskGenericNotify(task, THREAD_NOTIFY_INDEX, flags, eSetBits, NULL);
        xTaskGenericNotify(task, THREAD_NOTIFY_INDEX, 0, eNoAction, &rflags);
    }
    return rflags;
}

// Waits for any of flags, or all of them with KivoFlagWaitAll; the waited bits are cleared on
// success unless KivoFlagNoClear is given.
uint32_t kivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kivo_kernel_is_irq_or_masked()) return (uint32_t)KivoFlagErrorISR;
    if((flags & KivoFlagError) != 0U) return (uint32_t)KivoFlagErrorParameter;

    // Only the waited bits are cleared, so other bits stay for other waits.
    uint32_t clear = (options & KivoFlagNoClear) ? 0U : flags;
    bool wait_all = (options & KivoFlagWaitAll) != 0U;

    // Bits that an earlier KivoFlagNoClear wait left set carry no pending
    // notification; they satisfy this wait at once.
    uint32_t present = ulTaskGenericNotifyValueClear(NULL, THREAD_NOTIFY_INDEX, 0);
    if(wait_all ? (flags & present) == flags : (flags & present) != 0U) {
        ulTaskGenericNotifyValueClear(NULL, THREAD_NOTIFY_INDEX, clear);
        return present;
    }

    uint32_t rflags = 0;
    uint32_t remaining = timeout;
    uint32_t start = xTaskGetTickCount();
    for(;;) {
        uint32_t value = 0;
        if(xTaskGenericNotifyWait(THREAD_NOTIFY_INDEX, 0, clear, &value, remaining) != pdPASS) {
            // When the timeout is zero, no notification gives Resource rather than Timeout.
            return timeout ? (uint32_t)KivoFlagErrorTimeout : (uint32_t)KivoFlagErrorResource;
        }
        // Wanted bits from earlier wakes are kept, so a wait for all of 0x3 that wakes with 0x1
        // and then 0x2 ends with 0x3.
        rflags = (rflags & flags) | value;
        bool done = wait_all ? (flags & rflags) == flags : (flags & rflags) != 0U;
        if(done) return rflags;
        if(timeout == 0U) return (uint32_t)KivoFlagErrorResource;
        // A wait without limit stays without limit; a limited one keeps its end.
        if(timeout != KivoWaitForever) {
            // Unsigned subtraction stays right across a tick counter wrap; for example, a timeout
            // of 100 with 30 elapsed waits 70 more.
            uint32_t elapsed = xTaskGetTickCount() - start;
            remaining = timeout > elapsed ? timeout - elapsed : 0U;
        }
    }
}

// Outside a thread or in interrupt context bytes go straight to the log transmitter. Otherwise
// each newline flushes, so "a\nb" sends "a\n" and keeps "b"; size is returned in both cases.
size_t kivo_thread_stdout_write(const char* data, size_t size) {
    KivoThread* thread = kivo_thread_get_current();
    if(thread == NULL || kivo_kernel_is_irq_or_masked()) {
        kivo_log_tx((const uint8_t*)data, size);
        return size;
    }
    for(size_t i = 0; i < size; i++) {
        kivo_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n') kivo_thread_flush_output(thread);
    }
    return size;
}

void kivo_thread_stdout_flush(void) {
    KivoThread* thread = kivo_thread_get_current();
    if(thread) kivo_thread_flush_output(thread);
}

void kivo_thread_init(void) {
    kivo_thread_scrub_message_queue = kivo_message_queue_alloc(THREAD_REAPER_QUEUE_LENGTH, sizeof(KivoThread*));
}

// Stopped is set only after the task is deleted, so join and free can go ahead only once the
// kernel no longer uses the control block or stack.
void kivo_thread_scrub(void) {
    for(;;) {
        KivoThread* thread = NULL;
        kivo_check(
            kivo_message_queue_get(kivo_thread_scrub_message_queue, &thread, KivoWaitForever) == KivoStatusOk);
        TaskHandle_t task = (TaskHandle_t)thread;
        // The slot is checked and cleared before the task goes: on this kernel the
        // control block does not outlive the task.
        kivo_check(pvTaskGetThreadLocalStoragePointer(task, THREAD_TLS_INDEX) == thread);
        vTaskSetThreadLocalStoragePointer(task, THREAD_TLS_INDEX, NULL);
        vTaskDelete(task);
        kivo_thread_set_state(thread, KivoThreadStateStopped);
    }
}

// Memory of the kernel's idle task "(-_-)" and timer task "TimersSrv".
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_size) {
    *tcb = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *stack = (StackType_t*)memmgr_alloc_from_pool(128 * sizeof(StackType_t));
    *stack_size = 128;
}

// The depth given to the kernel counts StackType_t words, not bytes.
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_size) {
    *tcb = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *stack = (StackType_t*)memmgr_alloc_from_pool(256 * sizeof(StackType_t));
    *stack_size = 256;
}
