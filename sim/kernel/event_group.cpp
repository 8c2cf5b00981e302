// Event groups: 24 bits that tasks wait on (any or all). Interrupt handlers hand
// their set and clear to the timer task, which runs them as ordinary task calls.
#include "sim/kernel/kernel_internal.h"

#include <cstring>

namespace simk {

// Only the low 24 bits are event bits; set, clear and wait assert that no higher bit is passed.
constexpr EventBits_t kEventBitsMask = 0x00FFFFFFu;

// Checks the magic as well as null, so a handle to uninitialised storage or to a deleted group
// (magic 0) fails the assertion.
static EventGroupImpl* group_impl(EventGroupHandle_t handle) {
    SIMK_ASSERT(handle != nullptr);
    auto* e = reinterpret_cast<EventGroupImpl*>(handle);
    SIMK_ASSERT(e->magic == kEventGroupMagic);
    return e;
}

// Example: bits 0b0101, wanted 0b0011. With all, 0b0001 != 0b0011 gives false; with any, 0b0001 !=
// 0 gives true.
static bool satisfied(EventBits_t bits, EventBits_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Runs later on the timer task as an ordinary task call, so it may wake waiters and yield.
static void pended_set(void* group, uint32_t bits) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

static void pended_clear(void* group, uint32_t bits) {
    xEventGroupClearBits(static_cast<EventGroupHandle_t>(group), bits);
}

} // namespace simk

using namespace simk;

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    check_on_cpu();
    SIMK_ASSERT(pxEventGroupBuffer != nullptr);
    auto* e = reinterpret_cast<EventGroupImpl*>(pxEventGroupBuffer);
    // Zeroing leaves the group with no bits and an empty waiter list.
    memset(e, 0, sizeof(*e));
    e->magic = kEventGroupMagic;
    return reinterpret_cast<EventGroupHandle_t>(e);
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    check_on_cpu();
    EventGroupImpl* e = group_impl(xEventGroup);
    // Waiters are released with the group's last bits, as on the device.
    bool outranked = false;
    while(e->waiters.head) {
        Tcb* t = e->waiters.head;
        // A waiter woken here sees the group's magic cleared and returns this value.
        t->eg_result = e->bits;
        outranked |= wake_task(t, WakeReason::Timeout);
    }
    // The magic is cleared only after every waiter is woken, so the woken tasks find the group
    // deleted when they run.
    e->magic = 0;
    yield_if_outranked(outranked);
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet) {
    check_on_cpu();
    EventGroupImpl* e = group_impl(xEventGroup);
    SIMK_ASSERT((uxBitsToSet & ~kEventBitsMask) == 0);
    e->bits |= uxBitsToSet;
    // Clear-on-exit bits are gathered and cleared after the whole scan, so every waiter is tested
    // against the same bits. For example, two waiters on bit 0 with clear set are both woken, and
    // only then is bit 0 cleared.
    EventBits_t to_clear = 0;
    bool outranked = false;
    Tcb* t = e->waiters.head;
    while(t) {
        // The next link is read first because waking t takes it off the list.
        Tcb* next = t->wl_next;
        if(satisfied(e->bits, t->eg_bits, t->eg_all)) {
            if(t->eg_clear) to_clear |= t->eg_bits;
            t->eg_result = e->bits;
            outranked |= wake_task(t, WakeReason::Event);
        }
        t = next;
    }
    e->bits &= ~to_clear;
    EventBits_t result = e->bits;
    yield_if_outranked(outranked);
    return result;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
    check_on_cpu();
    EventGroupImpl* e = group_impl(xEventGroup);
    SIMK_ASSERT((uxBitsToClear & ~kEventBitsMask) == 0);
    // Returns the bits as they were before this clear.
    EventBits_t previous = e->bits;
    e->bits &= ~uxBitsToClear;
    return previous;
}

BaseType_t xEventGroupSetBitsFromISR(
    EventGroupHandle_t xEventGroup,
    EventBits_t uxBitsToSet,
    BaseType_t* pxHigherPriorityTaskWoken) {
    // Only the handle is checked here; the bits are checked when the timer task runs the set.
    group_impl(xEventGroup);
    return xTimerPendFunctionCallFromISR(pended_set, xEventGroup, uxBitsToSet, pxHigherPriorityTaskWoken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
    group_impl(xEventGroup);
    return xTimerPendFunctionCallFromISR(pended_clear, xEventGroup, uxBitsToClear, nullptr);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    check_on_cpu();
    return group_impl(xEventGroup)->bits;
}

EventBits_t xEventGroupWaitBits(
    EventGroupHandle_t xEventGroup,
    EventBits_t uxBitsToWaitFor,
    BaseType_t xClearOnExit,
    BaseType_t xWaitForAllBits,
    TickType_t xTicksToWait) {
    check_on_cpu();
    EventGroupImpl* e = group_impl(xEventGroup);
    SIMK_ASSERT(uxBitsToWaitFor != 0 && (uxBitsToWaitFor & ~kEventBitsMask) == 0);
    SIMK_ASSERT(g.isr_depth == 0);
    maybe_preempt();
    bool all = xWaitForAllBits != pdFALSE;
    // On an immediate match, the result is the bits before any clear-on-exit.
    if(satisfied(e->bits, uxBitsToWaitFor, all)) {
        EventBits_t result = e->bits;
        if(xClearOnExit) e->bits &= ~uxBitsToWaitFor;
        return result;
    }
    // With no time-out, or when blocking is not allowed, the call returns the current bits. Only
    // an explicit zero time-out is charged virtual time.
    if(xTicksToWait == 0 || !may_block()) {
        if(xTicksToWait == 0) kernel_call_cost();
        return e->bits;
    }
    Tcb* self = g.current;
    // xEventGroupSetBits reads these fields to test this waiter and fill in eg_result.
    self->eg_bits = uxBitsToWaitFor;
    self->eg_all = all;
    self->eg_clear = xClearOnExit != pdFALSE;
    WakeReason reason = block_current(&e->waiters, WaitKind::EventGroup, e, deadline_for(xTicksToWait));
    if(reason == WakeReason::Event) return self->eg_result;
    if(e->magic != kEventGroupMagic) return self->eg_result;
    // Timed out: the bits may have been set meanwhile without waking us.
    EventBits_t result = e->bits;
    // After a time-out the bits are cleared only if they now satisfy the wait.
    if(satisfied(result, uxBitsToWaitFor, all) && xClearOnExit) e->bits &= ~uxBitsToWaitFor;
    return result;
}

} // extern "C"
