#pragma once
// Interrupt controller model: one vector per interrupt line, with enable, pending
// and priority. A pending line that is enabled runs its vector as a kernel device
// event (interrupt context); a disabled line stays pending until it is enabled (or
// cleared).
//
// Two kinds of lines, as the peripherals drive them:
//  - Pulses (board_nvic_raise, or software through board_nvic_set_pending) set the
//    pending bit, which stays set until the processor takes the interrupt or
//    software clears it. Another pulse before that is the same one pending interrupt.
//  - Levels (board_nvic_set_level): the peripheral holds its line high while its
//    condition lasts (data waiting in a receiver, a flag set and its interrupt
//    enabled). A high line keeps the interrupt pending (clearing the pending bit does
//    not help while it is high) and, when the handler returns with the line still
//    high, the interrupt is taken again: a handler that leaves the condition in place
//    runs again and again, each entry costing the processor
//    BOARD_NVIC_REENTRY_NS, as on the device, where it starves everything below it.
//
// Order. When several enabled interrupts are pending at the same moment, the
// processor takes the most urgent priority first and, among equal priorities, the
// lowest line number, whatever order they became pending in.
//
// Kinder than the device: a handler's own instructions take no virtual time (only
// the fixed BOARD_NVIC_REENTRY_NS of a re-entry is charged), there is no tail-
// chaining or late-arrival timing, and handlers run one after another to completion
// (a more urgent interrupt waits for the running handler instead of preempting it).
//
// Plain C.
#include "kivo_hal/board/board_nvic.h"

#ifdef __cplusplus
extern "C" {
#endif

// Exception return and entry of a handler taken again at once (tail-chaining and
// the handler's own prologue; about 12 cycles at 160 MHz).
#define BOARD_NVIC_REENTRY_NS 75U

// A device pulses its line (see above).
void board_nvic_raise(int16_t irqn);
// A device drives its level line high or low (see above).
void board_nvic_set_level(int16_t irqn, bool high);
bool board_nvic_level(int16_t irqn);
// Times the processor has entered the line's handler in this run.
uint64_t board_nvic_entries(int16_t irqn);

void board_nvic_reset(void);

#ifdef __cplusplus
}
#endif
