#pragma once
// Interrupt controller model: one vector per interrupt line, with enable, pending
// and priority. Raising a line that is enabled runs its vector as a kernel device
// event (interrupt context) at the current virtual time; a disabled line stays
// pending until it is enabled (or cleared). Plain C.
#include "kivo_hal/board/board_nvic.h"

#ifdef __cplusplus
extern "C" {
#endif

// A device raises its line.
void board_nvic_raise(int16_t irqn);

void board_nvic_reset(void);

#ifdef __cplusplus
}
#endif
