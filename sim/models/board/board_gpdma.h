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
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_GPDMA_CHANNELS 16U

typedef enum : uint8_t {
    BoardGpdmaRequestNone = 0, // software (memory to memory), not used on this board
    BoardGpdmaRequestOctospi1 = 1, // OCTOSPI1 FIFO threshold
    BoardGpdmaRequestTim5Update = 2, // TIM5 update event
} BoardGpdmaRequest;

typedef enum : uint8_t {
    BoardGpdmaTargetNone = 0,
    BoardGpdmaTargetOctospi1Data = 1, // OCTOSPI1 data register
    BoardGpdmaTargetSpi2Tx = 2, // SPI2 transmit data register
} BoardGpdmaTarget;

typedef struct {
    const uint8_t* source; // memory, incrementing
    uint32_t length; // bytes per block
    BoardGpdmaTarget destination;
    BoardGpdmaRequest request;
    uint8_t burst_bytes; // source burst length in bytes (1 = single)
    uint8_t priority; // 0 low .. 3 very high
    bool circular; // a linked-list node pointing at itself: the block repeats for ever
} BoardGpdmaChannelConfig;

// Firmware side (channel registers). Configuring an enabled channel is refused by
// the part (the writes are ignored); the model records it as a violation.
void board_gpdma_fw_configure(uint8_t channel, const BoardGpdmaChannelConfig* config);
void board_gpdma_fw_set_tc_interrupt(uint8_t channel, bool enabled);
bool board_gpdma_fw_tc_interrupt_enabled(uint8_t channel);
void board_gpdma_fw_enable(uint8_t channel);
// Suspends and resets the channel (an unfinished block is abandoned).
void board_gpdma_fw_disable(uint8_t channel);
bool board_gpdma_fw_is_enabled(uint8_t channel);
bool board_gpdma_fw_tc_flag(uint8_t channel);
void board_gpdma_fw_clear_flags(uint8_t channel);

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
