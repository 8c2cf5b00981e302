#pragma once
// General-purpose DMA model (GPDMA1): the channels' request selection, direction,
// memory address and block size, and the transfer of one data unit per peripheral
// request. A peripheral with DMA requests (the UCPD) moves its bytes through here:
// a byte is taken only by an enabled channel that selects the peripheral's request
// and still has bytes left in its block; a channel that finishes its block sets its
// transfer-complete flag and disables itself, as the hardware does. Byte-wide
// transfers only (the only width the board's drivers use). Plain C.
#include "kivo_hal/board/board_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

// Peripheral side: one byte to memory / from memory; false when no enabled channel
// serves the request (the byte is lost or not available).
bool board_dma_peripheral_write(BoardDmaRequest request, uint8_t byte);
bool board_dma_peripheral_read(BoardDmaRequest request, uint8_t* byte);

// Host side.
uint32_t board_dma_misuse_count(void);
void board_dma_reset(void);

#ifdef __cplusplus
}
#endif
