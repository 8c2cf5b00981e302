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

#ifdef __cplusplus
}
#endif
