/*
 * Runs a test body as firmware on the simulated kernel. run_scenario stores the body and clears
 * the log and marks, then sim_kernel_run enters scenario_main. scenario_main initialises the core,
 * hooks the log and starts an Init thread and a Test thread; the Test thread runs the body and
 * then exits the run. spawn and at_interrupt hand heap-owned callables to a thread or to a
 * scheduled interrupt, each freed after it returns.
 */
#include "scenario.h"

#include <cstdio>
#include <set>

namespace {

std::function<void()> g_body;
std::string g_log;
std::vector<std::string> g_marks;

void log_handler(const uint8_t* data, size_t size, void*) {
    g_log.append(reinterpret_cast<const char*>(data), size);
    fwrite(data, 1, size, stderr);
}

int32_t init_body(void*) {
    kivo_background();
}

int32_t test_body(void*) {
    g_body();
    sim_kernel_exit(0);
}

void scenario_main(void*) {
    kivo_init();
    kivo_log_add_handler(KivoLogHandler{log_handler, nullptr});
    KivoThread* init = kivo_thread_alloc_ex("Init", 1024, init_body, nullptr);
    kivo_thread_set_priority(init, KivoThreadPriorityInit);
    kivo_thread_start(init);
    KivoThread* test = kivo_thread_alloc_ex("Test", 2048, test_body, nullptr);
    kivo_thread_start(test);
    kivo_run();
}

int32_t spawned_body(void* context) {
    auto* fn = static_cast<std::function<void()>*>(context);
    (*fn)();
    // Freed only after fn returns; spawn allocated it and passed it as this thread's context.
    delete fn;
    return 0;
}

struct InterruptCall {
    std::function<void()> fn;
};

// Calls scheduled and not yet returned: a run may end (or crash inside one) before
// they do; they stay owned here until the process ends (never destroyed, so they
// are still owned when the process exits from inside one).
std::set<InterruptCall*>& pending_calls() {
    static auto* calls = new std::set<InterruptCall*>;
    return *calls;
}

// The call is erased and freed only after fn returns, so a run that ends inside fn leaves it still
// owned by pending_calls.
void interrupt_trampoline(void* context) {
    auto* call = static_cast<InterruptCall*>(context);
    call->fn();
    pending_calls().erase(call);
    delete call;
}

} // namespace

int run_scenario(std::function<void()> body, const SimKernelConfig* config) {
    // Kept global because scenario_main and test_body receive only a nullptr context.
    g_body = std::move(body);
    g_log.clear();
    g_marks.clear();
    return sim_kernel_run(scenario_main, nullptr, config);
}

const std::string& scenario_log() {
    return g_log;
}

void mark(const std::string& what) {
    g_marks.push_back(what + "@" + std::to_string(xTaskGetTickCount()));
}

const std::vector<std::string>& marks() {
    return g_marks;
}

std::string marks_text() {
    std::string out;
    // A space goes before each mark but the first, so "a@0" and "b@3" give "a@0 b@3" with no
    // trailing space.
    for(const auto& m : g_marks) out += (out.empty() ? "" : " ") + m;
    return out;
}

void at_interrupt(uint64_t delay_us, std::function<void()> fn) {
    auto* call = new InterruptCall{std::move(fn)};
    pending_calls().insert(call);
    sim_kernel_schedule_in(delay_us, interrupt_trampoline, call);
}

KivoThread* spawn(const char* name, KivoThreadPriority priority, std::function<void()> fn) {
    KivoThread* thread =
        kivo_thread_alloc_ex(name, 1024, spawned_body, new std::function<void()>(std::move(fn)));
    kivo_thread_set_priority(thread, priority);
    kivo_thread_start(thread);
    return thread;
}
