/*
 * Pairs a kernel event group, built inside the struct, with an event-loop link, so that a
 * subscribed loop hears when bits are raised (In) or consumed (Out). Set and clear notify the link
 * inside the same critical section as the change, and a successful wait notifies Out afterwards.
 * Calls that return a flag mask return a KivoFlagError value on failure instead, and the 24-bit
 * limit keeps that distinct from any real mask.
 */
#include "kivo/core/event_flag.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/event_loop_link.h"
#include "kivo/core/kernel.h"
#include "kivo/rtos/rtos.h"

#include <stdlib.h>

// The kernel reserves the top 8 bits of an event group.
#define KIVO_EVENT_FLAG_INVALID_BITS (~((1UL << 24) - 1U))

struct KivoEventFlag {
    StaticEventGroup_t container;
    KivoEventLoopLink event_loop_link;
};

static EventGroupHandle_t handle_of(KivoEventFlag* instance) {
    return (EventGroupHandle_t)&instance->container;
}

KivoEventFlag* kivo_event_flag_alloc(void) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    KivoEventFlag* instance = (KivoEventFlag*)malloc(sizeof(KivoEventFlag));
    // Static creation returns the address of the container it was given, which is what handle_of
    // also yields.
    kivo_check(xEventGroupCreateStatic(&instance->container) == handle_of(instance));
    return instance;
}

void kivo_event_flag_free(KivoEventFlag* instance) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    // A subscribed event loop still points at this link, so it must unsubscribe first.
    kivo_check(instance->event_loop_link.item_in == NULL);
    kivo_check(instance->event_loop_link.item_out == NULL);
    vEventGroupDelete(handle_of(instance));
    free(instance);
}

uint32_t kivo_event_flag_set(KivoEventFlag* instance, uint32_t flags) {
    kivo_check(instance);
    kivo_check((flags & KIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    uint32_t rflags;
    bool from_isr = xPortIsInsideInterrupt();
    KIVO_CRITICAL_ENTER();
    if(from_isr) {
        BaseType_t yield = pdFALSE;
        // From an interrupt the set is handed to the kernel's timer task; pdFAIL means that
        // request could not be queued.
        if(xEventGroupSetBitsFromISR(handle_of(instance), flags, &yield) == pdFAIL) {
            rflags = (uint32_t)KivoFlagErrorResource;
        } else {
            // The bits only change later, in the timer task, so the requested flags are reported.
            rflags = flags;
            portYIELD_FROM_ISR(yield);
        }
    } else {
        // The kernel returns the bits as they stand afterwards; if a woken waiter has already
        // cleared all of `flags`, no In notification follows.
        rflags = xEventGroupSetBits(handle_of(instance), flags);
    }
    if(!(rflags & KivoFlagError) && (rflags & flags)) {
        kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventIn);
    }
    KIVO_CRITICAL_EXIT();
    return rflags;
}

uint32_t kivo_event_flag_clear(KivoEventFlag* instance, uint32_t flags) {
    kivo_check(instance);
    kivo_check((flags & KIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    uint32_t rflags;
    bool from_isr = xPortIsInsideInterrupt();
    KIVO_CRITICAL_ENTER();
    if(from_isr) {
        // Both branches report the bits as they were before the clear, so Out is notified only
        // when a requested bit was actually set.
        rflags = xEventGroupGetBitsFromISR(handle_of(instance));
        if(xEventGroupClearBitsFromISR(handle_of(instance), flags) == pdFAIL) {
            rflags = (uint32_t)KivoFlagErrorResource;
        }
    } else {
        rflags = xEventGroupClearBits(handle_of(instance), flags);
    }
    if(!(rflags & KivoFlagError) && (rflags & flags)) {
        kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventOut);
    }
    KIVO_CRITICAL_EXIT();
    return rflags;
}

uint32_t kivo_event_flag_get(KivoEventFlag* instance) {
    kivo_check(instance);
    if(xPortIsInsideInterrupt()) return xEventGroupGetBitsFromISR(handle_of(instance));
    return xEventGroupGetBits(handle_of(instance));
}

uint32_t kivo_event_flag_wait(KivoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout) {
    kivo_check(!kivo_kernel_is_irq_or_masked());
    kivo_check(instance);
    kivo_check((flags & KIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    BaseType_t exit_clear = (options & KivoFlagNoClear) ? pdFALSE : pdTRUE;
    BaseType_t wait_all = (options & KivoFlagWaitAll) ? pdTRUE : pdFALSE;
    uint32_t rflags = xEventGroupWaitBits(handle_of(instance), flags, exit_clear, wait_all, timeout);
    // The kernel also returns the current bits on a time-out, so success is judged from them:
    // waiting for all of 0x3 while only 0x1 is set fails.
    bool done = wait_all ? (flags & rflags) == flags : (flags & rflags) != 0U;
    // A zero timeout is a poll, and its failure counts as a resource error, not a time-out.
    if(!done) return timeout > 0U ? (uint32_t)KivoFlagErrorTimeout : (uint32_t)KivoFlagErrorResource;
    kivo_event_loop_link_notify(&instance->event_loop_link, KivoEventLoopEventOut);
    return rflags;
}
