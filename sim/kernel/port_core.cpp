// The processor facilities of the kernel interface that the crash path uses, on
// the simulated CPU: the active exception number, the final halt (which ends the
// run with the crash status) and the stack guard's hooks.
#include "kivo/rtos/rtos.h"
#include "sim/kernel/sim_kernel.h"

extern "C" uint32_t ulPortGetActiveException(void) {
    return sim_kernel_active_exception();
}

extern "C" void vPortHaltSystem(void) {
    sim_kernel_exit(SIM_KERNEL_EXIT_CRASH);
}

extern "C" void vPortSetStackGuardHooks(PortStackHook_t xSwitchedIn, PortStackHook_t xOverflow) {
    sim_kernel_set_stack_hooks(xSwitchedIn, xOverflow);
}
