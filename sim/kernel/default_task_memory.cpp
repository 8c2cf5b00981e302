// Fallback memory for the kernel's idle and timer tasks, for programs that run the
// kernel without the core (the core's thread module supplies the real hooks, which
// take precedence over these).
#include "kivo/rtos/rtos.h"

extern "C" {

__attribute__((weak)) void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer,
    StackType_t** ppxIdleTaskStackBuffer,
    uint32_t* pulIdleTaskStackSize) {
    static StaticTask_t tcb;
    static StackType_t stack[128];
    *ppxIdleTaskTCBBuffer = &tcb;
    *ppxIdleTaskStackBuffer = stack;
    *pulIdleTaskStackSize = 128;
}

__attribute__((weak)) void vApplicationGetTimerTaskMemory(
    StaticTask_t** ppxTimerTaskTCBBuffer,
    StackType_t** ppxTimerTaskStackBuffer,
    uint32_t* pulTimerTaskStackSize) {
    static StaticTask_t tcb;
    static StackType_t stack[256];
    *ppxTimerTaskTCBBuffer = &tcb;
    *ppxTimerTaskStackBuffer = stack;
    *pulTimerTaskStackSize = 256;
}

} // extern "C"
