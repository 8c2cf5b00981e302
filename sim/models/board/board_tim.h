#pragma once
// Timer model for the two timers of the front matrix scan: TIM5 (32-bit general
// purpose, the scan line timer) and TIM8 (advanced, the grayscale clock). The
// registers a driver programs (prescaler, auto-reload, repetition counter, one-pulse
// mode, trigger output and slave trigger input, channel output compare modes with
// polarity and output enables, update DMA request, interrupt enables and flags) are
// kept as written; the counter is not stepped but derived from the virtual clock, so
// a running timer costs nothing until something looks at it.
//
// TIM5: with the counter enabled at time t0 and a tick of (prescaler + 1) timer
// clocks at 160 MHz, update event k (k >= 1) falls at t0 + k * (auto_reload + 1)
// ticks. Its update DMA request moves one byte per update on the GPDMA channel
// serving BoardGpdmaRequestTim5Update; the block-complete interrupt of that channel
// (circular) is scheduled only while it is enabled. Compare interrupts (CCxIE) are
// scheduled one compare at a time while enabled, with the TIM5 line (IRQn 48).
// TIM8 runs only as a slave (trigger mode, one pulse): the model does not count it;
// what it produces is judged by whoever reads its registers.
#include "kivo_hal/board/board_tim.h"

#ifdef __cplusplus
extern "C" {
#endif

BoardTimChannelConfig board_tim_channel(const BoardTim* tim, uint8_t channel);
// Timer tick and update period in nanoseconds (from prescaler and auto-reload).
uint64_t board_tim_tick_ns(const BoardTim* tim);
uint64_t board_tim_period_ns(const BoardTim* tim);
// Virtual time (ns) the counter was enabled; the number of update events up to time_ns.
uint64_t board_tim_started_ns(const BoardTim* tim);
uint64_t board_tim_updates_until(const BoardTim* tim, uint64_t time_ns);
// Counts every (re)start of the counter, so that observers tell runs apart.
uint64_t board_tim_run_id(const BoardTim* tim);
// Called when the counter starts or stops (one observer per timer).
void board_tim_watch(BoardTim* tim, void (*callback)(void* context), void* context);
// The update index from which the channel serving BoardGpdmaRequestTim5Update
// moves its first byte (valid while that channel is enabled and TIM5 runs).
bool board_tim5_scan_dma_first_update(uint64_t* update_index);
void board_tim_reset(void);

#ifdef __cplusplus
}
#endif
