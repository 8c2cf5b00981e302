// The simulated CPU: tasks as coroutines on one host thread, virtual time, device
// events in interrupt context, busy-waits, critical sections, runs.
//
// Every task has a host stack of its own and runs as a coroutine (Boost.Context's
// stack switch) on the host thread that called sim_kernel_run: a task switch is a
// user-space stack switch, so it costs nanoseconds and does not depend on the host's
// scheduler or load.
//
// When a run ends, every task that ran and has not returned is unwound before its
// stack goes: it resumes once more where it was suspended, an exception of the
// kernel's own (TaskUnwind) leaves its frames, so destructors of host objects on
// its stack run, and its entry frame catches it and gives the host thread back to
// the runner. A task suspended under an interrupt handler (the run ended in the
// handler) leaves the handler's frames on the interrupt stack first.
#include "sim/kernel/kernel_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define SIMK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMK_ASAN 1
#endif
#endif
#ifdef SIMK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" [[noreturn]] void __kivo_crash_implementation(const char* message) __attribute__((weak));

namespace simk {

Kernel g;
thread_local Tcb* t_self = nullptr;
std::mutex g_inject_mutex;
std::condition_variable g_inject_cv;
std::vector<Injection> g_injections;
std::atomic<bool> g_inject_flag{false};

namespace {

constexpr uintptr_t kTaskMagic = 0x7A5C0DE5u;
constexpr size_t kHostStackSize = 1024 * 1024;
constexpr uint8_t kThreadModePriority = 255;

[[noreturn]] void end_run(int status);
[[noreturn]] void host_misuse(const char* what);
void write_report(const char* text);
void call_on_isr_stack(SimKernelEventHandler handler, void* context);
void run_due_events();
void idle_step();
void reschedule();
void wake_expired();
void poll_injections();

int64_t host_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --- stall guard -------------------------------------------------------------
//
// A host thread that watches virtual time while a run lasts. A task that keeps the
// processor without letting time pass (a loop that polls memory without a kernel
// call, a busy-wait or a cycle-counter read, or one made only of kernel calls that
// cost nothing) freezes the simulation where the device would go on; when virtual
// time stands still for config.stall_guard_ms of host time, outside the simulation's
// own waits for the host, the guard names the task and ends the process.
//
// The host time counted is the processor time of the simulation's thread: a spinning
// task uses it at the rate of the wall clock, while a simulation that does not get
// the processor (a loaded host, a stopped process) uses none and is not taken for a
// stall. The guard looks eight times per stall_guard_ms and costs the simulation's
// thread nothing but the store of the clock it publishes.
//
// Before it reads anything the guard stops the simulation's host thread for good: a
// signal parks it in its handler, so the state the guard reports (and the caller's
// stall_exit hook reads) no longer changes under it. The guard then holds the
// simulated CPU as the runner would after the end of a run (the run is ending:
// nothing blocks, no interrupt runs). The parked thread may hold a host lock (it
// was stopped wherever it was); a watchdog ends the process if the hook does not
// finish in time.

std::atomic<uint64_t> g_guard_now_ns{0}; // virtual time as published for the guard
std::atomic<uint32_t> g_guard_host_waits{0}; // the simulation waits for the host
std::atomic<uint32_t> g_guard_looks{0}; // how often the guard has looked at the clock
std::mutex g_guard_mutex;
std::condition_variable g_guard_cv;
bool g_guard_stop = false;
std::thread g_guard_thread;
pthread_t g_sim_thread; // the host thread that runs the simulation
clockid_t g_sim_cpu_clock; // its processor time
sem_t g_sim_parked; // posted by that thread once it is parked
struct sigaction g_saved_park_action;
constexpr int kStallHookSeconds = 10; // the watchdog over the stall_exit hook

int park_signal() {
    return SIGRTMIN + 4;
}

void park_handler(int) {
    sem_post(&g_sim_parked);
    for(;;) pause();
}

// Stops the simulation's thread where it is; false when it did not stop in time.
bool park_simulation() {
    if(pthread_kill(g_sim_thread, park_signal()) != 0) return false;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    int rc;
    while((rc = sem_timedwait(&g_sim_parked, &deadline)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

inline void set_now(uint64_t ns) {
    g.now_ns = ns;
    g_guard_now_ns.store(ns, std::memory_order_relaxed);
}

struct HostWait {
    HostWait() { g_guard_host_waits.fetch_add(1, std::memory_order_relaxed); }
    ~HostWait() { g_guard_host_waits.fetch_sub(1, std::memory_order_relaxed); }
};

[[noreturn]] void report_stall(uint64_t stood_ms) {
    const bool parked = park_simulation();
    char text[320];
    const char* what = "the firmware's main";
    const char* task = nullptr;
    char where[96] = "";
    if(g.isr_depth > 0) {
        snprintf(where, sizeof(where), "an interrupt handler (exception %u)", unsigned(g.exception_number));
        what = where;
    } else if(g.current) {
        snprintf(where, sizeof(where), "task \"%s\"", g.current->name);
        what = where;
        task = g.current->name;
    }
    snprintf(
        text,
        sizeof(text),
        "Stall at %llu us (tick %llu): virtual time has stood still for %llu ms of host time; "
        "%s keeps the processor without letting time pass (a loop waiting without a kernel call?)\n",
        (unsigned long long)(g.now_ns / kNsPerUs),
        (unsigned long long)now_tick64(),
        (unsigned long long)stood_ms,
        what);
    if(parked) {
        // The run is over; this thread holds the processor from here on. The parked
        // thread may hold a lock that the report or the hook needs: the watchdog
        // ends the process if they do not finish in time.
        g.ending = true;
        g.exit_status = SIM_KERNEL_EXIT_STALL;
        t_self = g.token;
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(kStallHookSeconds));
            static const char late[] = "pendrix kernel: the stall report did not finish in time\n";
            (void)!write(STDERR_FILENO, late, sizeof(late) - 1);
            _exit(SIM_KERNEL_EXIT_STALL);
        }).detach();
    }
    if(g.config.report_writer) {
        g.config.report_writer(text, g.config.report_context);
    } else {
        fputs(text, stderr);
    }
    int status = SIM_KERNEL_EXIT_STALL;
    if(parked && g.config.stall_exit) status = g.config.stall_exit(text, task, g.config.stall_exit_context);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

int64_t sim_thread_cpu_ns() {
    timespec ts;
    clock_gettime(g_sim_cpu_clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void guard_main(uint32_t stall_ms) {
    const auto period = std::chrono::microseconds(std::max<uint64_t>(1000, uint64_t(stall_ms) * 1000 / 8));
    uint64_t seen = g_guard_now_ns.load(std::memory_order_relaxed);
    int64_t since = sim_thread_cpu_ns();
    std::unique_lock<std::mutex> lock(g_guard_mutex);
    while(!g_guard_stop) {
        g_guard_cv.wait_for(lock, period);
        if(g_guard_stop) break;
        uint64_t now = g_guard_now_ns.load(std::memory_order_relaxed);
        int64_t used = sim_thread_cpu_ns();
        g_guard_looks.fetch_add(1, std::memory_order_release);
        g_guard_looks.notify_all();
        if(now != seen || g_guard_host_waits.load(std::memory_order_relaxed) > 0) {
            seen = now;
            since = used;
            continue;
        }
        if(used - since >= int64_t(stall_ms) * 1000000) report_stall(uint64_t(used - since) / 1000000);
    }
}

void guard_start() {
    g_guard_now_ns.store(g.now_ns, std::memory_order_relaxed);
    if(g.config.stall_guard_ms == 0) return;
    g_sim_thread = pthread_self();
    if(pthread_getcpuclockid(g_sim_thread, &g_sim_cpu_clock) != 0) {
        host_misuse("no processor clock for the simulation's thread");
    }
    sem_init(&g_sim_parked, 0, 0);
    struct sigaction park = {};
    park.sa_handler = park_handler;
    sigemptyset(&park.sa_mask);
    sigaction(park_signal(), &park, &g_saved_park_action);
    g_guard_stop = false;
    g_guard_thread = std::thread(guard_main, g.config.stall_guard_ms);
}

void guard_stop() {
    if(!g_guard_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        g_guard_stop = true;
    }
    g_guard_cv.notify_all();
    g_guard_thread.join();
    sigaction(park_signal(), &g_saved_park_action, nullptr);
    sem_destroy(&g_sim_parked);
}

[[noreturn]] void host_misuse(const char* what) {
    fprintf(stderr, "pendrix kernel: %s\n", what);
    fflush(stderr);
    abort();
}

// --- host stacks -----------------------------------------------------------

namespace fc = boost::context::detail;

void task_entry(fc::transfer_t from);

constexpr uint64_t kStackPaint = 0xA5A5A5A5A5A5A5A5u;
constexpr size_t kStackBand = 256; // painted bytes below the limit that must stay untouched

// Maps the task's host stack (a guard page below it) and paints the part of it the
// task may use, the band below that and a little more, so the deepest touched byte
// can be found.
void host_stack_alloc(Tcb* t, size_t declared) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    t->device_stack_bytes = declared;
    t->stack_limit = declared * SIM_KERNEL_HOST_STACK_ALLOWANCE;
    size_t usable = std::max(kHostStackSize, (t->stack_limit + 256 * 1024 + page - 1) / page * page);
    size_t size = usable + page;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if(map == MAP_FAILED) host_misuse("cannot map a task stack");
    mprotect(map, page, PROT_NONE); // guard page below the stack
    t->host_stack = map;
    t->host_stack_size = size;
    uint8_t* top = static_cast<uint8_t*>(map) + size;
    t->stack_painted = std::min(usable, (t->stack_limit + kStackBand + page + page - 1) / page * page);
    auto* words = reinterpret_cast<uint64_t*>(top - t->stack_painted);
    for(size_t i = 0; i < t->stack_painted / sizeof(uint64_t); i++) words[i] = kStackPaint;
    t->fctx = fc::make_fcontext(top, usable, task_entry);
}

void host_stack_free(Tcb* t) {
    if(!t->host_stack) return;
#ifdef SIMK_ASAN
    // Frames that never returned leave their red zones poisoned; a later mapping at
    // the same address must not inherit them.
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASAN_UNPOISON_MEMORY_REGION(static_cast<uint8_t*>(t->host_stack) + page, t->host_stack_size - page);
#endif
    munmap(t->host_stack, t->host_stack_size);
    t->host_stack = nullptr;
}

size_t host_stack_usable(const Tcb* t) {
    return t->host_stack_size - size_t(sysconf(_SC_PAGESIZE));
}

const void* host_stack_bottom(const Tcb* t) {
    return static_cast<const uint8_t*>(t->host_stack) + (t->host_stack_size - host_stack_usable(t));
}

const uint8_t* host_stack_top(const Tcb* t) {
    return static_cast<const uint8_t*>(t->host_stack) + t->host_stack_size;
}

// Reads stack memory of suspended frames, red zones included.
#ifdef SIMK_ASAN
#define SIMK_NO_ASAN __attribute__((no_sanitize_address))
#else
#define SIMK_NO_ASAN
#endif

// Host bytes of the task's stack touched so far: from the top down to the deepest
// byte that lost its paint (below the painted part: the deepest resident page).
SIMK_NO_ASAN size_t host_stack_used(Tcb* t) {
    if(!t->host_stack) return 0;
    const uint8_t* top = host_stack_top(t);
    const auto* words = reinterpret_cast<const volatile uint64_t*>(top - t->stack_painted);
    size_t n = t->stack_painted / sizeof(uint64_t);
    size_t used = 0;
    // Below the paint the deepest resident page tells (to the page).
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    const uint8_t* bottom = static_cast<const uint8_t*>(host_stack_bottom(t));
    size_t pages = size_t(top - t->stack_painted - bottom) / page;
    std::vector<unsigned char> resident(pages);
    if(pages && mincore(const_cast<uint8_t*>(bottom), pages * page, resident.data()) == 0) {
        for(size_t i = 0; i < pages; i++) {
            if(resident[i] & 1) {
                used = size_t(top - bottom) - i * page;
                break;
            }
        }
    }
    if(used == 0) {
        size_t i = 0;
        while(i < n && words[i] == kStackPaint) i++;
        used = (n - i) * sizeof(uint64_t);
        // The deepest touched word may keep some paint bytes at its low end.
        if(i < n) {
            uint64_t w = words[i];
            size_t b = 0;
            while(b < 8 && uint8_t(w >> (8 * b)) == 0xA5) b++;
            used -= b;
        }
    }
    t->stack_peak = std::max(t->stack_peak, used);
    return t->stack_peak;
}

// Whether the task has gone beyond its allowance: the band of paint below the limit
// was written, or (for the running task) the stack pointer is below the limit.
SIMK_NO_ASAN bool host_stack_over_limit(const Tcb* t, const void* sp) {
    if(!t->host_stack || t->stack_limit == 0) return false;
    const uint8_t* line = host_stack_top(t) - t->stack_limit;
    if(sp && static_cast<const uint8_t*>(sp) < line) return true;
    const auto* band = reinterpret_cast<const volatile uint64_t*>(line - kStackBand);
    for(size_t i = 0; i < kStackBand / sizeof(uint64_t); i++) {
        if(band[i] != kStackPaint) return true;
    }
    return false;
}

void record_stack(Tcb* t) {
    if(!t->host_stack || t->stack_sealed) return;
    size_t used = host_stack_used(t);
    for(StackRecord& r : g.stack_records) {
        if(r.name == t->name) {
            r.declared = std::max(r.declared, t->device_stack_bytes);
            r.host_used = std::max(r.host_used, used);
            r.overflowed = r.overflowed || t->stack_overflowed;
            return;
        }
    }
    g.stack_records.push_back({t->name, t->device_stack_bytes, used, t->stack_overflowed});
}

// --- stack switches ----------------------------------------------------------

// Thrown into a task that the runner resumes at the end of a run; caught in its
// entry frame (and passed on from the interrupt stack to the interrupted task).
struct TaskUnwind {};

// What the runner passes when it resumes a task to unwind it (in place of the null
// that names the runner otherwise).
char g_unwind_request;

inline bool from_runner(const fc::transfer_t& from) {
    return from.data == nullptr || from.data == &g_unwind_request;
}

// A context that was just switched away from: `data` names it (its task, or null
// for the runner), `fctx` is where it resumes.
void note_suspended(fc::transfer_t from) {
    Tcb* t = from_runner(from) ? nullptr : static_cast<Tcb*>(from.data);
    if(t) {
        t->fctx = from.fctx;
    } else {
        g.runner_fctx = from.fctx;
    }
}

#ifdef SIMK_ASAN
void asan_arrived(void* fake_stack, const fc::transfer_t& from) {
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if(from_runner(from)) {
        g.runner_stack_bottom = bottom;
        g.runner_stack_size = size;
    }
}
#endif

// Switches the host thread from the context `self` (a task, or null for the runner)
// to `to`, whose stack is [bottom, bottom + size). Returns when something switches
// back to `self`; with `self_ends` nothing will. A task that the runner resumes to
// unwind it leaves here with TaskUnwind.
void jump(Tcb* self, void* to, const void* bottom, size_t size, bool self_ends) {
#ifdef SIMK_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(self_ends ? nullptr : &fake_stack, bottom, size);
#else
    (void)bottom;
    (void)size;
    (void)self_ends;
#endif
    fc::transfer_t from = fc::jump_fcontext(to, self);
#ifdef SIMK_ASAN
    asan_arrived(fake_stack, from);
#endif
    note_suspended(from);
    if(from.data == &g_unwind_request) throw TaskUnwind{};
}

void jump_to_task(Tcb* self, Tcb* next, bool self_ends) {
    t_self = next;
    jump(self, next->fctx, host_stack_bottom(next), host_stack_usable(next), self_ends);
}

void task_entry(fc::transfer_t from) {
#ifdef SIMK_ASAN
    asan_arrived(nullptr, from);
#endif
    note_suspended(from);
    Tcb* self = t_self;
    if(from.data != &g_unwind_request) {
        self->entered = true;
        try {
            self->entry(self->param);
            kernel_assert_failed("task function returned", __FILE__, __LINE__);
        } catch(const TaskUnwind&) {
            // The run is over and the task's frames are gone.
        }
    }
    t_self = nullptr;
    g.token = nullptr;
    jump(self, g.runner_fctx, g.runner_stack_bottom, g.runner_stack_size, true);
    abort();
}

void switch_to(Tcb* next) {
    Tcb* self = t_self;
    g.current = next;
    if(next == self) return;
    g.token = next;
    g.switches++;
    if(g.stack_switched_in) g.stack_switched_in(next->device_stack);
    jump_to_task(self, next, self->state == TaskState::Deleted);
}

// The running task has gone beyond its stack: on the device its next push into the
// MPU guard at the stack's start faults. Does not return.
[[noreturn]] void stack_fault(Tcb* t) {
    t->stack_overflowed = true;
    size_t used = host_stack_used(t);
    fprintf(stderr,
            "pendrix kernel: task \"%s\" overflowed its stack: %zu host bytes used, more than the %zu allowed for its "
            "%zu declared bytes\n",
            t->name,
            used,
            t->stack_limit,
            t->device_stack_bytes);
    fflush(stderr);
    if(g.stack_overflow) {
        // The memory-management fault, more urgent than any interrupt.
        tick_hold_begin();
        g.isr_depth++;
        g.exception_number = 4;
        g.exec_priority = 0;
        call_on_isr_stack([](void* stack) { g.stack_overflow(stack); }, t->device_stack);
    }
    char text[160];
    snprintf(text, sizeof(text), "Stack overflow in task \"%s\"\n", t->name);
    write_report(text);
    end_run(SIM_KERNEL_EXIT_CRASH);
}

// Checked whenever the running task gives the processor up.
inline void check_stack(Tcb* t) {
    if(t && t->state != TaskState::Deleted && !t->stack_overflowed &&
       host_stack_over_limit(t, __builtin_frame_address(0))) {
        stack_fault(t);
    }
}

void reap_zombies() {
    if(g.zombies.empty()) return;
    for(size_t i = 0; i < g.zombies.size();) {
        Tcb* z = g.zombies[i];
        if(z == t_self) {
            i++;
            continue;
        }
        record_stack(z);
        host_stack_free(z);
        delete z;
        g.zombies.erase(g.zombies.begin() + long(i));
    }
}

// --- device events ---------------------------------------------------------

inline bool deliverable(uint8_t priority) {
    if(g.primask) return false;
    if(g.isr_depth == 0 && g.basepri == 0 && g.critical_nesting == 0) return true; // thread mode, unmasked
    unsigned level = 256;
    if(g.isr_depth > 0) level = g.exec_priority;
    if(g.basepri != 0 || g.critical_nesting > 0) {
        unsigned mask = g.basepri != 0 ? g.basepri : SIM_KERNEL_IRQ_PRIORITY_KERNEL_MASK;
        level = std::min(level, mask);
    }
    return priority < level;
}

// --- the interrupt stack --------------------------------------------------------
//
// Handlers run on a stack of their own, as the device's run on its main stack: what
// they use does not count against the interrupted task's stack. Nested handlers
// (a handler that busy-waits lets more urgent ones in) stay on it.

constexpr size_t kIsrStackSize = 1024 * 1024;
void* g_isr_map = nullptr; // the mapping, a guard page below the stack
void* g_isr_fctx = nullptr; // where the interrupt stack resumes
bool g_on_isr_stack = false;

struct IsrCall {
    SimKernelEventHandler handler;
    void* context;
};

#ifdef SIMK_ASAN
const void* isr_stack_bottom() {
    return static_cast<const uint8_t*>(g_isr_map) + size_t(sysconf(_SC_PAGESIZE));
}
#endif

void isr_stack_entry(fc::transfer_t from) {
#ifdef SIMK_ASAN
    void* fake_stack = nullptr;
#endif
    for(;;) {
#ifdef SIMK_ASAN
        const void* caller_bottom = nullptr;
        size_t caller_size = 0;
        __sanitizer_finish_switch_fiber(fake_stack, &caller_bottom, &caller_size);
#endif
        auto* call = static_cast<IsrCall*>(from.data);
        bool unwinding = false;
        try {
            call->handler(call->context);
        } catch(const TaskUnwind&) {
            // The run ended in this handler: its frames are gone, the interrupted
            // task's go next.
            unwinding = true;
        }
#ifdef SIMK_ASAN
        __sanitizer_start_switch_fiber(unwinding ? nullptr : &fake_stack, caller_bottom, caller_size);
#endif
        from = fc::jump_fcontext(from.fctx, unwinding ? &g_unwind_request : nullptr);
    }
}

void call_on_isr_stack(SimKernelEventHandler handler, void* context) {
    if(g_on_isr_stack || !g.in_run) {
        handler(context);
        return;
    }
    if(!g_isr_map) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        g_isr_map = mmap(nullptr, kIsrStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if(g_isr_map == MAP_FAILED) host_misuse("cannot map the interrupt stack");
        mprotect(g_isr_map, page, PROT_NONE);
        g_isr_fctx = fc::make_fcontext(static_cast<uint8_t*>(g_isr_map) + page + kIsrStackSize, kIsrStackSize, isr_stack_entry);
    }
    IsrCall call{handler, context};
    g_on_isr_stack = true;
#ifdef SIMK_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, isr_stack_bottom(), kIsrStackSize);
#endif
    fc::transfer_t back = fc::jump_fcontext(g_isr_fctx, &call);
#ifdef SIMK_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    g_isr_fctx = back.fctx;
    g_on_isr_stack = false;
    if(back.data == &g_unwind_request) throw TaskUnwind{};
}

void isr_stack_free() {
    if(g_isr_map) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
#ifdef SIMK_ASAN
        ASAN_UNPOISON_MEMORY_REGION(static_cast<uint8_t*>(g_isr_map) + page, kIsrStackSize);
#endif
        munmap(g_isr_map, kIsrStackSize + page);
    }
    g_isr_map = nullptr;
    g_isr_fctx = nullptr;
    g_on_isr_stack = false;
}

void run_isr(SimKernelEventHandler handler, void* context, uint16_t exception_number, uint8_t priority) {
    uint32_t saved_depth = g.isr_depth;
    uint16_t saved_exception = g.exception_number;
    uint8_t saved_priority = g.exec_priority;
    bool saved_request = g.switch_requested;
    Tcb* saved_current = g.current;
    tick_hold_begin();
    g.isr_depth++;
    g.exception_number = exception_number;
    g.exec_priority = priority;
    g.switch_requested = false;
    call_on_isr_stack(handler, context);
    bool requested = g.switch_requested;
    g.isr_depth = saved_depth;
    g.exception_number = saved_exception;
    g.exec_priority = saved_priority;
    g.switch_requested = saved_request || requested;
    g.current = saved_current;
    tick_hold_end();
    if(g.isr_depth == 0 && g.switch_requested) {
        g.switch_requested = false;
        g.preempt_pending = true;
    }
}

// Runs every due event that the current context lets through, in time order.
void run_due_events() {
    if(g.ending) return; // the run is over: no interrupt runs any more
    bool again = true;
    while(again) {
        again = false;
        for(size_t i = 0; i < g.events.size() && g.events[i].time_ns <= g.now_ns; i++) {
            if(!deliverable(g.events[i].ev.priority)) continue;
            DeviceEvent ev = g.events[i].ev;
            g.events.erase_at(i);
            run_isr(ev.handler, ev.context, ev.exception_number, ev.priority);
            again = true;
            break;
        }
    }
}

uint64_t next_deliverable_event_ns() {
    for(size_t i = 0; i < g.events.size(); i++) {
        if(deliverable(g.events[i].ev.priority)) return g.events[i].time_ns;
    }
    return kNever;
}

void poll_injections() {
    if(g.ending || !g_inject_flag.load(std::memory_order_acquire)) return;
    if(!deliverable(SIM_KERNEL_IRQ_PRIORITY_DEFAULT)) return;
    std::vector<Injection> batch;
    {
        std::lock_guard<std::mutex> lock(g_inject_mutex);
        batch.swap(g_injections);
        g_inject_flag.store(false, std::memory_order_release);
    }
    for(auto& inj : batch) run_isr(inj.handler, inj.context, 0, SIM_KERNEL_IRQ_PRIORITY_DEFAULT);
}

// --- time-outs ---------------------------------------------------------------

struct Expired {
    uint64_t wake_ns;
    uint64_t block_seq;
    Tcb* task;
};

void wake_expired() {
    if(g.now_ns < g.next_wake_ns) return;
    // Kept off the running task's stack: on the device the kernel's own work runs
    // on the main stack.
    static Expired expired[64];
    size_t n = 0;
    bool more = true;
    while(more) {
        more = false;
        n = 0;
        uint64_t next = kNever;
        for(Tcb* t : g.tasks) {
            if(t->state != TaskState::Blocked || t->wake_ns == kNever) continue;
            if(t->wake_ns <= g.now_ns) {
                if(n < 64) {
                    expired[n++] = {t->wake_ns, t->block_seq, t};
                } else {
                    more = true;
                }
            } else {
                next = std::min(next, t->wake_ns);
            }
        }
        std::sort(expired, expired + n, [](const Expired& a, const Expired& b) {
            return a.wake_ns != b.wake_ns ? a.wake_ns < b.wake_ns : a.block_seq < b.block_seq;
        });
        for(size_t i = 0; i < n; i++) wake_task(expired[i].task, WakeReason::Timeout);
        set_next_wake(next);
    }
}

uint64_t next_wake_exact() {
    uint64_t next = kNever;
    for(Tcb* t : g.tasks) {
        if(t->state == TaskState::Blocked && t->wake_ns != kNever) next = std::min(next, t->wake_ns);
    }
    return next;
}

// --- idle ------------------------------------------------------------------

void write_report(const char* text) {
    if(g.config.report_writer) {
        g.config.report_writer(text, g.config.report_context);
    } else {
        fputs(text, stderr);
        fflush(stderr);
    }
}

void report_deadlock() {
    char head[160];
    snprintf(
        head,
        sizeof(head),
        "Deadlock at %llu us (tick %llu): every task is blocked forever and nothing is pending\n",
        (unsigned long long)(g.now_ns / kNsPerUs),
        (unsigned long long)now_tick64());
    size_t need = sim_kernel_describe_tasks(nullptr, 0);
    std::vector<char> table(need + 1);
    sim_kernel_describe_tasks(table.data(), table.size());
    std::string text = std::string(head) + table.data();
    write_report(text.c_str());
}

void wait_for_injection_host(int64_t host_deadline_ns) {
    HostWait waiting;
    std::unique_lock<std::mutex> lock(g_inject_mutex);
    while(!g_inject_flag.load(std::memory_order_acquire)) {
        if(host_deadline_ns < 0) {
            g_inject_cv.wait(lock);
        } else {
            int64_t left = host_deadline_ns - host_monotonic_ns();
            if(left <= 0) break;
            g_inject_cv.wait_for(lock, std::chrono::nanoseconds(left));
        }
    }
}

uint64_t realtime_virtual_now() {
    int64_t host = host_monotonic_ns() - g.realtime_origin_host_ns;
    return g.realtime_origin_virtual_ns + uint64_t(std::max<int64_t>(host, 0));
}

// One step of the idle CPU: every task is blocked. Jumps to the next pending time
// (or waits for an injection) and runs what falls due there.
void idle_step() {
    Tcb* saved = g.current;
    g.current = g.idle;
    poll_injections();
    if(g_inject_flag.load(std::memory_order_relaxed) || g.ready_bitmap) {
        g.current = saved;
        return;
    }
    uint64_t next = std::min(g.events.empty() ? kNever : g.events[0].time_ns, next_wake_exact());
    set_next_wake(next_wake_exact());
    if(next == kNever) {
        SimKernelStallAction action = g.config.stall_handler ? g.config.stall_handler(g.config.stall_context) : SimKernelStallDeadlock;
        if(action == SimKernelStallDeadlock) {
            report_deadlock();
            end_run(SIM_KERNEL_EXIT_DEADLOCK);
        }
        wait_for_injection_host(-1);
        if(g.config.realtime) set_now(std::max(g.now_ns, realtime_virtual_now()));
        poll_injections();
        g.current = saved;
        return;
    }
    uint64_t limit = g.config.run_limit_us ? g.config.run_limit_us * kNsPerUs : kNever;
    if(next > limit) {
        set_now(std::max(g.now_ns, limit));
        end_run(g.config.run_limit_status ? g.config.run_limit_status : SIM_KERNEL_EXIT_RUN_LIMIT);
    }
    if(g.config.realtime) {
        int64_t host_deadline = g.realtime_origin_host_ns + int64_t(next - g.realtime_origin_virtual_ns);
        wait_for_injection_host(host_deadline);
        uint64_t v = std::min(realtime_virtual_now(), next);
        set_now(std::max(g.now_ns, v));
        if(g_inject_flag.load(std::memory_order_acquire) && g.now_ns < next) {
            poll_injections();
            g.current = saved;
            return;
        }
    }
    set_now(std::max(g.now_ns, next));
    run_due_events();
    g.current = saved;
}

// --- scheduling ----------------------------------------------------------------

Tcb* highest_ready() {
    if(!g.ready_bitmap) return nullptr;
    int p = 31 - __builtin_clz(g.ready_bitmap);
    return g.ready[p].head;
}

void reschedule() {
    SIMK_ASSERT(t_self != nullptr && g.token == t_self);
    check_stack(t_self);
    for(;;) {
        reap_zombies();
        poll_injections();
        wake_expired();
        Tcb* next = highest_ready();
        if(next) {
            switch_to(next);
            return;
        }
        idle_step();
    }
}

inline bool preemptible_here() {
    return g.in_run && g.started && !g.ending && g.isr_depth == 0 && !masked() && g.suspend_all == 0 &&
           t_self != nullptr && g.token == t_self && g.current == t_self;
}

void rotate_current() {
    Tcb* self = g.current;
    if(self->in_ready && g.ready[self->priority].count > 1) {
        ready_remove(self);
        ready_add(self);
    }
}

void busy_wait_steps(uint64_t ns);

// Works out quiet_until_ns from the state after a busy-wait.
void refresh_quiet_until() {
    if(!g.in_run || g.ending) {
        g.quiet_until_ns = 0;
        return;
    }
    uint64_t quiet = (g.now_ns / kNsPerTick + 1) * kNsPerTick;
    quiet = std::min(quiet, g.next_wake_ns);
    if(!g.events.empty()) quiet = std::min(quiet, g.events[0].time_ns);
    if(g.config.run_limit_us) quiet = std::min(quiet, g.config.run_limit_us * kNsPerUs + 1);
    g.quiet_until_ns = quiet;
}

// The whole busy-wait: every case the quick one in busy_wait_ns_impl leaves.
__attribute__((noinline)) void busy_wait_full(uint64_t ns) {
    busy_wait_steps(ns);
    refresh_quiet_until();
}

// A driver polling a peripheral busy-waits for every byte: most waits meet nothing
// and only move the clock, at the cost of a few comparisons.
inline void busy_wait_ns_impl(uint64_t ns) {
    const uint64_t target = g.now_ns + ns;
    if(target < g.quiet_until_ns && t_self == g.token && !g.preempt_pending &&
       !g_inject_flag.load(std::memory_order_relaxed)) {
        set_now(target);
        return;
    }
    busy_wait_full(ns);
}

void busy_wait_steps(uint64_t ns) {
    check_on_cpu();
    uint64_t target = g.now_ns + ns;
    uint64_t last_tick = now_tick64();
    if(!g.in_run) {
        set_now(target);
        return;
    }
    if(g.ending) return; // unwinding after the end of the run: time stands still
    uint64_t limit = g.config.run_limit_us ? g.config.run_limit_us * kNsPerUs : kNever;
    // The common short wait (a driver polling a peripheral for the next byte): no
    // device event, time-out or tick boundary falls inside it and no switch is
    // pending, so nothing can happen but the clock moving. The loop below would take
    // one step to the same end.
    if(target <= limit && !g.preempt_pending && (g.events.empty() || g.events[0].time_ns > target) &&
       !g_inject_flag.load(std::memory_order_relaxed)) {
        if(!preemptible_here()) {
            set_now(target);
            return;
        }
        if(target < g.next_wake_ns && target < (g.now_ns / kNsPerTick + 1) * kNsPerTick) {
            set_now(target);
            return;
        }
    }
    while(g.now_ns < target) {
        bool sched = preemptible_here();
        if(sched) wake_expired();
        uint64_t step = std::min(target, next_deliverable_event_ns());
        if(sched) {
            // Stop at every tick boundary: the tick is where time slices end and
            // where switches that an interrupt did not request happen.
            step = std::min(step, std::max(g.next_wake_ns, g.now_ns));
            step = std::min(step, (g.now_ns / kNsPerTick + 1) * kNsPerTick);
        }
        if(step > limit) {
            set_now(std::max(g.now_ns, limit));
            end_run(g.config.run_limit_status ? g.config.run_limit_status : SIM_KERNEL_EXIT_RUN_LIMIT);
        }
        set_now(std::max(g.now_ns, step));
        poll_injections();
        run_due_events();
        if(!sched || !preemptible_here()) continue;
        bool tick_crossed = now_tick64() != last_tick;
        last_tick = now_tick64();
        wake_expired();
        Tcb* h = highest_ready();
        if(h && h->priority > g.current->priority && (tick_crossed || g.preempt_pending)) {
            g.preempt_pending = false;
            reschedule();
            last_tick = now_tick64();
        } else if(tick_crossed && g.ready[g.current->priority].count > 1) {
            rotate_current();
            reschedule();
            last_tick = now_tick64();
        }
    }
}

// Unmasking lets held-back events run and held-back switches happen.
void on_unmask() {
    if(masked() || !g.in_run) return;
    tick_hold_end();
    poll_injections();
    run_due_events();
    if(g.isr_depth == 0) maybe_preempt();
}

[[noreturn]] void end_run(int status) {
    if(!g.ending) g.exit_status = status;
    g.ending = true;
    g.quiet_until_ns = 0;
    if(t_self == nullptr) {
        if(!g.runner_escape_set) host_misuse("end of run outside the simulated CPU");
        longjmp(g.runner_escape, 1);
    }
    // Back to the runner, which unwinds this task (and every other one) from here.
    Tcb* self = t_self;
    t_self = nullptr;
    g.token = nullptr;
    jump(self, g.runner_fctx, g.runner_stack_bottom, g.runner_stack_size, false);
    abort();
}

// Resumes a task of the ended run to unwind it; returns when its frames are gone.
void unwind_task(Tcb* t) {
    record_stack(t); // the unwinding's own frames are no use of the task's
    t->stack_sealed = true;
    t_self = t;
    g.token = t;
    g.current = t;
#ifdef SIMK_ASAN
    // A run that ended in an interrupt handler left the task on the interrupt stack.
    const void* bottom = host_stack_bottom(t);
    size_t size = host_stack_usable(t);
    const auto* at = static_cast<const uint8_t*>(t->fctx);
    const auto* isr = g_isr_map ? static_cast<const uint8_t*>(isr_stack_bottom()) : nullptr;
    if(isr && at >= isr && at < isr + kIsrStackSize) {
        bottom = isr;
        size = kIsrStackSize;
    }
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, bottom, size);
#endif
    fc::transfer_t from = fc::jump_fcontext(t->fctx, &g_unwind_request);
#ifdef SIMK_ASAN
    asan_arrived(fake_stack, from);
#endif
    note_suspended(from);
    t_self = nullptr;
    g.token = nullptr;
}

// At the end of a run, on the runner: every task that ran and has not returned
// leaves its frames, the last created first (a task's objects may point at those of
// the task that created it). The kernel state stays as the run left it, with the
// scheduler stopped and interrupts taken away: kernel calls from destructors do not
// block, time stands still and no interrupt runs.
void unwind_tasks() {
    HostWait unwinding; // not a stall, however long destructors take
    g.isr_depth = 0;
    g.exception_number = 0;
    g.exec_priority = kThreadModePriority;
    g.critical_nesting = 0;
    g.basepri = 0;
    g.primask = false;
    g.suspend_all = 0;
    std::vector<Tcb*> tasks(g.tasks.rbegin(), g.tasks.rend());
    for(Tcb* t : tasks) {
        if(t->entered && t->state != TaskState::Deleted && t->host_stack) unwind_task(t);
    }
    g.current = nullptr;
}

Tcb* new_tcb(StaticTask_t* buffer, const char* name, uint8_t priority) {
    Tcb* t = new Tcb();
    t->handle = buffer;
    if(name) {
        strncpy(t->name, name, configMAX_TASK_NAME_LEN - 1);
        t->name[configMAX_TASK_NAME_LEN - 1] = 0;
    }
    t->seq = g.next_seq++;
    t->base_priority = priority;
    t->priority = priority;
    t->state = TaskState::Ready;
    t->wake_ns = kNever;
    t->notify_wait_index = -1;
    buffer->pvDummy[0] = t;
    buffer->pvDummy[1] = reinterpret_cast<void*>(kTaskMagic);
    return t;
}

void reset_kernel_state() {
    g.in_run = false;
    g.started = false;
    g.ending = false;
    g.exit_status = 0;
    g.config = SimKernelConfig{};
    g.now_ns = 0;
    g.current = nullptr;
    g.token = nullptr;
    g.idle = nullptr;
    g.timer_task = nullptr;
    g.tasks.clear();
    g.zombies.clear();
    g.next_seq = 0;
    g.next_block_seq = 0;
    g.next_wake_ns = kNever;
    g.quiet_until_ns = 0;
    for(auto& q : g.ready) q = ReadyQueue{};
    g.ready_bitmap = 0;
    g.critical_nesting = 0;
    g.basepri = 0;
    g.primask = false;
    g.suspend_all = 0;
    g.isr_depth = 0;
    g.exception_number = 0;
    g.exec_priority = kThreadModePriority;
    g.switch_requested = false;
    g.preempt_pending = false;
    g.switches = 0;
    g.stack_switched_in = nullptr;
    g.stack_overflow = nullptr;
    g.stack_records.clear();
    g.runner_escape_set = false;
    g.tick_held = false;
    g.tick_held_since_ns = 0;
    g.ticks_lost = 0;
    g.runner_fctx = nullptr;
    g.runner_stack_bottom = nullptr;
    g.runner_stack_size = 0;
}

void teardown_run() {
    for(Tcb* t : g.tasks) record_stack(t);
    for(Tcb* t : g.zombies) record_stack(t);
    for(Tcb* t : g.tasks) {
        host_stack_free(t);
        delete t;
    }
    for(Tcb* t : g.zombies) {
        host_stack_free(t);
        delete t;
    }
    if(g.idle) delete g.idle;
    isr_stack_free();
    g.events.clear();
    timers_reset();
    {
        std::lock_guard<std::mutex> lock(g_inject_mutex);
        g_injections.clear();
        g_inject_flag.store(false);
    }
    int status = g.exit_status;
    std::vector<StackRecord> stacks;
    stacks.swap(g.stack_records);
    reset_kernel_state();
    g.exit_status = status;
    g.stack_records.swap(stacks);
}

// The test helper's task runs host test code (assertions, containers, strings):
// it gets a stack of a size such code needs.
constexpr uint32_t kRunTaskStackWords = 4096;

struct RunTaskContext {
    void (*entry)(void*);
    void* arg;
    uint8_t priority;
    StaticTask_t tcb;
    StackType_t stack[kRunTaskStackWords];
};

void run_task_entry(void* p) {
    auto* ctx = static_cast<RunTaskContext*>(p);
    ctx->entry(ctx->arg);
    sim_kernel_exit(0);
}

void run_task_main(void* p) {
    auto* ctx = static_cast<RunTaskContext*>(p);
    xTaskCreateStatic(run_task_entry, "Main", kRunTaskStackWords, ctx, ctx->priority, ctx->stack, &ctx->tcb);
    vTaskStartScheduler();
}

} // namespace

// ---------------------------------------------------------------------------
// Internal interface
// ---------------------------------------------------------------------------

void kernel_assert_failed(const char* condition, const char* file, int line) {
    fprintf(stderr, "pendrix kernel: assertion \"%s\" failed at %s:%d\n", condition, file, line);
    fflush(stderr);
    if(__kivo_crash_implementation) __kivo_crash_implementation("FreeRTOS Assert");
    fputs("FreeRTOS Assert\n", stderr);
    sim_kernel_exit(SIM_KERNEL_EXIT_CRASH);
}

Tcb* tcb_of(TaskHandle_t handle) {
    if(handle == nullptr) {
        SIMK_ASSERT(g.current != nullptr);
        return g.current;
    }
    auto* buffer = reinterpret_cast<StaticTask_t*>(handle);
    SIMK_ASSERT(buffer->pvDummy[1] == reinterpret_cast<void*>(kTaskMagic));
    return static_cast<Tcb*>(buffer->pvDummy[0]);
}

bool scheduler_running() {
    return g.in_run && g.started && !g.ending;
}

bool in_isr() {
    return g.isr_depth > 0;
}

bool masked() {
    return g.primask || g.basepri != 0 || g.critical_nesting > 0;
}

bool may_block() {
    return scheduler_running() && g.isr_depth == 0;
}

void check_on_cpu() {
    if(!g.in_run) return;
    if(t_self != g.token) host_misuse("kernel call from a host thread that does not hold the simulated CPU");
}

void ready_add(Tcb* t) {
    ReadyQueue& q = g.ready[t->priority];
    t->rq_next = nullptr;
    t->rq_prev = q.tail;
    if(q.tail) {
        q.tail->rq_next = t;
    } else {
        q.head = t;
    }
    q.tail = t;
    q.count++;
    t->in_ready = true;
    g.ready_bitmap |= 1u << t->priority;
}

void ready_remove(Tcb* t) {
    if(!t->in_ready) return;
    ReadyQueue& q = g.ready[t->priority];
    if(t->rq_prev) {
        t->rq_prev->rq_next = t->rq_next;
    } else {
        q.head = t->rq_next;
    }
    if(t->rq_next) {
        t->rq_next->rq_prev = t->rq_prev;
    } else {
        q.tail = t->rq_prev;
    }
    t->rq_prev = t->rq_next = nullptr;
    t->in_ready = false;
    if(--q.count == 0) g.ready_bitmap &= ~(1u << t->priority);
}

void waitlist_insert(WaitList* wl, Tcb* t) {
    Tcb* after = wl->tail;
    while(after && after->priority < t->priority) after = after->wl_prev;
    t->wait_list = wl;
    t->wl_prev = after;
    t->wl_next = after ? after->wl_next : wl->head;
    if(t->wl_next) {
        t->wl_next->wl_prev = t;
    } else {
        wl->tail = t;
    }
    if(after) {
        after->wl_next = t;
    } else {
        wl->head = t;
    }
}

void waitlist_remove(Tcb* t) {
    WaitList* wl = t->wait_list;
    if(!wl) return;
    if(t->wl_prev) {
        t->wl_prev->wl_next = t->wl_next;
    } else {
        wl->head = t->wl_next;
    }
    if(t->wl_next) {
        t->wl_next->wl_prev = t->wl_prev;
    } else {
        wl->tail = t->wl_prev;
    }
    t->wl_prev = t->wl_next = nullptr;
    t->wait_list = nullptr;
}

static void leave_wait(Tcb* t) {
    QueueImpl* mutex = t->wait_mutex;
    waitlist_remove(t);
    t->wait_mutex = nullptr;
    t->wait_kind = WaitKind::None;
    t->wait_object = nullptr;
    t->wake_ns = kNever;
    if(mutex) {
        Tcb* holder = queue_mutex_holder(mutex);
        if(holder) disinherit_after_timeout(holder, mutex);
    }
}

bool wake_task(Tcb* t, WakeReason reason) {
    if(t->state != TaskState::Blocked) return false;
    leave_wait(t);
    t->wake_reason = reason;
    t->state = TaskState::Ready;
    ready_add(t);
    return g.current != nullptr && t->priority > g.current->priority;
}

bool wake_first(WaitList* wl) {
    if(!wl->head) return false;
    return wake_task(wl->head, WakeReason::Event);
}

WakeReason block_current(WaitList* wl, WaitKind kind, const void* object, uint64_t deadline_ns, QueueImpl* mutex) {
    SIMK_ASSERT(scheduler_running() && g.isr_depth == 0 && !masked() && g.suspend_all == 0);
    Tcb* self = g.current;
    SIMK_ASSERT(self == t_self);
    if(deadline_ns <= g.now_ns) return WakeReason::Timeout;
    ready_remove(self);
    self->state = TaskState::Blocked;
    self->wake_reason = WakeReason::None;
    self->wait_kind = kind;
    self->wait_object = object;
    if(wl) waitlist_insert(wl, self);
    self->wake_ns = deadline_ns;
    self->block_seq = g.next_block_seq++;
    if(deadline_ns < g.next_wake_ns) set_next_wake(deadline_ns);
    if(mutex) {
        self->wait_mutex = mutex;
        Tcb* holder = queue_mutex_holder(mutex);
        if(holder) inherit_priority(holder, self->priority);
    }
    reschedule();
    return self->wake_reason;
}

void kernel_call_cost() {
    if(g.in_run && g.isr_depth == 0) busy_wait_ns_impl(SIM_KERNEL_CALL_COST_NS);
}

uint64_t deadline_for(TickType_t ticks) {
    if(ticks == portMAX_DELAY) return kNever;
    // When the tick count reaches now + ticks, unless more ticks get lost meanwhile
    // (tick_hold_end moves the deadline then).
    return (now_tick64() + ticks + g.ticks_lost) * kNsPerTick;
}

void tick_hold_begin() {
    if(g.tick_held || !g.started) return;
    g.tick_held = true;
    g.tick_held_since_ns = g.now_ns;
}

void tick_hold_end() {
    if(!g.tick_held || masked() || g.isr_depth > 0) return;
    g.tick_held = false;
    uint64_t crossed = g.now_ns / kNsPerTick - g.tick_held_since_ns / kNsPerTick;
    if(crossed <= 1) return; // the one pending tick is taken now
    uint64_t lost = crossed - 1;
    uint64_t count = g.now_ns / kNsPerTick - g.ticks_lost - lost;
    // Tasks wake on the tick count: those not yet due wake that much later.
    uint64_t next = kNever;
    for(Tcb* t : g.tasks) {
        if(t->state != TaskState::Blocked || t->wake_ns == kNever) continue;
        if(t->wake_ns / kNsPerTick - g.ticks_lost > count) t->wake_ns += lost * kNsPerTick;
        next = std::min(next, t->wake_ns);
    }
    set_next_wake(next);
    g.ticks_lost += lost;
}

void maybe_preempt() {
    if(!preemptible_here()) {
        if(g.in_run && g.started) g.preempt_pending = true;
        return;
    }
    g.preempt_pending = false;
    wake_expired();
    Tcb* h = highest_ready();
    if(h && h->priority > g.current->priority) reschedule();
}

void yield_if_outranked(bool outranked) {
    if(outranked || g.preempt_pending) maybe_preempt();
}

void set_effective_priority(Tcb* t, uint8_t priority) {
    if(t->priority == priority) return;
    bool was_ready = t->in_ready;
    if(was_ready) ready_remove(t);
    t->priority = priority;
    if(was_ready) ready_add(t);
    if(t->wait_list) {
        WaitList* wl = t->wait_list;
        waitlist_remove(t);
        waitlist_insert(wl, t);
    }
}

// Priority inheritance as the device kernel does it: a task blocking on a mutex
// raises the holder (and the holder of the mutex that one waits on, along the chain)
// to its own priority. The holder keeps what it inherited until it holds no mutex at
// all; only a waiter giving up (time-out, suspension, deletion) lowers it earlier,
// and only when the holder holds just that one mutex.
void inherit_priority(Tcb* holder, uint8_t priority, int depth) {
    if(holder->priority >= priority) return;
    set_effective_priority(holder, priority);
    if(holder->wait_mutex && depth < 32) {
        Tcb* next = queue_mutex_holder(holder->wait_mutex);
        if(next) inherit_priority(next, priority, depth + 1);
    }
}

void disinherit_after_timeout(Tcb* holder, QueueImpl* mutex) {
    if(holder->held_mutexes.size() != 1 || holder->held_mutexes[0] != mutex) return;
    uint8_t p = holder->base_priority;
    Tcb* top = queue_top_waiter(mutex);
    if(top && top->priority > p) p = top->priority;
    set_effective_priority(holder, p);
}

void disinherit_on_release(Tcb* holder) {
    if(holder->held_mutexes.empty()) set_effective_priority(holder, holder->base_priority);
}

} // namespace simk

using namespace simk;

// ---------------------------------------------------------------------------
// Port layer
// ---------------------------------------------------------------------------
extern "C" {

void vPortEnterCritical(void) {
    check_on_cpu();
    SIMK_ASSERT(g.isr_depth == 0);
    g.critical_nesting++;
    tick_hold_begin();
}

void vPortExitCritical(void) {
    check_on_cpu();
    SIMK_ASSERT(g.critical_nesting > 0);
    if(--g.critical_nesting == 0) on_unmask();
}

uint32_t ulSetInterruptMask(void) {
    check_on_cpu();
    uint32_t previous = g.basepri;
    if(g.basepri == 0 || g.basepri > SIM_KERNEL_IRQ_PRIORITY_KERNEL_MASK) g.basepri = SIM_KERNEL_IRQ_PRIORITY_KERNEL_MASK;
    tick_hold_begin();
    return previous;
}

void vClearInterruptMask(uint32_t ulMask) {
    check_on_cpu();
    g.basepri = ulMask;
    if(masked()) tick_hold_begin();
    on_unmask();
}

void vPortDisableInterrupts(void) {
    check_on_cpu();
    g.primask = true;
    tick_hold_begin();
}

void vPortEnableInterrupts(void) {
    check_on_cpu();
    g.primask = false;
    on_unmask();
}

void vPortYield(void) {
    check_on_cpu();
    if(g.isr_depth > 0) {
        g.switch_requested = true;
        return;
    }
    kernel_call_cost();
    if(!preemptible_here()) {
        if(g.in_run && g.started) g.preempt_pending = true;
        return;
    }
    rotate_current();
    g.preempt_pending = false;
    reschedule();
}

void vPortYieldFromISR(BaseType_t xSwitch) {
    if(!xSwitch) return;
    if(g.isr_depth > 0) {
        g.switch_requested = true;
    } else {
        vPortYield();
    }
}

BaseType_t xPortIsInsideInterrupt(void) {
    return g.isr_depth > 0 ? pdTRUE : pdFALSE;
}

BaseType_t xPortIsInterruptMasked(void) {
    return masked() ? pdTRUE : pdFALSE;
}

void vPortBusyWaitMicroseconds(uint32_t ulMicroseconds) {
    busy_wait_ns_impl(uint64_t(ulMicroseconds) * kNsPerUs);
}

uint32_t ulPortGetCycleCount(void) {
    return sim_kernel_read_cycle_counter();
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    uint32_t ulStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    StackType_t* puxStackBuffer,
    StaticTask_t* pxTaskBuffer) {
    check_on_cpu();
    SIMK_ASSERT(g.in_run && !g.ending);
    SIMK_ASSERT(g.isr_depth == 0);
    SIMK_ASSERT(pxTaskCode != nullptr && puxStackBuffer != nullptr && pxTaskBuffer != nullptr);
    SIMK_ASSERT(uxPriority < configMAX_PRIORITIES);
    SIMK_ASSERT(ulStackDepth > 0);
    Tcb* t = new_tcb(pxTaskBuffer, pcName, uint8_t(uxPriority));
    t->entry = pxTaskCode;
    t->param = pvParameters;
    t->device_stack = puxStackBuffer;
    host_stack_alloc(t, size_t(ulStackDepth) * sizeof(StackType_t));
    g.tasks.push_back(t);
    ready_add(t);
    if(scheduler_running()) yield_if_outranked(t->priority > g.current->priority);
    return reinterpret_cast<TaskHandle_t>(pxTaskBuffer);
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
    check_on_cpu();
    SIMK_ASSERT(g.isr_depth == 0);
    Tcb* t = tcb_of(xTaskToDelete);
    SIMK_ASSERT(!t->is_idle && t != g.timer_task);
    SIMK_ASSERT(t->state != TaskState::Deleted);
    if(t->state == TaskState::Blocked) leave_wait(t);
    ready_remove(t);
    queue_task_deleted(t);
    t->state = TaskState::Deleted;
    t->handle->pvDummy[0] = nullptr; // a stale handle now fails the magic check
    t->handle->pvDummy[1] = nullptr;
    g.tasks.erase(std::find(g.tasks.begin(), g.tasks.end(), t));
    if(t == g.current && scheduler_running()) {
        SIMK_ASSERT(!masked() && g.suspend_all == 0);
        g.zombies.push_back(t);
        reschedule(); // does not return: the host thread leaves
    }
    SIMK_ASSERT(t != t_self);
    record_stack(t);
    host_stack_free(t);
    delete t;
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    check_on_cpu();
    Tcb* t = tcb_of(xTaskToSuspend);
    SIMK_ASSERT(!t->is_idle);
    if(t->state == TaskState::Suspended) return;
    if(t->state == TaskState::Blocked) leave_wait(t);
    ready_remove(t);
    t->state = TaskState::Suspended;
    if(t == g.current && scheduler_running()) {
        SIMK_ASSERT(g.isr_depth == 0 && !masked() && g.suspend_all == 0);
        reschedule();
    }
}

static bool resume_task(Tcb* t) {
    if(t->state != TaskState::Suspended) return false;
    t->state = TaskState::Ready;
    t->wake_reason = WakeReason::Resumed;
    for(auto& s : t->notify_state) {
        if(s == kNotifyWaiting) s = kNotifyNone;
    }
    ready_add(t);
    return g.current != nullptr && t->priority > g.current->priority;
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    check_on_cpu();
    SIMK_ASSERT(xTaskToResume != nullptr);
    Tcb* t = tcb_of(xTaskToResume);
    if(t == g.current) return;
    yield_if_outranked(resume_task(t));
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    check_on_cpu();
    SIMK_ASSERT(xTaskToResume != nullptr);
    return resume_task(tcb_of(xTaskToResume)) ? pdTRUE : pdFALSE;
}

void vTaskDelay(TickType_t xTicksToDelay) {
    check_on_cpu();
    if(!may_block()) return;
    if(xTicksToDelay == 0) {
        vPortYield();
        return;
    }
    block_current(nullptr, WaitKind::Delay, nullptr, deadline_for(xTicksToDelay));
}

BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) {
    check_on_cpu();
    SIMK_ASSERT(pxPreviousWakeTime != nullptr && xTimeIncrement > 0);
    TickType_t now = TickType_t(now_tick64());
    TickType_t wake = *pxPreviousWakeTime + xTimeIncrement;
    TickType_t elapsed = now - *pxPreviousWakeTime;
    *pxPreviousWakeTime = wake;
    if(elapsed >= xTimeIncrement) {
        vPortYield();
        return pdFALSE;
    }
    if(may_block()) block_current(nullptr, WaitKind::Delay, nullptr, deadline_for(wake - now));
    return pdTRUE;
}

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    check_on_cpu();
    SIMK_ASSERT(uxNewPriority < configMAX_PRIORITIES);
    Tcb* t = tcb_of(xTask);
    // A task running on an inherited priority keeps it unless the new one is higher.
    if(t->priority == t->base_priority || uxNewPriority > t->priority) set_effective_priority(t, uint8_t(uxNewPriority));
    t->base_priority = uint8_t(uxNewPriority);
    if(scheduler_running()) maybe_preempt();
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    check_on_cpu();
    return tcb_of(xTask)->priority;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) {
    return uxTaskPriorityGet(xTask);
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    check_on_cpu();
    Tcb* t = tcb_of(xTask);
    if(t == g.current) return eRunning;
    switch(t->state) {
    case TaskState::Ready:
        return eReady;
    case TaskState::Blocked:
        return eBlocked;
    case TaskState::Suspended:
        return eSuspended;
    case TaskState::Deleted:
        return eDeleted;
    }
    return eInvalid;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    check_on_cpu();
    return tcb_of(xTaskToQuery)->name;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    check_on_cpu();
    Tcb* t = tcb_of(xTask);
    if(!t->host_stack) return 0;
    size_t used = (host_stack_used(t) + SIM_KERNEL_HOST_STACK_ALLOWANCE - 1) / SIM_KERNEL_HOST_STACK_ALLOWANCE;
    size_t left = used < t->device_stack_bytes ? t->device_stack_bytes - used : 0;
    return UBaseType_t(left / sizeof(StackType_t));
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    return UBaseType_t(g.tasks.size() + (g.idle ? 1 : 0));
}

void vTaskStartScheduler(void) {
    check_on_cpu();
    if(!g.in_run || g.started || t_self != nullptr) host_misuse("vTaskStartScheduler outside firmware main");
    StaticTask_t* idle_tcb = nullptr;
    StackType_t* idle_stack = nullptr;
    uint32_t idle_depth = 0;
    vApplicationGetIdleTaskMemory(&idle_tcb, &idle_stack, &idle_depth);
    SIMK_ASSERT(idle_tcb != nullptr && idle_stack != nullptr && idle_depth > 0);
    g.idle = new_tcb(idle_tcb, configIDLE_TASK_NAME, tskIDLE_PRIORITY);
    g.idle->is_idle = true;
    timers_create_task();
    g.started = true;
    g.tick_held = false;
    g.critical_nesting = 0;
    g.basepri = 0;
    g.primask = false;
    g.realtime_origin_host_ns = host_monotonic_ns();
    g.realtime_origin_virtual_ns = g.now_ns;
    Tcb* first = highest_ready();
    SIMK_ASSERT(first != nullptr);
    g.current = first;
    g.token = first;
    if(g.stack_switched_in) g.stack_switched_in(first->device_stack);
    jump_to_task(nullptr, first, false);
    // Here again only when the run has ended.
    unwind_tasks();
    longjmp(g.runner_escape, 1);
}

void vTaskSuspendAll(void) {
    check_on_cpu();
    g.suspend_all++;
}

BaseType_t xTaskResumeAll(void) {
    check_on_cpu();
    SIMK_ASSERT(g.suspend_all > 0);
    if(--g.suspend_all > 0 || !scheduler_running()) return pdFALSE;
    uint64_t before = g.switches;
    maybe_preempt();
    return g.switches != before ? pdTRUE : pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void) {
    if(!g.in_run || !g.started) return taskSCHEDULER_NOT_STARTED;
    return g.suspend_all ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    if(!g.in_run || !g.started || !g.current) return nullptr;
    return reinterpret_cast<TaskHandle_t>(g.current->handle);
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    return g.idle ? reinterpret_cast<TaskHandle_t>(g.idle->handle) : nullptr;
}

TickType_t xTaskGetTickCount(void) {
    check_on_cpu();
    kernel_call_cost();
    return TickType_t(now_tick64());
}

TickType_t xTaskGetTickCountFromISR(void) {
    check_on_cpu();
    kernel_call_cost();
    return TickType_t(now_tick64());
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    check_on_cpu();
    SIMK_ASSERT(xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    if(!xTaskToSet && !g.current) return;
    tcb_of(xTaskToSet)->tls[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    check_on_cpu();
    SIMK_ASSERT(xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    if(!xTaskToQuery && !g.current) return nullptr;
    return tcb_of(xTaskToQuery)->tls[xIndex];
}

// ---------------------------------------------------------------------------
// Task notifications
// ---------------------------------------------------------------------------

static BaseType_t notify_common(
    Tcb* t,
    UBaseType_t index,
    uint32_t value,
    eNotifyAction action,
    uint32_t* previous,
    bool* outranked) {
    SIMK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if(previous) *previous = t->notify_value[index];
    uint8_t original = t->notify_state[index];
    t->notify_state[index] = kNotifyReceived;
    BaseType_t result = pdPASS;
    switch(action) {
    case eSetBits:
        t->notify_value[index] |= value;
        break;
    case eIncrement:
        t->notify_value[index]++;
        break;
    case eSetValueWithOverwrite:
        t->notify_value[index] = value;
        break;
    case eSetValueWithoutOverwrite:
        if(original != kNotifyReceived) {
            t->notify_value[index] = value;
        } else {
            result = pdFAIL;
        }
        break;
    case eNoAction:
        break;
    }
    *outranked = false;
    if(original == kNotifyWaiting && t->state == TaskState::Blocked && t->wait_kind == WaitKind::Notification &&
       t->notify_wait_index == int8_t(index)) {
        *outranked = wake_task(t, WakeReason::Event);
    }
    return result;
}

BaseType_t xTaskGenericNotify(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue) {
    check_on_cpu();
    SIMK_ASSERT(xTaskToNotify != nullptr);
    bool outranked = false;
    BaseType_t result =
        notify_common(tcb_of(xTaskToNotify), uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &outranked);
    yield_if_outranked(outranked);
    return result;
}

BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue,
    BaseType_t* pxHigherPriorityTaskWoken) {
    check_on_cpu();
    SIMK_ASSERT(xTaskToNotify != nullptr);
    bool outranked = false;
    BaseType_t result =
        notify_common(tcb_of(xTaskToNotify), uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &outranked);
    if(outranked && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return result;
}

BaseType_t xTaskGenericNotifyWait(
    UBaseType_t uxIndexToWaitOn,
    uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit,
    uint32_t* pulNotificationValue,
    TickType_t xTicksToWait) {
    check_on_cpu();
    SIMK_ASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    SIMK_ASSERT(g.isr_depth == 0 && g.current != nullptr);
    Tcb* self = g.current;
    UBaseType_t i = uxIndexToWaitOn;
    if(self->notify_state[i] != kNotifyReceived) {
        self->notify_value[i] &= ~ulBitsToClearOnEntry;
        self->notify_state[i] = kNotifyWaiting;
        if(xTicksToWait > 0 && may_block()) {
            self->notify_wait_index = int8_t(i);
            block_current(nullptr, WaitKind::Notification, nullptr, deadline_for(xTicksToWait));
            self->notify_wait_index = -1;
        }
    }
    if(pulNotificationValue) *pulNotificationValue = self->notify_value[i];
    BaseType_t result = pdFALSE;
    if(self->notify_state[i] == kNotifyReceived) {
        self->notify_value[i] &= ~ulBitsToClearOnExit;
        result = pdTRUE;
    }
    self->notify_state[i] = kNotifyNone;
    if(result == pdFALSE && xTicksToWait == 0) kernel_call_cost();
    return result;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait) {
    check_on_cpu();
    SIMK_ASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    SIMK_ASSERT(g.isr_depth == 0 && g.current != nullptr);
    Tcb* self = g.current;
    UBaseType_t i = uxIndexToWaitOn;
    if(self->notify_value[i] == 0) {
        self->notify_state[i] = kNotifyWaiting;
        if(xTicksToWait > 0 && may_block()) {
            self->notify_wait_index = int8_t(i);
            block_current(nullptr, WaitKind::Notification, nullptr, deadline_for(xTicksToWait));
            self->notify_wait_index = -1;
        }
    }
    uint32_t value = self->notify_value[i];
    if(value != 0) self->notify_value[i] = xClearCountOnExit ? 0 : value - 1;
    self->notify_state[i] = kNotifyNone;
    if(value == 0 && xTicksToWait == 0) kernel_call_cost();
    return value;
}

void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    BaseType_t* pxHigherPriorityTaskWoken) {
    xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr, pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    check_on_cpu();
    SIMK_ASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb* t = tcb_of(xTask);
    if(t->notify_state[uxIndexToClear] != kNotifyReceived) return pdFAIL;
    t->notify_state[uxIndexToClear] = kNotifyNone;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear) {
    check_on_cpu();
    SIMK_ASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb* t = tcb_of(xTask);
    uint32_t previous = t->notify_value[uxIndexToClear];
    t->notify_value[uxIndexToClear] &= ~ulBitsToClear;
    return previous;
}

// ---------------------------------------------------------------------------
// Simulation interface
// ---------------------------------------------------------------------------

uint64_t sim_kernel_now_us(void) {
    return g.now_ns / kNsPerUs;
}

const uint64_t* const sim_kernel_clock_ns = &g.now_ns;

void sim_kernel_busy_wait_us(uint64_t us) {
    busy_wait_ns_impl(us * kNsPerUs);
}

void sim_kernel_busy_wait_ns(uint64_t ns) {
    busy_wait_ns_impl(ns);
}

uint32_t sim_kernel_read_cycle_counter(void) {
    busy_wait_ns_impl(SIM_KERNEL_CYCLE_READ_COST_NS);
    return uint32_t(g.now_ns * SIM_KERNEL_CPU_MHZ / kNsPerUs);
}

SimKernelEventId sim_kernel_schedule_irq_ns(
    uint64_t time_ns,
    SimKernelEventHandler handler,
    void* context,
    const SimKernelIrq* irq) {
    check_on_cpu();
    if(!handler) host_misuse("device event without handler");
    uint64_t id = ++g.next_event_id;
    // Filled in place, field by field: this runs for every byte on a serial line.
    const uint64_t at = std::max(time_ns, g.now_ns);
    if(at < g.quiet_until_ns) g.quiet_until_ns = at;
    PendingEvent& slot = g.events.insert(at);
    slot.id = id;
    slot.ev.handler = handler;
    slot.ev.context = context;
    slot.ev.exception_number = irq ? irq->exception_number : 0;
    slot.ev.priority = irq && (irq->priority != 0 || irq->urgent) ? irq->priority : SIM_KERNEL_IRQ_PRIORITY_DEFAULT;
    return id;
}

SimKernelEventId sim_kernel_schedule_at(uint64_t time_us, SimKernelEventHandler handler, void* context) {
    return sim_kernel_schedule_irq_ns(time_us * kNsPerUs, handler, context, nullptr);
}

SimKernelEventId sim_kernel_schedule_in(uint64_t delay_us, SimKernelEventHandler handler, void* context) {
    return sim_kernel_schedule_irq_ns(g.now_ns + delay_us * kNsPerUs, handler, context, nullptr);
}

bool sim_kernel_cancel(SimKernelEventId id) {
    check_on_cpu();
    return g.events.erase_id(id);
}

bool sim_kernel_in_interrupt(void) {
    return g.isr_depth > 0;
}

uint16_t sim_kernel_active_exception(void) {
    return g.isr_depth > 0 ? g.exception_number : 0;
}

void sim_kernel_inject(SimKernelEventHandler handler, void* context) {
    if(!handler) host_misuse("injection without handler");
    {
        std::lock_guard<std::mutex> lock(g_inject_mutex);
        g_injections.push_back({handler, context});
        g_inject_flag.store(true, std::memory_order_release);
    }
    g_inject_cv.notify_all();
}

void sim_kernel_exit(int status) {
    if(!g.in_run) {
        fflush(stdout);
        fflush(stderr);
        exit(status);
    }
    check_on_cpu();
    end_run(status);
}

bool sim_kernel_in_run(void) {
    return g.in_run;
}

uint64_t sim_kernel_switch_count(void) {
    return g.switches;
}

void sim_kernel_wait_stall_guard_looks(uint32_t looks) {
    if(!g_guard_thread.joinable()) return;
    const uint32_t target = g_guard_looks.load(std::memory_order_acquire) + looks;
    for(uint32_t seen = g_guard_looks.load(std::memory_order_acquire); int32_t(seen - target) < 0;
        seen = g_guard_looks.load(std::memory_order_acquire)) {
        g_guard_looks.wait(seen, std::memory_order_acquire);
    }
}

void sim_kernel_set_stack_hooks(SimKernelStackHook switched_in, SimKernelStackHook overflow) {
    check_on_cpu();
    g.stack_switched_in = switched_in;
    g.stack_overflow = overflow;
}

size_t sim_kernel_stack_report(SimKernelStackUse* out, size_t max) {
    check_on_cpu();
    for(Tcb* t : g.tasks) record_stack(t);
    size_t i = 0;
    for(const StackRecord& r : g.stack_records) {
        if(i < max) {
            out[i].name = r.name.c_str();
            out[i].declared_bytes = r.declared;
            out[i].host_used_bytes = r.host_used;
            out[i].used_bytes = (r.host_used + SIM_KERNEL_HOST_STACK_ALLOWANCE - 1) / SIM_KERNEL_HOST_STACK_ALLOWANCE;
            out[i].overflowed = r.overflowed;
        }
        i++;
    }
    return i;
}

int sim_kernel_run(void (*main_fn)(void* arg), void* arg, const SimKernelConfig* config) {
    if(g.in_run) host_misuse("simulation runs do not nest");
    if(t_self != nullptr) host_misuse("sim_kernel_run from inside a task");
    reset_kernel_state();
    if(config) g.config = *config;
    g.in_run = true;
    timers_init();
    guard_start();
    g.runner_escape_set = true;
    if(setjmp(g.runner_escape) == 0) {
        main_fn(arg);
        vTaskStartScheduler();
    }
    guard_stop();
    teardown_run();
    return g.exit_status;
}

int sim_kernel_run_task(void (*entry)(void* arg), void* arg, uint8_t priority, const SimKernelConfig* config) {
    auto* ctx = new RunTaskContext();
    ctx->entry = entry;
    ctx->arg = arg;
    ctx->priority = priority;
    int status = sim_kernel_run(run_task_main, ctx, config);
    delete ctx;
    return status;
}

} // extern "C"
