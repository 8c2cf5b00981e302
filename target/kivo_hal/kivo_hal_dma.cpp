/*
 * Hands out general-purpose DMA channels and programs them. Each channel has an allocation record
 * and a configuration word. That word is 0 when idle, 1 after a block or linked-list program, and
 * request + 1 after a peripheral start. Allocation searches downward from the top of the
 * allocatable range inside a critical section, then clears the channel's interrupt handler and
 * resets its hardware outside it. Freeing releases the flag, resets the channel and clears its
 * handler. Block transfers need a prepare call before enable. Peripheral transfers use start,
 * which configures and enables in one call.
 */
#include "kivo_hal_dma.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board_gpdma.h"
#include "kivo_hal/board/board_dma.h"

// interrupt_id is meaningful only while allocated is set.
typedef struct {
    bool allocated;
    KivoHalInterruptId interrupt_id;
} KivoHalDmaChannel;

static KivoHalDmaChannel gpdma_channels[KIVO_HAL_DMA_GPDMA_CHANNELS];
// Channel registers: a reset puts the channel back to its idle configuration.
static uint32_t gpdma_channel_config[KIVO_HAL_DMA_GPDMA_CHANNELS];

void kivo_hal_dma_reset_state(void) {
    // Every channel becomes free and unprogrammed.
    for(auto& channel : gpdma_channels) channel = KivoHalDmaChannel{};
    for(auto& config : gpdma_channel_config) config = 0;
}

// Both the block side and the peripheral side are switched off, since a channel may have been used
// through either path.
static void gpdma_channel_reset(uint8_t channel) {
    gpdma_channel_config[channel] = 0;
    board_gpdma_fw_disable(channel);
    board_gpdma_fw_set_tc_interrupt(channel, false);
    board_gpdma_fw_clear_flags(channel);
    const BoardGpdmaChannelConfig idle{};
    board_gpdma_fw_configure(channel, &idle);
    board_dma_fw_enable(channel, false);
}

void kivo_hal_dma_init_early(void) {
    // This call fails its check if repeated without a deinit in between, because the bus module
    // accepts enable only on a gate that is off and in reset.
    kivo_hal_bus_enable(KivoHalBusGPDMA1);
}

void kivo_hal_dma_deinit_early(void) {
    kivo_hal_bus_disable(KivoHalBusGPDMA1);
}

bool kivo_hal_dma_allocate_gpdma_channel(uint8_t* channel) {
    kivo_check(channel);
    bool found = false;
    KIVO_CRITICAL_ENTER();
    // Channels 12 to 15 are never handed out.
    for(int candidate = KIVO_HAL_DMA_GPDMA_ALLOCATABLE - 1; candidate >= 0; candidate--) {
        if(gpdma_channels[candidate].allocated) continue;
        gpdma_channels[candidate].allocated = true;
        // Channel n maps to the interrupt id Channel0 + n; e.g. the first allocation takes channel
        // 11 and Channel0 + 11.
        gpdma_channels[candidate].interrupt_id =
            static_cast<KivoHalInterruptId>(KivoHalInterruptIdGPDMA1Channel0 + candidate);
        *channel = static_cast<uint8_t>(candidate);
        found = true;
        break;
    }
    KIVO_CRITICAL_EXIT();
    // The allocated flag already reserves the channel, so clearing its handler and resetting it
    // can run outside the critical section.
    if(found) {
        kivo_hal_interrupt_set_isr(gpdma_channels[*channel].interrupt_id, nullptr, nullptr);
        gpdma_channel_reset(*channel);
    }
    // False means all twelve channels are in use, and *channel is left unchanged.
    return found;
}

void kivo_hal_dma_free_gpdma_channel(uint8_t channel) {
    kivo_check(channel < KIVO_HAL_DMA_GPDMA_CHANNELS);
    KIVO_CRITICAL_ENTER();
    gpdma_channels[channel].allocated = false;
    KIVO_CRITICAL_EXIT();
    gpdma_channel_reset(channel);
    kivo_hal_interrupt_set_isr(
        static_cast<KivoHalInterruptId>(KivoHalInterruptIdGPDMA1Channel0 + channel), nullptr, nullptr);
}

KivoHalInterruptId kivo_hal_dma_get_gpdma_interrupt_id(uint8_t channel) {
    if(channel >= KIVO_HAL_DMA_GPDMA_CHANNELS) kivo_crash("Invalid GPDMA channel");
    if(!gpdma_channels[channel].allocated) kivo_crash("GPDMA channel is not allocated");
    return gpdma_channels[channel].interrupt_id;
}

static void gpdma_check_allocated(uint8_t channel) {
    kivo_check(channel < KIVO_HAL_DMA_GPDMA_CHANNELS);
    kivo_check(gpdma_channels[channel].allocated);
}

// This is shared by both prepare calls. It needs an allocated, stopped channel, a non-null
// transfer and source, and a non-zero length. Only the Octospi1 and Tim5Update requests and the
// two targets are accepted; anything else crashes.
static void gpdma_program(uint8_t channel, const KivoHalDmaTransfer* transfer, const uint8_t* source, uint32_t length, bool circular) {
    gpdma_check_allocated(channel);
    kivo_check(transfer && source && length > 0);
    kivo_check(!board_gpdma_fw_is_enabled(channel));
    BoardGpdmaChannelConfig regs{};
    regs.source = source;
    regs.length = length;
    switch(transfer->request) {
    case KivoHalDmaRequestOctospi1:
        regs.request = BoardGpdmaRequestOctospi1;
        break;
    case KivoHalDmaRequestTim5Update:
        regs.request = BoardGpdmaRequestTim5Update;
        break;
    default:
        kivo_crash("Invalid DMA request");
    }
    switch(transfer->destination) {
    case KivoHalDmaTargetOctospi1Data:
        regs.destination = BoardGpdmaTargetOctospi1Data;
        break;
    case KivoHalDmaTargetSpi2Tx:
        regs.destination = BoardGpdmaTargetSpi2Tx;
        break;
    default:
        kivo_crash("Invalid DMA destination");
    }
    // A burst of 0 is treated as 1, i.e. single transfers.
    regs.burst_bytes = transfer->burst_bytes ? transfer->burst_bytes : 1;
    regs.priority = transfer->priority;
    regs.circular = circular;
    board_gpdma_fw_configure(channel, &regs);
    // Marks the channel as programmed, which kivo_hal_dma_gpdma_enable checks.
    gpdma_channel_config[channel] = 1;
}

void kivo_hal_dma_gpdma_prepare(uint8_t channel, const KivoHalDmaTransfer* transfer, const uint8_t* source, uint32_t length) {
    gpdma_program(channel, transfer, source, length, false);
}

void kivo_hal_dma_gpdma_prepare_linked(uint8_t channel, const KivoHalDmaTransfer* transfer, const KivoHalDmaLinkNode* node) {
    kivo_check(node);
    // This board's lists are single nodes, ending or pointing back at themselves.
    kivo_check(node->next == nullptr || node->next == node);
    // Circular exactly when the node points to itself; a node whose next is null runs once.
    gpdma_program(channel, transfer, node->source, node->length, node->next == node);
}

void kivo_hal_dma_gpdma_enable(uint8_t channel) {
    gpdma_check_allocated(channel);
    // Enabling a channel that has not been prepared since its last reset stops the system.
    kivo_check(gpdma_channel_config[channel] != 0);
    board_gpdma_fw_enable(channel);
}

void kivo_hal_dma_gpdma_disable(uint8_t channel) {
    gpdma_check_allocated(channel);
    board_gpdma_fw_disable(channel);
}

void kivo_hal_dma_gpdma_set_tc_interrupt(uint8_t channel, bool enabled) {
    gpdma_check_allocated(channel);
    board_gpdma_fw_set_tc_interrupt(channel, enabled);
}

bool kivo_hal_dma_gpdma_is_tc(uint8_t channel) {
    gpdma_check_allocated(channel);
    return board_gpdma_fw_tc_flag(channel);
}

void kivo_hal_dma_gpdma_clear_flags(uint8_t channel) {
    gpdma_check_allocated(channel);
    board_gpdma_fw_clear_flags(channel);
}

void kivo_hal_dma_gpdma_start(uint8_t channel, KivoHalDmaRequest request, void* memory, uint16_t count) {
    kivo_check(channel < KIVO_HAL_DMA_GPDMA_CHANNELS);
    kivo_check(gpdma_channels[channel].allocated);
    kivo_check(memory && count > 0);
    BoardDmaChannelConfig config{};
    switch(request) {
    case KivoHalDmaRequestUcpd1Rx:
        config.request = BoardDmaRequestUcpd1Rx;
        config.memory_to_peripheral = false;
        break;
    case KivoHalDmaRequestUcpd1Tx:
        config.request = BoardDmaRequestUcpd1Tx;
        config.memory_to_peripheral = true;
        break;
    default:
        kivo_crash("Invalid DMA request");
    }
    config.memory = memory;
    config.count = count;
    // The channel is stopped and its completion flag cleared before reconfiguring, so restarting a
    // running channel begins clean.
    board_dma_fw_enable(channel, false);
    board_dma_fw_clear_transfer_complete(channel);
    board_dma_fw_configure(channel, &config);
    // Storing request + 1 keeps 0 meaning unprogrammed: Ucpd1Rx (0) is stored as 1 and Ucpd1Tx as
    // 2.
    gpdma_channel_config[channel] = static_cast<uint32_t>(request) + 1U;
    board_dma_fw_enable(channel, true);
}

void kivo_hal_dma_gpdma_stop(uint8_t channel) {
    kivo_check(channel < KIVO_HAL_DMA_GPDMA_CHANNELS);
    board_dma_fw_enable(channel, false);
}

uint16_t kivo_hal_dma_gpdma_remaining(uint8_t channel) {
    kivo_check(channel < KIVO_HAL_DMA_GPDMA_CHANNELS);
    return board_dma_fw_remaining(channel);
}
