#pragma once
// Critical sections that work in every context: inside interrupts or with interrupts
// already masked they raise the interrupt mask; in threads with the kernel running
// they use the kernel's nestable critical section; before the kernel runs they
// disable interrupts.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm; // saved interrupt mask
    bool from_isr; // entered inside an interrupt or with interrupts masked
    bool kernel_running;
} __KivoCriticalInfo;

__KivoCriticalInfo __kivo_critical_enter(void);
void __kivo_critical_exit(__KivoCriticalInfo info);

#ifdef __cplusplus
}
#endif

#define KIVO_CRITICAL_ENTER() __KivoCriticalInfo __kivo_critical_info = __kivo_critical_enter()
#define KIVO_CRITICAL_EXIT() __kivo_critical_exit(__kivo_critical_info)
