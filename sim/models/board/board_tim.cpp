/*
 * Models TIM5 and TIM8 without stepping a counter. Each timer keeps its written registers and its
 * start time, and every event time is computed from that time, the tick and the period. Compare
 * interrupts are scheduled one at a time and reschedule themselves when they fire, so only
 * channels with CCxIE set cost events. For TIM5 the file also follows the GPDMA channel on its
 * update request and schedules that channel's block-complete event. Any change to counting,
 * configuration, interrupt enables or the DMA channel cancels and recomputes the affected events.
 */
#include "models/board/board_tim.h"

#include <array>

#include "kernel/sim_kernel.h"
#include "models/board/board_gpdma.h"
#include "models/board/board_nvic.h"

// State of one timer. irqn stays -1 unless reset assigns a line: flags are still set, but nothing
// is raised. compare_events holds one kernel event per channel, with 0 meaning none is pending.
// run_id grows by one at each start.
struct BoardTim {
    int16_t irqn = -1;
    BoardTimConfig config{};
    std::array<BoardTimChannelConfig, 4> channels{};
    bool counting = false;
    uint64_t started_ns = 0;
    uint64_t run_id = 0;
    uint32_t interrupts = 0;
    uint32_t status = 0;
    std::array<SimKernelEventId, 4> compare_events{};
    void (*watch)(void*) = nullptr;
    void* watch_context = nullptr;
};

BoardTim board_tim5;
BoardTim board_tim8;

namespace {

// The part's own timing: it runs on whatever the processor masks (the interrupts it
// raises go through the interrupt controller at their own priority).
const SimKernelIrq kPartEvent = {0, 0, true};

// The scan DMA: the GPDMA channel that serves TIM5's update request.
struct ScanDma {
    // -1 while no enabled channel serves the request; enabled_ns is when the followed channel was
    // enabled.
    int channel = -1;
    uint64_t enabled_ns = 0;
    SimKernelEventId complete_event = 0;
};
ScanDma scan_dma;

// Example: prescaler 15 gives 16 * 1e9 / 160e6 = 100 ns; values that do not divide evenly truncate
// to whole nanoseconds.
uint64_t tick_ns(const BoardTim* tim) {
    // Timer clock 160 MHz: one count is (prescaler + 1) / 160 us.
    return (static_cast<uint64_t>(tim->config.prescaler) + 1) * 1000000000ULL / BOARD_TIM_CLOCK_HZ;
}

uint64_t period_ns(const BoardTim* tim) {
    return tick_ns(tim) * (static_cast<uint64_t>(tim->config.auto_reload) + 1);
}

// Time of update event k (k >= 1) of a running timer.
uint64_t update_time(const BoardTim* tim, uint64_t k) {
    return tim->started_ns + k * period_ns(tim);
}

// First update index whose time is after `time_ns`.
uint64_t first_update_after(const BoardTim* tim, uint64_t time_ns) {
    // Strictly after: with started 0 and period 100, time 250 gives 3 (at 300), and time 200 also
    // gives 3.
    if(time_ns < tim->started_ns) return 1;
    return (time_ns - tim->started_ns) / period_ns(tim) + 1;
}

// Zeroes the id so 0 always means nothing pending and a second cancel does nothing.
void cancel(SimKernelEventId& id) {
    if(id) sim_kernel_cancel(id);
    id = 0;
}

void schedule_compare(BoardTim* tim, uint8_t index);

struct CompareContext {
    BoardTim* tim;
    uint8_t index;
};
// Contexts must outlive their scheduled events: slots 0-3 serve TIM5, slots 4-7 serve any other
// timer, and each is rewritten at every schedule.
std::array<CompareContext, 8> compare_contexts;

// Forgets the spent event, sets CCxIF, raises the timer's line if it has one, and then books the
// match one period later.
void compare_fired(void* context) {
    auto* c = static_cast<CompareContext*>(context);
    BoardTim* tim = c->tim;
    tim->compare_events[c->index] = 0;
    tim->status |= BOARD_TIM_IT_CC1 << c->index;
    if(tim->irqn >= 0) board_nvic_raise(tim->irqn);
    schedule_compare(tim, c->index);
}

void schedule_compare(BoardTim* tim, uint8_t index) {
    cancel(tim->compare_events[index]);
    if(!tim->counting || !(tim->interrupts & (BOARD_TIM_IT_CC1 << index))) return;
    const uint64_t compare = tim->channels[index].compare;
    if(compare > tim->config.auto_reload) return; // never matches
    const uint64_t now = sim_kernel_now_ns();
    const uint64_t period = period_ns(tim);
    const uint64_t offset = compare * tick_ns(tim);
    // Compare k falls at started + k * period + offset.
    uint64_t k = 0;
    // Example with started 0, period 1000 and offset 300: now 250 gives k 0 (at 300), and now 300
    // gives k 1 (at 1300), so a match at the current instant is not fired twice.
    if(now >= tim->started_ns + offset) k = (now - tim->started_ns - offset) / period + 1;
    const uint64_t at = tim->started_ns + k * period + offset;
    auto* context = &compare_contexts[(tim == &board_tim5 ? 0 : 4) + index];
    *context = {tim, index};
    tim->compare_events[index] = sim_kernel_schedule_irq_ns(at, compare_fired, context, &kPartEvent);
}

void schedule_all_compares(BoardTim* tim) {
    for(uint8_t i = 0; i < 4; i++) schedule_compare(tim, i);
}

// Bytes move only while the channel is enabled with a nonzero length and TIM5 counts with update
// DMA on. A channel enabled at or before the counter's start takes update 1; one enabled later
// takes the first update after it was enabled. first is written only when this returns true.
bool scan_dma_running(uint64_t* first) {
    if(scan_dma.channel < 0) return false;
    const auto ch = static_cast<uint8_t>(scan_dma.channel);
    if(!board_gpdma_fw_is_enabled(ch)) return false;
    if(!board_tim5.counting || !board_tim5.config.update_dma) return false;
    if(board_gpdma_config(ch)->length == 0) return false;
    *first = scan_dma.enabled_ns <= board_tim5.started_ns ? 1 : first_update_after(&board_tim5, scan_dma.enabled_ns);
    return true;
}

void schedule_scan_dma();

// After reporting the block to the GPDMA model, books the next block, because the channel wraps
// around.
void scan_dma_block_done(void*) {
    scan_dma.complete_event = 0;
    if(scan_dma.channel < 0) return;
    board_gpdma_block_complete(static_cast<uint8_t>(scan_dma.channel));
    schedule_scan_dma();
}

void schedule_scan_dma() {
    cancel(scan_dma.complete_event);
    uint64_t first = 0;
    if(!scan_dma_running(&first)) return;
    const auto ch = static_cast<uint8_t>(scan_dma.channel);
    if(!board_gpdma_fw_tc_interrupt_enabled(ch)) return;
    const uint64_t length = board_gpdma_config(ch)->length;
    // The block completes at the update that moves its last byte.
    uint64_t u = first + length - 1;
    const uint64_t next = first_update_after(&board_tim5, sim_kernel_now_ns());
    // Skips blocks already past. With first 1 and length 8, u is 8; if the next update is 20, u
    // grows by ceil(12 / 8) = 2 blocks to 24, the first block end not before update 20.
    if(u < next) u += ((next - u + length - 1) / length) * length;
    scan_dma.complete_event = sim_kernel_schedule_irq_ns(update_time(&board_tim5, u), scan_dma_block_done, nullptr, &kPartEvent);
}

// Enabling a channel not yet followed starts following it and stamps the time. Disabling the
// followed channel cancels its event and forgets it. Any other change recomputes the
// block-complete event.
void scan_dma_changed(void*, uint8_t channel) {
    const bool enabled = board_gpdma_fw_is_enabled(channel);
    if(enabled && scan_dma.channel != channel) {
        scan_dma.channel = channel;
        scan_dma.enabled_ns = sim_kernel_now_ns();
    } else if(enabled && scan_dma.channel == channel && !scan_dma.complete_event &&
              !board_gpdma_fw_tc_interrupt_enabled(channel)) {
        // Interrupt switched off: nothing to schedule.
    }
    if(!enabled && scan_dma.channel == channel) {
        cancel(scan_dma.complete_event);
        scan_dma.channel = -1;
        return;
    }
    schedule_scan_dma();
}

void notify_watch(BoardTim* tim) {
    if(tim->watch) tim->watch(tim->watch_context);
}

} // namespace

void board_tim_fw_configure(BoardTim* tim, const BoardTimConfig* config) {
    tim->config = *config;
    // The period sets where the scan DMA block ends, so TIM5 recomputes it here.
    if(tim == &board_tim5) schedule_scan_dma();
}

void board_tim_fw_configure_channel(BoardTim* tim, uint8_t channel, const BoardTimChannelConfig* config) {
    if(channel < 1 || channel > 4) return;
    tim->channels[channel - 1] = *config;
    schedule_compare(tim, static_cast<uint8_t>(channel - 1));
}

void board_tim_fw_enable_counter(BoardTim* tim, bool enabled) {
    // A repeated enable returns here, so started_ns keeps the first start; a stop leaves
    // started_ns as it was, while the recomputes below cancel every pending event.
    if(tim->counting == enabled) return;
    tim->counting = enabled;
    if(enabled) {
        tim->started_ns = sim_kernel_now_ns();
        tim->run_id++;
    }
    schedule_all_compares(tim);
    if(tim == &board_tim5) schedule_scan_dma();
    notify_watch(tim);
}

bool board_tim_fw_counter_enabled(const BoardTim* tim) {
    return tim->counting;
}

void board_tim_fw_set_interrupts(BoardTim* tim, uint32_t enable_bits) {
    // Only channels whose CCxIE bit changed are rescheduled; other bits are only stored.
    const uint32_t changed = tim->interrupts ^ enable_bits;
    tim->interrupts = enable_bits;
    for(uint8_t i = 0; i < 4; i++)
        if(changed & (BOARD_TIM_IT_CC1 << i)) schedule_compare(tim, i);
}

uint32_t board_tim_fw_interrupts(const BoardTim* tim) {
    return tim->interrupts;
}

uint32_t board_tim_fw_status(const BoardTim* tim) {
    return tim->status;
}

void board_tim_fw_clear_status(BoardTim* tim, uint32_t bits) {
    tim->status &= ~bits;
}

BoardTimConfig board_tim_config(const BoardTim* tim) {
    return tim->config;
}

BoardTimChannelConfig board_tim_channel(const BoardTim* tim, uint8_t channel) {
    if(channel < 1 || channel > 4) return BoardTimChannelConfig{};
    return tim->channels[channel - 1];
}

uint64_t board_tim_tick_ns(const BoardTim* tim) {
    return tick_ns(tim);
}

uint64_t board_tim_period_ns(const BoardTim* tim) {
    return period_ns(tim);
}

uint64_t board_tim_started_ns(const BoardTim* tim) {
    return tim->started_ns;
}

uint64_t board_tim_updates_until(const BoardTim* tim, uint64_t time_ns) {
    // Counts updates at or before time_ns: with started 0 and period 100, time 200 gives 2.
    // Returns 0 while stopped.
    if(!tim->counting || time_ns < tim->started_ns) return 0;
    return (time_ns - tim->started_ns) / period_ns(tim);
}

uint64_t board_tim_run_id(const BoardTim* tim) {
    return tim->run_id;
}

void board_tim_watch(BoardTim* tim, void (*callback)(void* context), void* context) {
    tim->watch = callback;
    tim->watch_context = context;
}

bool board_tim5_scan_dma_first_update(uint64_t* update_index) {
    return scan_dma_running(update_index);
}

// Only TIM5 gets an interrupt line. The descriptor is static so its address stays valid after this
// call returns.
void board_tim_reset(void) {
    board_tim5 = BoardTim();
    board_tim8 = BoardTim();
    board_tim5.irqn = BOARD_TIM5_IRQN;
    scan_dma = ScanDma();
    static const BoardGpdmaPeripheral peripheral = {scan_dma_changed, nullptr};
    board_gpdma_attach_peripheral(BoardGpdmaRequestTim5Update, &peripheral);
}
