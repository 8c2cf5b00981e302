/*
 * Maps the timer calls onto the board's timer model for TIM5 and TIM8. Init powers the timer and
 * writes its time base, channels are configured one at a time, and deinit stops, clears and
 * unpowers it. Interrupt enable and disable read the current mask and change only the given bits.
 * TIM5's vector dispatches to the one handler and context held in this module's statics.
 */
#include "kivo_hal_tim.h"

#include "kivo/core/check.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board_nvic.h"
#include "kivo_hal/board/board_tim.h"

// Any timer other than TIM5 or TIM8 stops on the check.
static KivoHalBus tim_bus(TIM_TypeDef* tim) {
    if(tim == TIM5) return KivoHalBusTIM5;
    kivo_check(tim == TIM8);
    return KivoHalBusTIM8;
}

void kivo_hal_tim_init(TIM_TypeDef* tim, const KivoHalTimConfig* config) {
    kivo_check(config);
    kivo_hal_bus_enable(tim_bus(tim));
    BoardTimConfig regs{};
    regs.prescaler = config->prescaler;
    regs.auto_reload = config->auto_reload;
    regs.repetition = config->repetition;
    regs.one_pulse = config->one_pulse;
    regs.trgo = static_cast<BoardTimTrgo>(config->trgo);
    // A non-null trigger source selects triggered slave mode; null disables slave mode.
    regs.slave_mode = config->trigger_source ? BoardTimSlaveTrigger : BoardTimSlaveDisabled;
    regs.trigger_source = config->trigger_source;
    regs.update_dma = config->update_dma;
    board_tim_fw_configure(tim, &regs);
}

void kivo_hal_tim_deinit(TIM_TypeDef* tim) {
    // The counter is stopped and interrupts masked before status and registers are cleared. The
    // clock goes off only after the registers have been written.
    board_tim_fw_enable_counter(tim, false);
    board_tim_fw_set_interrupts(tim, 0);
    board_tim_fw_clear_status(tim, 0xFFFFFFFFu);
    const BoardTimConfig cleared{};
    board_tim_fw_configure(tim, &cleared);
    const BoardTimChannelConfig channel{};
    // Channels are numbered 1 to 4, matching the range oc_config accepts.
    for(uint8_t i = 1; i <= 4; i++) board_tim_fw_configure_channel(tim, i, &channel);
    kivo_hal_bus_disable(tim_bus(tim));
}

void kivo_hal_tim_oc_config(TIM_TypeDef* tim, uint8_t channel, const KivoHalTimOcConfig* config) {
    kivo_check(config);
    kivo_check(channel >= 1 && channel <= 4);
    BoardTimChannelConfig regs{};
    regs.mode = static_cast<BoardTimOcMode>(config->mode);
    regs.compare = config->compare;
    regs.active_low = config->active_low;
    regs.output_enable = config->output;
    regs.complementary_active_low = config->complementary_active_low;
    regs.complementary_output_enable = config->complementary_output;
    board_tim_fw_configure_channel(tim, channel, &regs);
}

void kivo_hal_tim_main_output_enable(TIM_TypeDef* tim) {
    kivo_check(tim == TIM8);
    // Read-modify-write keeps the time base written by init. Only TIM8 is accepted.
    BoardTimConfig regs = board_tim_config(tim);
    regs.main_output_enable = true;
    board_tim_fw_configure(tim, &regs);
}

void kivo_hal_tim_start(TIM_TypeDef* tim) {
    board_tim_fw_enable_counter(tim, true);
}

void kivo_hal_tim_stop(TIM_TypeDef* tim) {
    board_tim_fw_enable_counter(tim, false);
}

void kivo_hal_tim_enable_it(TIM_TypeDef* tim, uint32_t bits) {
    // For example, a mask of UPDATE (1) with CC1 (2) enabled gives 3; disabling UPDATE afterwards
    // leaves 2.
    board_tim_fw_set_interrupts(tim, board_tim_fw_interrupts(tim) | bits);
}

void kivo_hal_tim_disable_it(TIM_TypeDef* tim, uint32_t bits) {
    board_tim_fw_set_interrupts(tim, board_tim_fw_interrupts(tim) & ~bits);
}

uint32_t kivo_hal_tim_get_status(TIM_TypeDef* tim) {
    return board_tim_fw_status(tim);
}

void kivo_hal_tim_clear_status(TIM_TypeDef* tim, uint32_t bits) {
    board_tim_fw_clear_status(tim, bits);
}

static KivoHalInterruptISR tim5_isr;
static void* tim5_isr_context;

void kivo_hal_tim_reset_state(void) {
    tim5_isr = nullptr;
    tim5_isr_context = nullptr;
}

void TIM5_IRQHandler(void) {
    kivo_check(tim5_isr);
    // A vector firing with no registered handler stops on the check.
    tim5_isr(tim5_isr_context);
}

void kivo_hal_tim5_set_isr(KivoHalInterruptPriority priority, KivoHalInterruptISR isr, void* context) {
    kivo_check((priority >= KivoHalInterruptPriorityLowest && priority <= KivoHalInterruptPriorityHighest) ||
               priority == KivoHalInterruptPriorityKamiSama);
    if(isr) {
        // Registering over an existing handler stops here, so the old one must be removed first.
        kivo_check(tim5_isr == nullptr);
        tim5_isr = isr;
        tim5_isr_context = context;
        board_nvic_set_vector(BOARD_TIM5_IRQN, TIM5_IRQHandler);
        // The pending bit is cleared before enabling, so an earlier request does not run the new
        // handler at once.
        board_nvic_clear_pending(BOARD_TIM5_IRQN);
        // A larger priority value gives a smaller number on the interrupt controller.
        board_nvic_set_priority(BOARD_TIM5_IRQN, static_cast<uint8_t>(10 - priority));
        board_nvic_enable(BOARD_TIM5_IRQN);
    } else {
        // The line is disabled before the slot is cleared, so the vector cannot run with an empty
        // slot during removal.
        board_nvic_disable(BOARD_TIM5_IRQN);
        board_nvic_clear_pending(BOARD_TIM5_IRQN);
        tim5_isr = nullptr;
        tim5_isr_context = nullptr;
    }
}
