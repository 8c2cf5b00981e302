#pragma once
// Interrupt controller: one vector per interrupt line, enable, pending and priority.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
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

#ifdef __cplusplus
}
#endif
