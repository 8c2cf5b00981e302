#pragma once
// General-purpose DMA channels as the byte-wise request users (the UCPD) program
// them: request line, direction, memory address, block size, transfer-complete flag.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_DMA_CHANNELS 16U

// Request lines of the peripherals that use these channels.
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

// The channel registers. Configuring an enabled channel is refused (the hardware
// ignores it).
void board_dma_fw_configure(uint8_t channel, const BoardDmaChannelConfig* config);
void board_dma_fw_enable(uint8_t channel, bool enabled);
bool board_dma_fw_is_enabled(uint8_t channel);
uint16_t board_dma_fw_remaining(uint8_t channel);
bool board_dma_fw_transfer_complete(uint8_t channel);
void board_dma_fw_clear_transfer_complete(uint8_t channel);

#ifdef __cplusplus
}
#endif
