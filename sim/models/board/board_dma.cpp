/*
 * Models DMA channels that move one byte per peripheral request between a peripheral and a
 * firmware-supplied memory block. Firmware configures a disabled channel and then enables it,
 * which restarts its progress. Each peripheral write or read finds a matching channel, moves the
 * byte at index done and advances; the last byte of the block sets transfer-complete and disables
 * the channel. Refused configure and enable calls increment a misuse counter that the host reads,
 * and reset clears all channels and the counter.
 */
#include "models/board/board_dma.h"

#include <array>

namespace {

struct Channel {
    BoardDmaChannelConfig config{};
    bool enabled = false;
    uint16_t done = 0;
    bool transfer_complete = false;
};

std::array<Channel, BOARD_DMA_CHANNELS> channels;
uint32_t misuse = 0;

// Returns the lowest-index enabled channel with this request and direction that still has bytes
// left, or null; memory_to_peripheral false means the peripheral writes into memory.
Channel* serving(BoardDmaRequest request, bool memory_to_peripheral) {
    for(auto& channel : channels) {
        if(!channel.enabled || channel.config.request != request) continue;
        if(channel.config.memory_to_peripheral != memory_to_peripheral) continue;
        if(channel.done >= channel.config.count) continue;
        return &channel;
    }
    return nullptr;
}

// With count 4, the fourth byte makes done 4, which sets the flag and disables the channel, so
// remaining then reads 0.
void advance(Channel& channel) {
    channel.done++;
    if(channel.done >= channel.config.count) {
        channel.transfer_complete = true;
        channel.enabled = false;
    }
}

} // namespace

void board_dma_fw_configure(uint8_t channel, const BoardDmaChannelConfig* config) {
    if(channel >= BOARD_DMA_CHANNELS || !config) return;
    Channel& c = channels[channel];
    // Reprogramming an enabled channel is refused and counted, and its config stays unchanged.
    if(c.enabled) {
        misuse++;
        return;
    }
    c.config = *config;
    c.done = 0;
}

void board_dma_fw_enable(uint8_t channel, bool enabled) {
    if(channel >= BOARD_DMA_CHANNELS) return;
    Channel& c = channels[channel];
    if(enabled) {
        // An already enabled channel is left as it is, so a running block is not restarted.
        if(c.enabled) return;
        if(!c.config.memory || c.config.count == 0) {
            // A block without memory or size: the channel reports a set-up error.
            misuse++;
            return;
        }
        // Enabling restarts at offset 0 and clears the previous block's completion flag.
        c.done = 0;
        c.transfer_complete = false;
        c.enabled = true;
    } else {
        c.enabled = false;
    }
}

bool board_dma_fw_is_enabled(uint8_t channel) {
    return channel < BOARD_DMA_CHANNELS && channels[channel].enabled;
}

uint16_t board_dma_fw_remaining(uint8_t channel) {
    if(channel >= BOARD_DMA_CHANNELS) return 0;
    const Channel& c = channels[channel];
    // A never-configured channel reads 0, because count and done are both 0.
    return static_cast<uint16_t>(c.config.count - c.done);
}

bool board_dma_fw_transfer_complete(uint8_t channel) {
    return channel < BOARD_DMA_CHANNELS && channels[channel].transfer_complete;
}

void board_dma_fw_clear_transfer_complete(uint8_t channel) {
    if(channel < BOARD_DMA_CHANNELS) channels[channel].transfer_complete = false;
}

bool board_dma_peripheral_write(BoardDmaRequest request, uint8_t byte) {
    Channel* channel = serving(request, false);
    if(!channel) return false;
    // The memory is addressed byte by byte at the current index, so the block is filled in order.
    static_cast<uint8_t*>(channel->config.memory)[channel->done] = byte;
    advance(*channel);
    return true;
}

bool board_dma_peripheral_read(BoardDmaRequest request, uint8_t* byte) {
    Channel* channel = serving(request, true);
    if(!channel) return false;
    *byte = static_cast<const uint8_t*>(channel->config.memory)[channel->done];
    advance(*channel);
    return true;
}

uint32_t board_dma_misuse_count(void) {
    return misuse;
}

void board_dma_reset(void) {
    channels = {};
    misuse = 0;
}
