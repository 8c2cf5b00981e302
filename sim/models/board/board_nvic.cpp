#include "models/board/board_nvic.h"

#include <array>

#include "kernel/sim_kernel.h"

namespace {

struct Line {
    BoardNvicVector vector = nullptr;
    bool enabled = false;
    bool pending = false;
    bool level = false; // the device's level line is high
    bool active = false; // its handler runs
    bool queued = false; // a kernel event is on its way
    uint8_t priority = 0;
    uint64_t entries = 0;
};

std::array<Line, BOARD_NVIC_LINES> lines;
unsigned queued_lines = 0;

bool valid(int16_t irqn) {
    return irqn >= 0 && irqn < static_cast<int16_t>(BOARD_NVIC_LINES);
}

void deliver(void* context);

void queue_delivery(int16_t irqn) {
    Line& line = lines[irqn];
    if(line.queued) return;
    line.queued = true;
    queued_lines++;
    SimKernelIrq irq{};
    irq.exception_number = static_cast<uint16_t>(16 + irqn);
    irq.priority = line.priority;
    irq.urgent = true;
    sim_kernel_schedule_irq_ns(
        sim_kernel_now_ns(), deliver, reinterpret_cast<void*>(static_cast<intptr_t>(irqn)), &irq);
}

void make_pending(int16_t irqn) {
    lines[irqn].pending = true;
    if(lines[irqn].enabled) queue_delivery(irqn);
}

// Another line pending now that the processor takes before this one. Its event is
// queued and due (deliveries are queued for the moment the line became pending) and
// at least as deliverable as this one.
bool outranked(int16_t irqn) {
    if(queued_lines == 0) return false;
    const Line& self = lines[irqn];
    for(int16_t other = 0; other < static_cast<int16_t>(BOARD_NVIC_LINES); other++) {
        if(other == irqn) continue;
        const Line& line = lines[other];
        if(!line.queued || !line.pending || !line.enabled) continue;
        if(line.priority < self.priority || (line.priority == self.priority && other < irqn)) return true;
    }
    return false;
}

// Runs in interrupt context: the processor takes the pending interrupt.
void deliver(void* context) {
    const auto irqn = static_cast<int16_t>(reinterpret_cast<intptr_t>(context));
    Line& line = lines[irqn];
    line.queued = false;
    queued_lines--;
    if(!line.enabled || !line.pending) return;
    if(outranked(irqn)) {
        // Behind the more urgent one's event.
        queue_delivery(irqn);
        return;
    }
    line.pending = false;
    line.active = true;
    line.entries++;
    if(line.vector) line.vector();
    line.active = false;
    if(!line.level) return;
    // Still high: pending again (also when the handler disabled the line: it is
    // taken once enabled), and taken again after the exception return.
    line.pending = true;
    if(!line.enabled) return;
    sim_kernel_busy_wait_ns(BOARD_NVIC_REENTRY_NS);
    if(line.enabled && line.pending) queue_delivery(irqn);
}

} // namespace

void board_nvic_set_vector(int16_t irqn, BoardNvicVector vector) {
    if(valid(irqn)) lines[irqn].vector = vector;
}

void board_nvic_enable(int16_t irqn) {
    if(!valid(irqn)) return;
    lines[irqn].enabled = true;
    if(lines[irqn].pending) queue_delivery(irqn);
}

void board_nvic_disable(int16_t irqn) {
    if(valid(irqn)) lines[irqn].enabled = false;
}

bool board_nvic_is_enabled(int16_t irqn) {
    return valid(irqn) && lines[irqn].enabled;
}

void board_nvic_set_priority(int16_t irqn, uint8_t priority) {
    if(valid(irqn)) lines[irqn].priority = priority & 0x0F;
}

uint8_t board_nvic_get_priority(int16_t irqn) {
    return valid(irqn) ? lines[irqn].priority : 0;
}

void board_nvic_set_pending(int16_t irqn) {
    if(valid(irqn)) make_pending(irqn);
}

void board_nvic_clear_pending(int16_t irqn) {
    // A high level line pends again at once.
    if(valid(irqn)) lines[irqn].pending = lines[irqn].level && !lines[irqn].active;
}

bool board_nvic_is_pending(int16_t irqn) {
    return valid(irqn) && lines[irqn].pending;
}

void board_nvic_raise(int16_t irqn) {
    board_nvic_set_pending(irqn);
}

void board_nvic_set_level(int16_t irqn, bool high) {
    if(!valid(irqn)) return;
    Line& line = lines[irqn];
    const bool rising = high && !line.level;
    line.level = high;
    // While the handler runs, the line is looked at again when it returns.
    if(rising && !line.active) make_pending(irqn);
}

bool board_nvic_level(int16_t irqn) {
    return valid(irqn) && lines[irqn].level;
}

uint64_t board_nvic_entries(int16_t irqn) {
    return valid(irqn) ? lines[irqn].entries : 0;
}

void board_nvic_reset(void) {
    lines = {};
    queued_lines = 0;
}
