#pragma once
// Threads: kernel tasks with a name, an application id, a body, a stack, a priority
// and a state machine. Finished threads are handed to the reaper (the "Init"
// thread), which deletes their kernel task; only then may the owner join and free
// them.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    KivoThreadStateStopped = 0,
    KivoThreadStateStopping = 1,
    KivoThreadStateStarting = 2,
    KivoThreadStateRunning = 3,
} KivoThreadState;

typedef enum : uint8_t {
    KivoThreadPriorityIdle = 0,
    KivoThreadPriorityInit = 4,
    KivoThreadPriorityLowest = 14,
    KivoThreadPriorityLow = 15,
    KivoThreadPriorityNormal = 16,
    KivoThreadPriorityHigh = 17,
    KivoThreadPriorityHighest = 18,
    KivoThreadPriorityIsr = 31,
} KivoThreadPriority;

typedef struct KivoThread KivoThread;
// The kernel task handle; for a KivoThread its own address.
typedef void* KivoThreadId;

typedef int32_t (*KivoThreadCallback)(void* context);
typedef void (*KivoThreadStateCallback)(KivoThread* thread, KivoThreadState state, void* context);
typedef bool (*KivoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*KivoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);

KivoThread* kivo_thread_alloc(void);
KivoThread* kivo_thread_alloc_ex(const char* name, uint32_t stack_size, KivoThreadCallback callback, void* context);
// A service thread: object and stack from the never-freed pool; never returns,
// never joined or freed.
KivoThread* kivo_thread_alloc_service(const char* name, uint32_t stack_size, KivoThreadCallback callback, void* context);
void kivo_thread_free(KivoThread* thread);

void kivo_thread_set_name(KivoThread* thread, const char* name);
void kivo_thread_set_appid(KivoThread* thread, const char* appid);
void kivo_thread_set_stack_size(KivoThread* thread, size_t stack_size);
void kivo_thread_set_callback(KivoThread* thread, KivoThreadCallback callback);
void kivo_thread_set_context(KivoThread* thread, void* context);
void kivo_thread_set_priority(KivoThread* thread, KivoThreadPriority priority);
void kivo_thread_set_state_callback(KivoThread* thread, KivoThreadStateCallback callback);
void kivo_thread_set_state_context(KivoThread* thread, void* context);
void kivo_thread_set_stdout_callback(KivoThread* thread, KivoThreadStdoutWriteCallback callback, void* context);
void kivo_thread_set_signal_callback(KivoThread* thread, KivoThreadSignalCallback callback, void* context);
KivoThreadSignalCallback kivo_thread_get_signal_callback(const KivoThread* thread);
// Delivers a signal through the thread's signal callback; false when there is none
// or it did not handle the signal.
bool kivo_thread_signal(const KivoThread* thread, uint32_t signal, void* arg);

void kivo_thread_start(KivoThread* thread);
bool kivo_thread_join(KivoThread* thread);
KivoThreadState kivo_thread_get_state(KivoThread* thread);
int32_t kivo_thread_get_return_code(KivoThread* thread);
const char* kivo_thread_get_name(KivoThreadId thread_id);
KivoThreadId kivo_thread_get_id(KivoThread* thread);
KivoThread* kivo_thread_get_current(void);
KivoThreadId kivo_thread_get_current_id(void);
// "system" from interrupts, for a null id and for kernel tasks that are not threads.
const char* kivo_thread_get_appid(KivoThreadId thread_id);
size_t kivo_thread_get_heap_size(KivoThread* thread);
bool kivo_thread_is_service(const KivoThread* thread);
void kivo_thread_set_current_priority(KivoThreadPriority priority);
void kivo_thread_yield(void);

// Thread flags (notification index 1 of the task).
uint32_t kivo_thread_flags_set(KivoThreadId thread_id, uint32_t flags);
uint32_t kivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Buffered standard output of the calling thread (written on newline or when the
// thread ends).
size_t kivo_thread_stdout_write(const char* data, size_t size);
void kivo_thread_stdout_flush(void);

// Start-up support: creates the reaper queue (before the scheduler starts).
void kivo_thread_init(void);
// The reaper loop; never returns (run by the "Init" thread).
[[noreturn]] void kivo_thread_scrub(void);

#ifdef __cplusplus
}
#endif
