#pragma once
// General-purpose DMA channel allocation: channels 11 down to 0 are handed out.
#include <stdbool.h>
#include <stdint.h>
#include "kivo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_DMA_GPDMA_CHANNELS 16U
#define KIVO_HAL_DMA_GPDMA_ALLOCATABLE 12U

void kivo_hal_dma_init_early(void);
void kivo_hal_dma_deinit_early(void);

// Takes the highest free channel among 11..0; false when all twelve are in use.
bool kivo_hal_dma_allocate_gpdma_channel(uint8_t* channel);
void kivo_hal_dma_free_gpdma_channel(uint8_t channel);
KivoHalInterruptId kivo_hal_dma_get_gpdma_interrupt_id(uint8_t channel);

// Peripheral requests a channel can serve.
typedef enum : uint8_t {
    KivoHalDmaRequestUcpd1Rx = 0,
    KivoHalDmaRequestUcpd1Tx = 1,
} KivoHalDmaRequest;

// Byte transfers between a peripheral and memory on an allocated channel: the block
// of `count` bytes at `memory` (peripheral to memory for a receive request, memory to
// peripheral for a transmit request). Starting a running channel stops it first. The
// channel stops by itself when the block is done. Interrupt-safe.
void kivo_hal_dma_gpdma_start(uint8_t channel, KivoHalDmaRequest request, void* memory, uint16_t count);
void kivo_hal_dma_gpdma_stop(uint8_t channel);
// Bytes of the block not transferred yet.
uint16_t kivo_hal_dma_gpdma_remaining(uint8_t channel);

#ifdef __cplusplus
}
#endif
