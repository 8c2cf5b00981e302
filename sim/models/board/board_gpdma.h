#pragma once
// General-purpose DMA model (GPDMA1, 16 channels), block transfers to the front
// matrix's peripherals (board_dma.h models the byte-wise requests of the UCPD on the
// same channels; the hardware layer hands each channel to one user): the channel
// registers a driver
// programs (source, destination peripheral, length, burst, request line, priority,
// a linked list that restarts the channel on itself) with the transfer-complete flag
// and interrupt. The channel moves no data itself: the peripheral on its request
// line pulls the bytes (the OCTOSPI model reads the whole block, the scan timer
// model counts one byte per update event), which keeps a frame's cost to a few
// calls. Plain C so the hardware layer can include it.
#include "kivo_hal/board/board_gpdma.h"

#ifdef __cplusplus
extern "C" {
#endif

// Peripheral side: the model behind a request line hears every change of a channel
// that serves its request (enable, disable, interrupt enable).
typedef struct {
    void (*on_change)(void* context, uint8_t channel);
    void* context;
} BoardGpdmaPeripheral;
void board_gpdma_attach_peripheral(BoardGpdmaRequest request, const BoardGpdmaPeripheral* peripheral);
const BoardGpdmaChannelConfig* board_gpdma_config(uint8_t channel);
// A block finished: sets the flag, raises the channel's interrupt when enabled, and
// (not circular) disables the channel.
void board_gpdma_block_complete(uint8_t channel);
// The channel's interrupt line (IRQn).
int16_t board_gpdma_irqn(uint8_t channel);

// Host side.
uint64_t board_gpdma_blocks(uint8_t channel);
const char* board_gpdma_last_violation(void);
void board_gpdma_reset(void);

#ifdef __cplusplus
}
#endif
