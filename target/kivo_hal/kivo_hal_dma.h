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
    KivoHalDmaRequestOctospi1 = 2,
    KivoHalDmaRequestTim5Update = 3,
} KivoHalDmaRequest;

// Byte transfers between a peripheral and memory on an allocated channel: the block
// of `count` bytes at `memory` (peripheral to memory for a receive request, memory to
// peripheral for a transmit request). Starting a running channel stops it first. The
// channel stops by itself when the block is done. Interrupt-safe.
void kivo_hal_dma_gpdma_start(uint8_t channel, KivoHalDmaRequest request, void* memory, uint16_t count);
void kivo_hal_dma_gpdma_stop(uint8_t channel);
// Bytes of the block not transferred yet.
uint16_t kivo_hal_dma_gpdma_remaining(uint8_t channel);

// Memory-to-peripheral block transfers on an allocated channel (requests
// KivoHalDmaRequestOctospi1 and KivoHalDmaRequestTim5Update).

typedef enum : uint8_t {
    KivoHalDmaTargetOctospi1Data = 1,
    KivoHalDmaTargetSpi2Tx = 2,
} KivoHalDmaTarget;

typedef enum : uint8_t {
    KivoHalDmaPriorityLow = 0,
    KivoHalDmaPriorityMedium = 1,
    KivoHalDmaPriorityHigh = 2,
    KivoHalDmaPriorityVeryHigh = 3,
} KivoHalDmaPriority;

// A linked-list node: a block and the node that follows it (itself: for ever).
typedef struct KivoHalDmaLinkNode {
    const uint8_t* source;
    uint32_t length;
    const struct KivoHalDmaLinkNode* next;
} KivoHalDmaLinkNode;

typedef struct {
    KivoHalDmaRequest request;
    KivoHalDmaTarget destination;
    KivoHalDmaPriority priority;
    uint8_t burst_bytes; // source burst (1 = single transfers)
} KivoHalDmaTransfer;

// Programs a stopped channel for one block (source, length) or for a linked list
// starting at `node`.
void kivo_hal_dma_gpdma_prepare(uint8_t channel, const KivoHalDmaTransfer* transfer, const uint8_t* source, uint32_t length);
void kivo_hal_dma_gpdma_prepare_linked(uint8_t channel, const KivoHalDmaTransfer* transfer, const KivoHalDmaLinkNode* node);
void kivo_hal_dma_gpdma_enable(uint8_t channel);
// Suspends and resets the channel.
void kivo_hal_dma_gpdma_disable(uint8_t channel);
void kivo_hal_dma_gpdma_set_tc_interrupt(uint8_t channel, bool enabled);
// Transfer-complete flag; clearing clears every flag of the channel.
bool kivo_hal_dma_gpdma_is_tc(uint8_t channel);
void kivo_hal_dma_gpdma_clear_flags(uint8_t channel);

#ifdef __cplusplus
}
#endif
