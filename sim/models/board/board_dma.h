#pragma once
// General-purpose DMA model (GPDMA1): the channels' request selection, direction,
// memory address and block size, and the transfer of one data unit per peripheral
// request. A peripheral with DMA requests (the UCPD) moves its bytes through here:
// a byte is taken only by an enabled channel that selects the peripheral's request
// and still has bytes left in its block; a channel that finishes its block sets its
// transfer-complete flag and disables itself, as the hardware does. Byte-wide
// transfers only (the only width the board's drivers use). Plain C.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_DMA_CHANNELS 16U

// Request lines of the peripherals that use the model.
typedef enum : uint8_t {
    BoardDmaRequestNone = 0,
    BoardDmaRequestUcpd1Rx = 1,
    BoardDmaRequestUcpd1Tx = 2,
} BoardDmaRequest;

typedef struct {
    BoardDmaRequest request;
    bool memory_to_peripheral; // transmit direction; otherwise peripheral to memory
    void* memory;
    uint16_t count; // block size in bytes
} BoardDmaChannelConfig;

// Firmware side (the channel registers). Configuring an enabled channel is refused
// (the hardware ignores it) and counted as a misuse.
void board_dma_fw_configure(uint8_t channel, const BoardDmaChannelConfig* config);
void board_dma_fw_enable(uint8_t channel, bool enabled);
bool board_dma_fw_is_enabled(uint8_t channel);
uint16_t board_dma_fw_remaining(uint8_t channel);
bool board_dma_fw_transfer_complete(uint8_t channel);
void board_dma_fw_clear_transfer_complete(uint8_t channel);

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
