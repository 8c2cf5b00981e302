// The task table of the deadlock report: who waits on what.
#include "sim/kernel/kernel_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace simk {

// The running task keeps state Ready, so "running" is found by comparing with g.current.
static const char* state_name(const Tcb* t) {
    if(t == g.current) return "running";
    switch(t->state) {
    case TaskState::Ready:
        return "ready";
    case TaskState::Blocked:
        return "blocked";
    case TaskState::Suspended:
        return "suspended";
    case TaskState::Deleted:
        return "deleted";
    }
    return "?";
}

// Builds the suffix for a blocked task; a task not waiting on anything gets an empty string.
static std::string wait_text(const Tcb* t) {
    char buf[160];
    const char* what = nullptr;
    switch(t->wait_kind) {
    case WaitKind::None:
        return "";
    case WaitKind::Delay:
        what = "delay";
        break;
    case WaitKind::QueueSend:
        what = "space in queue";
        break;
    case WaitKind::QueueReceive:
        what = "message in queue";
        break;
    case WaitKind::Mutex:
        what = "mutex";
        break;
    case WaitKind::Semaphore:
        what = "semaphore";
        break;
    case WaitKind::Notification:
        what = "notification";
        break;
    case WaitKind::EventGroup:
        what = "event group";
        break;
    case WaitKind::StreamSend:
        what = "space in stream buffer";
        break;
    case WaitKind::StreamReceive:
        what = "data in stream buffer";
        break;
    }
    std::string text = " waiting for ";
    text += what;
    // A notification wait has no object, so the index stands in for the address printed for other
    // waits.
    if(t->wait_kind == WaitKind::Notification) {
        snprintf(buf, sizeof(buf), " index %d", int(t->notify_wait_index));
        text += buf;
    } else if(t->wait_object) {
        snprintf(buf, sizeof(buf), " %p", t->wait_object);
        text += buf;
    }
    if(t->wait_kind == WaitKind::Mutex) {
        // For a mutex wait the object is the QueueImpl that receive passed to block_current. The
        // holder may be gone after a deletion.
        auto* m = static_cast<QueueImpl*>(const_cast<void*>(t->wait_object));
        Tcb* holder = queue_mutex_holder(m);
        snprintf(buf, sizeof(buf), " held by \"%s\"", holder ? holder->name : "(no task)");
        text += buf;
    }
    if(t->wait_kind == WaitKind::EventGroup) {
        snprintf(buf, sizeof(buf), " bits 0x%06x (%s)", unsigned(t->eg_bits), t->eg_all ? "all" : "any");
        text += buf;
    }
    if(t->wake_ns == kNever) {
        text += ", forever";
    } else {
        // Undoes the ticks_lost that deadline_for added. For example, waiting 10 ticks from tick
        // 90 with 3 lost gives a wake time of 103 tick periods, shown as tick 100.
        snprintf(buf, sizeof(buf), ", until tick %llu", (unsigned long long)(t->wake_ns / kNsPerTick - g.ticks_lost));
        text += buf;
    }
    return text;
}

} // namespace simk

using namespace simk;

// Returns the full length whatever the buffer size, so a caller can measure with a null buffer and
// then call again with length + 1, as report_deadlock does.
extern "C" size_t sim_kernel_describe_tasks(char* buffer, size_t size) {
    std::string text;
    char line[128];
    for(const Tcb* t : g.tasks) {
        snprintf(line, sizeof(line), "  \"%s\" priority %u", t->name, unsigned(t->priority));
        text += line;
        // Priority differs from the base only while the task holds an inherited one.
        if(t->priority != t->base_priority) {
            snprintf(line, sizeof(line), " (inherited, base %u)", unsigned(t->base_priority));
            text += line;
        }
        text += ": ";
        text += state_name(t);
        if(t->state == TaskState::Blocked) text += wait_text(t);
        text += "\n";
    }
    // The copy is cut to size - 1 bytes and always ends in a terminating zero; a null buffer or
    // zero size only measures.
    if(buffer && size) {
        size_t n = std::min(size - 1, text.size());
        memcpy(buffer, text.data(), n);
        buffer[n] = 0;
    }
    return text.size();
}
