#pragma once
// Interrupt controller model: one vector per interrupt line, with enable, pending
// and priority. Raising a line that is enabled runs its vector as a kernel device
// event (interrupt context) at the current virtual time; a disabled line stays
// pending until it is enabled (or cleared). Plain C.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_NVIC_LINES 141U

typedef void (*BoardNvicVector)(void);

void board_nvic_set_vector(int16_t irqn, BoardNvicVector vector);
void board_nvic_enable(int16_t irqn);
void board_nvic_disable(int16_t irqn);
bool board_nvic_is_enabled(int16_t irqn);
void board_nvic_set_priority(int16_t irqn, uint8_t priority);
uint8_t board_nvic_get_priority(int16_t irqn);
void board_nvic_set_pending(int16_t irqn);
void board_nvic_clear_pending(int16_t irqn);
bool board_nvic_is_pending(int16_t irqn);
// A device raises its line.
void board_nvic_raise(int16_t irqn);

void board_nvic_reset(void);

#ifdef __cplusplus
}
#endif
