#pragma once
// The simulated CPU seen from the host platform (hardware models, simulator, tests).
//
// Model: one processor in virtual time. Firmware tasks are coroutines, exactly one
// of them runs at any moment; code runs in zero virtual time. The clock
// (microseconds since the run began) moves only
//  - when every task is blocked: it jumps to the next time-out, timer or device
//    event, or
//  - while a task busy-waits (sim_kernel_busy_wait_us, cycle-counter reads), or
//    reads the tick, yields, or makes a kernel call that polls in vain
//    (SIM_KERNEL_CALL_COST_NS each).
//
// The tick (one per 1000 us) is an interrupt of the lowest priority: while
// interrupts are masked or a handler runs it is held back, at most one tick stays
// pending, and the tick count (xTaskGetTickCount, the base of every delay and
// time-out) falls behind virtual time by the ticks lost that way, as on the device.
//
// Kinder than the device: code between kernel calls takes no virtual time, so a
// loop that polls memory without a kernel call, a busy-wait or a cycle-counter read
// never sees time pass (nor an interrupt) and hangs where the device would go on
// (the stall guard, SimKernelConfig.stall_guard_ms, names it); and a processor
// that is never busy never delays an interrupt or a time-out.
//
// Device events: a model schedules a handler at a virtual time. When the clock
// reaches it, the handler runs in interrupt context (xPortIsInsideInterrupt() and
// kivo_kernel_is_irq_or_masked() are true) before any task resumes. Critical
// sections, masked or disabled interrupts hold an event back until they end, unless
// its priority is more urgent than the kernel's mask level (values below 5, like the
// device's most urgent interrupts). Events due at the same time run in the order they
// were scheduled. A handler that makes a higher-priority task ready and requests a
// switch (portYIELD_FROM_ISR) gets it on return; without the request the switch
// happens at the running task's next kernel call or tick.
//
// Determinism: without realtime mode and without injections, the same run produces
// the same sequence of task switches, virtual times and output, tick for tick.
//
// Runs: sim_kernel_run() gives a fresh simulated CPU (time 0, no tasks, no events),
// calls the firmware's main function, runs until the run ends and tears every task
// down before it returns the run's exit status. A run ends through
// sim_kernel_exit(status) from any context (device restart, crash halt), the run
// limit, a deadlock, or (for sim_kernel_run_task) the return of the entry function.
//
// Host execution: every task is a coroutine with a host stack of its own, and all of
// them run on the host thread that called sim_kernel_run (a task switch is a stack
// switch). Kernel calls and the functions below are for that thread: a task, an
// interrupt handler, the firmware's main. Other host threads may only call
// sim_kernel_inject; anything else aborts the process with a message. When a run
// ends, every task that ran and has not returned is unwound before its stack goes,
// the last created first: an exception of the kernel's own leaves its frames (and
// those of an interrupt handler the run ended in), so destructors of host objects
// on them run; firmware frames, built without exceptions, are left without any
// cleanup, as the device leaves them. Destructors run with the scheduler stopped:
// kernel calls do not block, time stands still and no interrupt runs. Host code in
// a task must let the unwinding through (a catch-all handler rethrows). The firmware
// main leaves its frames by longjmp, without running destructors of host objects in
// them. Kernel objects and tasks of one run must not be used in a later run.
//
// Stacks: the device stack given at creation is not used; the host stack stands for
// it. x86-64 frames are larger than the device's (64-bit pointers and registers,
// 16-byte alignment, less inlining of small frames into one), so a task may use
// SIM_KERNEL_HOST_STACK_ALLOWANCE host bytes per declared device byte. The host
// stack is painted at creation; the deepest touched byte is the task's stack use.
// uxTaskGetStackHighWaterMark reports the free part in device words (host bytes
// divided by the allowance). A task found beyond its allowance (checked whenever
// it is switched away from and when it blocks) has overflowed its stack, as the
// device's MPU stack guard would find: the overflow hook runs as the fault handler.
// Kinder than the device: the check sees the overflow at the next switch, not at
// the faulting write, and a frame that jumps over the painted band below the limit
// without writing there goes unnoticed until a deeper write.
//
// Outside a run (plain host code, unit tests of firmware libraries) the kernel
// behaves as before the scheduler starts: no current task, nothing blocks (a
// blocking call with a time-out fails at once), and sim_kernel_exit() ends the
// process with the status.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit statuses with a fixed meaning. Others are chosen by the caller of
// sim_kernel_exit (the simulator decides what a device restart returns).
#define SIM_KERNEL_EXIT_CRASH 3 // the crash path halted the system
#define SIM_KERNEL_EXIT_DEADLOCK 4 // every task blocked forever, nothing pending
#define SIM_KERNEL_EXIT_STALL 4 // virtual time stood still (see stall_guard_ms)
#define SIM_KERNEL_EXIT_RUN_LIMIT 5 // default status when the run limit is reached

// Processor clock (cycle counter rate) and the virtual cost of one cycle-counter read.
#define SIM_KERNEL_CPU_MHZ 160u
#define SIM_KERNEL_CYCLE_READ_COST_NS 250u
// Virtual cost of a tick read, a yield, and a kernel call from a task that polls
// and comes back empty-handed (a queue, semaphore, mutex, notification, event group
// or stream buffer with nothing for it and no time to wait): a loop made of such
// calls lets time pass, and the interrupt it waits for comes, as on the device.
// Other kernel calls take no virtual time.
#define SIM_KERNEL_CALL_COST_NS 250u

// Interrupt priority values (lower is more urgent). Values below
// SIM_KERNEL_IRQ_PRIORITY_KERNEL_MASK are not held back by critical sections and
// must not call the kernel.
#define SIM_KERNEL_IRQ_PRIORITY_KERNEL_MASK 5u
#define SIM_KERNEL_IRQ_PRIORITY_DEFAULT 10u

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------
// Virtual time of the current run in microseconds (nanoseconds for the fine form).
uint64_t sim_kernel_now_us(void);
// The clock itself, so that reads on hot paths (a model's register read) need no call.
extern const uint64_t* const sim_kernel_clock_ns;
static inline uint64_t sim_kernel_now_ns(void) {
    return *sim_kernel_clock_ns;
}

// Busy-waits: the running task (or interrupt handler) keeps the processor while the
// clock advances. Device events that fall due run; at tick boundaries an equal-
// priority ready task gets its time slice, and a higher-priority task whose time-out
// expired takes the processor. The wait ends at start + us of virtual time, however
// long the task was preempted meanwhile.
void sim_kernel_busy_wait_us(uint64_t us);
void sim_kernel_busy_wait_ns(uint64_t ns);
// Reads the processor's 32-bit cycle counter (SIM_KERNEL_CPU_MHZ per microsecond);
// each read first busy-waits SIM_KERNEL_CYCLE_READ_COST_NS.
uint32_t sim_kernel_read_cycle_counter(void);

// ---------------------------------------------------------------------------
// Device events (interrupts)
// ---------------------------------------------------------------------------
typedef void (*SimKernelEventHandler)(void* context);
typedef uint64_t SimKernelEventId; // 0 is never a valid id

typedef struct {
    // Processor exception number reported while the handler runs (16 + interrupt
    // line; 0 when the event stands for no particular line).
    uint16_t exception_number;
    // Interrupt priority (0 most urgent .. 15); 0 in this struct selects
    // SIM_KERNEL_IRQ_PRIORITY_DEFAULT unless urgent is set.
    uint8_t priority;
    // Take `priority` literally even when it is 0.
    bool urgent;
} SimKernelIrq;

// Schedules `handler(context)` in interrupt context at virtual time `time_us`
// (clamped to now). Allowed from any context of the current run, and before a run
// starts (the event then belongs to the next run). Events are discarded when a run
// ends.
SimKernelEventId sim_kernel_schedule_at(uint64_t time_us, SimKernelEventHandler handler, void* context);
SimKernelEventId sim_kernel_schedule_in(uint64_t delay_us, SimKernelEventHandler handler, void* context);
// Nanosecond form with interrupt details (irq may be null for the defaults).
SimKernelEventId sim_kernel_schedule_irq_ns(
    uint64_t time_ns,
    SimKernelEventHandler handler,
    void* context,
    const SimKernelIrq* irq);
// Removes a pending event; false when it already ran or was cancelled.
bool sim_kernel_cancel(SimKernelEventId id);

// Interrupt context queries.
bool sim_kernel_in_interrupt(void);
// Exception number of the running handler (see SimKernelIrq), 0 in thread mode.
uint16_t sim_kernel_active_exception(void);

// Thread-safe, for host threads outside the simulation (a terminal, a pseudo-
// terminal peer): queues `handler(context)` to run in interrupt context as soon as
// the simulated CPU notices it (at once when it is idle; otherwise at its next
// kernel call, busy-wait step or idle point). The handler sees exception number 0
// and SIM_KERNEL_IRQ_PRIORITY_DEFAULT. Runs with injections are not deterministic.
void sim_kernel_inject(SimKernelEventHandler handler, void* context);

// ---------------------------------------------------------------------------
// Stacks
// ---------------------------------------------------------------------------
// Host bytes a task may use per declared device byte, from measurement (see the
// notes on the simulated CPU in README.md): firmware frames are 1.7 times larger on
// x86-64 (90th percentile 2.0), and the deepest thread of a demo update uses 1.6
// host bytes per declared byte; host-only code that runs in a task (a log handler
// writing through the C library, the card back-end) needs more: 3.2 for a 1 KiB
// thread writing one line of standard output through a test's log handler. An
// address-sanitizer build lays red zones around locals and gets more.
#if defined(__SANITIZE_ADDRESS__)
#define SIM_KERNEL_HOST_STACK_ALLOWANCE 8u
#elif defined(__has_feature)
// clang's red zones are larger still: the timer task of the power service's tests,
// writing a log line, takes 8.04 host bytes per declared byte there.
#if __has_feature(address_sanitizer)
#define SIM_KERNEL_HOST_STACK_ALLOWANCE 12u
#endif
#endif
#ifndef SIM_KERNEL_HOST_STACK_ALLOWANCE
#define SIM_KERNEL_HOST_STACK_ALLOWANCE 4u
#endif

// stack_start: the lowest address of the device stack given at task creation.
typedef void (*SimKernelStackHook)(void* stack_start);
// switched_in runs whenever a task gets the processor (the device kernel arms the
// MPU stack guard at its stack start there); overflow runs in interrupt context as
// the memory-management fault (exception 4) when the running task has overflowed,
// and must not return (the fault handler crashes). Without an overflow hook the
// kernel reports the overflow and ends the run with SIM_KERNEL_EXIT_CRASH. Reset by
// every run: the hardware layer sets them when it starts the MPU.
void sim_kernel_set_stack_hooks(SimKernelStackHook switched_in, SimKernelStackHook overflow);

typedef struct {
    const char* name; // valid until the next run starts
    size_t declared_bytes; // the device stack size given at creation
    size_t used_bytes; // deepest use, in device bytes (host bytes / allowance)
    size_t host_used_bytes; // deepest use on the host stack
    bool overflowed;
} SimKernelStackUse;
// The stack figures of every task of the current or last run (tasks of one name
// merged, deepest use kept), in order of first creation; returns the count, fills
// up to `max` entries.
size_t sim_kernel_stack_report(SimKernelStackUse* out, size_t max);

// ---------------------------------------------------------------------------
// Ending the run
// ---------------------------------------------------------------------------
// Ends the current run with `status` from any context (task, interrupt handler,
// firmware main). Does not return. Outside a run it ends the process (exit()).
[[noreturn]] void sim_kernel_exit(int status);

// What the idle CPU does when every task is blocked forever and nothing is pending
// (no device event, time-out, active timer or injection).
typedef enum {
    SimKernelStallDeadlock = 0, // print the deadlock report, end with SIM_KERNEL_EXIT_DEADLOCK
    SimKernelStallWaitInjection = 1, // sleep (host time) until an injection arrives
} SimKernelStallAction;
typedef SimKernelStallAction (*SimKernelStallHandler)(void* context);

// Writes the task table (name, priority, state and what each task waits on) into
// `buffer` (always terminated); returns the length the full text needs.
size_t sim_kernel_describe_tasks(char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------
typedef struct {
    // The clock follows the host's monotonic clock while the CPU is idle (it never
    // runs behind virtual time already spent in busy-waits).
    bool realtime;
    // Virtual time at which the run ends with run_limit_status (0: no limit).
    uint64_t run_limit_us;
    int run_limit_status; // 0 selects SIM_KERNEL_EXIT_RUN_LIMIT
    // Decides what a stall means (null: always a deadlock).
    SimKernelStallHandler stall_handler;
    void* stall_context;
    // Where the deadlock and stall reports go (null: the host's standard error).
    void (*report_writer)(const char* text, void* context);
    void* report_context;
    // Stall guard (0: off): when virtual time stands still for this many
    // milliseconds of host time while the simulation is not waiting for the host
    // (a task spinning without a kernel call; the host time counted is the processor
    // time of the simulation's thread, so a simulation that does not get the
    // processor is no stall), a host thread stops the simulation's
    // thread for good where it spins, writes a report naming the task that kept the
    // processor through report_writer, called from that thread, and ends the process
    // with the status stall_exit returns, or at once with SIM_KERNEL_EXIT_STALL
    // without it (no run teardown, no destructors either way).
    uint32_t stall_guard_ms;
    // Called by the stall guard after its report (null: none), on the guard's thread,
    // with the report and the spinning task's name (null for the firmware's main or
    // an interrupt handler). The run has ended and that thread holds the simulated
    // CPU: kernel calls do not block, time stands still, no interrupt runs. The hook
    // may read what the run left (the models, the firmware's memory, the kernel's
    // figures) and save state; it returns the process's exit status. The stopped
    // thread may hold a host lock: a hook still running after 10 s of host time ends
    // the process with SIM_KERNEL_EXIT_STALL.
    int (*stall_exit)(const char* report, const char* task, void* context);
    void* stall_exit_context;
} SimKernelConfig;

// Runs `main_fn(arg)` as the firmware's main on a fresh simulated CPU, on the
// calling host thread. main_fn is expected to create tasks and start the scheduler
// (vTaskStartScheduler, which does not return while the run lasts); if main_fn
// returns, the scheduler is started for it. Returns the run's exit status once
// every task is torn down. config may be null. Runs do not nest.
int sim_kernel_run(void (*main_fn)(void* arg), void* arg, const SimKernelConfig* config);

// Test helper: runs `entry(arg)` as the first task ("Main", given priority) of a
// fresh simulated CPU; the run ends with status 0 when entry returns.
int sim_kernel_run_task(void (*entry)(void* arg), void* arg, uint8_t priority, const SimKernelConfig* config);

// True while a run is in progress (scheduler started or firmware main running).
bool sim_kernel_in_run(void);

// Number of host-side task switches in the current run (for benchmarks).
uint64_t sim_kernel_switch_count(void);

// Test helper: blocks the calling host thread, without using the processor, until
// the stall guard of the current run has looked at the clock `looks` more times
// (returns at once when the run has no guard).
void sim_kernel_wait_stall_guard_looks(uint32_t looks);

#ifdef __cplusplus
}
#endif
