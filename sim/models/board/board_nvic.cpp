#include "models/board/board_nvic.h"

#include <array>

#include "kernel/sim_kernel.h"

namespace {

struct Line {
    BoardNvicVector vector = nullptr;
    bool enabled = false;
    bool pending = false;
    bool queued = false; // a kernel event is on its way
    uint8_t priority = 0;
};

std::array<Line, BOARD_NVIC_LINES> lines;

bool valid(int16_t irqn) {
    return irqn >= 0 && irqn < static_cast<int16_t>(BOARD_NVIC_LINES);
}

void deliver(void* context);

void queue_delivery(int16_t irqn) {
    Line& line = lines[irqn];
    if(line.queued) return;
    line.queued = true;
    SimKernelIrq irq{};
    irq.exception_number = static_cast<uint16_t>(16 + irqn);
    irq.priority = line.priority;
    irq.urgent = true;
    sim_kernel_schedule_irq_ns(
        sim_kernel_now_ns(), deliver, reinterpret_cast<void*>(static_cast<intptr_t>(irqn)), &irq);
}

// Runs in interrupt context: the processor takes the pending interrupt.
void deliver(void* context) {
    const auto irqn = static_cast<int16_t>(reinterpret_cast<intptr_t>(context));
    Line& line = lines[irqn];
    line.queued = false;
    if(!line.enabled || !line.pending) return;
    line.pending = false;
    if(line.vector) line.vector();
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
    if(!valid(irqn)) return;
    lines[irqn].pending = true;
    if(lines[irqn].enabled) queue_delivery(irqn);
}

void board_nvic_clear_pending(int16_t irqn) {
    if(valid(irqn)) lines[irqn].pending = false;
}

bool board_nvic_is_pending(int16_t irqn) {
    return valid(irqn) && lines[irqn].pending;
}

void board_nvic_raise(int16_t irqn) {
    board_nvic_set_pending(irqn);
}

void board_nvic_reset(void) {
    lines = {};
}
