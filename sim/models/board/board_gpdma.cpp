/*
 * Holds the state of the DMA channels and of up to three peripheral models, one per request line.
 * Firmware configures a channel and then enables, disables or sets its interrupt; enable, disable
 * and interrupt changes on an enabled channel call the on_change hook of the peripheral attached
 * to the channel's request. That peripheral calls block_complete, which counts the block, sets the
 * flag, disables a non-circular channel and drives the channel's NVIC level. Programming an
 * enabled channel is refused and recorded as the last violation text.
 */
#include "models/board/board_gpdma.h"

#include <array>
#include <string>

#include "models/board/board_nvic.h"

namespace {

struct Channel {
    BoardGpdmaChannelConfig config{};
    bool enabled = false;
    bool tc_interrupt = false;
    bool tc_flag = false;
    uint64_t blocks = 0;
};

struct Peripheral {
    BoardGpdmaPeripheral hooks{};
    bool attached = false;
};

std::array<Channel, BOARD_GPDMA_CHANNELS> channels;
std::array<Peripheral, 3> peripherals;
std::string last_violation;

// Requests beyond the three peripheral slots, detached slots and slots without a hook are ignored.
void notify(uint8_t channel) {
    const auto request = channels[channel].config.request;
    if(request >= peripherals.size()) return;
    Peripheral& p = peripherals[request];
    if(p.attached && p.hooks.on_change) p.hooks.on_change(p.hooks.context, channel);
}

// A channel's interrupt line is a level: high while its transfer-complete flag is
// set and the interrupt enabled.
void update_line(uint8_t channel) {
    const Channel& ch = channels[channel];
    board_nvic_set_level(board_gpdma_irqn(channel), ch.tc_flag && ch.tc_interrupt);
}

bool valid(uint8_t channel) {
    return channel < BOARD_GPDMA_CHANNELS;
}

} // namespace

void board_gpdma_fw_configure(uint8_t channel, const BoardGpdmaChannelConfig* config) {
    if(!valid(channel) || !config) return;
    if(channels[channel].enabled) {
        last_violation = "GPDMA channel " + std::to_string(channel) + " programmed while enabled";
        return;
    }
    // Configuring touches neither the flag nor the line, and it does not notify the peripheral.
    channels[channel].config = *config;
}

void board_gpdma_fw_set_tc_interrupt(uint8_t channel, bool enabled) {
    if(!valid(channel)) return;
    channels[channel].tc_interrupt = enabled;
    update_line(channel);
    // Only an enabled channel reports an interrupt-enable change to its peripheral.
    if(channels[channel].enabled) notify(channel);
}

bool board_gpdma_fw_tc_interrupt_enabled(uint8_t channel) {
    return valid(channel) && channels[channel].tc_interrupt;
}

void board_gpdma_fw_enable(uint8_t channel) {
    // Repeated enables or disables do nothing and send no notification.
    if(!valid(channel) || channels[channel].enabled) return;
    channels[channel].enabled = true;
    notify(channel);
}

void board_gpdma_fw_disable(uint8_t channel) {
    if(!valid(channel) || !channels[channel].enabled) return;
    channels[channel].enabled = false;
    notify(channel);
}

bool board_gpdma_fw_is_enabled(uint8_t channel) {
    return valid(channel) && channels[channel].enabled;
}

bool board_gpdma_fw_tc_flag(uint8_t channel) {
    return valid(channel) && channels[channel].tc_flag;
}

void board_gpdma_fw_clear_flags(uint8_t channel) {
    if(!valid(channel)) return;
    channels[channel].tc_flag = false;
    update_line(channel);
}

void board_gpdma_attach_peripheral(BoardGpdmaRequest request, const BoardGpdmaPeripheral* peripheral) {
    if(request >= peripherals.size()) return;
    // A null peripheral detaches the slot and clears its hooks.
    peripherals[request].attached = peripheral != nullptr;
    peripherals[request].hooks = peripheral ? *peripheral : BoardGpdmaPeripheral{};
}

const BoardGpdmaChannelConfig* board_gpdma_config(uint8_t channel) {
    return valid(channel) ? &channels[channel].config : nullptr;
}

void board_gpdma_block_complete(uint8_t channel) {
    if(!valid(channel)) return;
    Channel& ch = channels[channel];
    ch.blocks++;
    ch.tc_flag = true;
    // This disable does not call on_change; a circular channel stays enabled for the next block.
    if(!ch.config.circular) ch.enabled = false;
    // The line goes high here only if the interrupt is enabled, and it stays high until
    // clear_flags.
    update_line(channel);
}

// For example, channel 3 maps to 32 and channel 10 maps to 82.
int16_t board_gpdma_irqn(uint8_t channel) {
    // GPDMA1_Channel0..7_IRQn are 29..36, Channel8..15_IRQn are 80..87.
    return static_cast<int16_t>(channel < 8 ? 29 + channel : 80 + (channel - 8));
}

uint64_t board_gpdma_blocks(uint8_t channel) {
    return valid(channel) ? channels[channel].blocks : 0;
}

const char* board_gpdma_last_violation(void) {
    return last_violation.c_str();
}

void board_gpdma_reset(void) {
    channels = {};
    peripherals = {};
    last_violation.clear();
}
