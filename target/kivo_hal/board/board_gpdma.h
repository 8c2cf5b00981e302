#pragma once
// General-purpose DMA channels for block transfers to the front matrix's
// peripherals (OCTOSPI1, SPI2, the TIM5 update request).
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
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

// The channel registers. Configuring an enabled channel is refused by the part (the
// writes are ignored).
void board_gpdma_fw_configure(uint8_t channel, const BoardGpdmaChannelConfig* config);
void board_gpdma_fw_set_tc_interrupt(uint8_t channel, bool enabled);
bool board_gpdma_fw_tc_interrupt_enabled(uint8_t channel);
void board_gpdma_fw_enable(uint8_t channel);
// Suspends and resets the channel (an unfinished block is abandoned).
void board_gpdma_fw_disable(uint8_t channel);
bool board_gpdma_fw_is_enabled(uint8_t channel);
bool board_gpdma_fw_tc_flag(uint8_t channel);
void board_gpdma_fw_clear_flags(uint8_t channel);

#ifdef __cplusplus
}
#endif
