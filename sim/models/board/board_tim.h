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
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_TIM_CLOCK_HZ 160000000ULL
#define BOARD_TIM5_IRQN 48

typedef struct BoardTim BoardTim;
extern BoardTim board_tim5;
extern BoardTim board_tim8;

typedef enum : uint8_t {
    BoardTimOcFrozen = 0,
    BoardTimOcActive = 1,
    BoardTimOcInactive = 2,
    BoardTimOcToggle = 3,
    BoardTimOcForceInactive = 4,
    BoardTimOcForceActive = 5,
    BoardTimOcPwm1 = 6,
    BoardTimOcPwm2 = 7,
} BoardTimOcMode;

typedef struct {
    BoardTimOcMode mode;
    uint32_t compare;
    bool active_low; // CCxP
    bool output_enable; // CCxE
    bool complementary_active_low; // CCxNP
    bool complementary_output_enable; // CCxNE
} BoardTimChannelConfig;

typedef enum : uint8_t {
    BoardTimTrgoReset = 0,
    BoardTimTrgoEnable = 1,
    BoardTimTrgoUpdate = 2,
} BoardTimTrgo;

typedef enum : uint8_t {
    BoardTimSlaveDisabled = 0,
    BoardTimSlaveTrigger = 6, // the trigger input starts the counter
} BoardTimSlaveMode;

typedef struct {
    uint32_t prescaler;
    uint32_t auto_reload;
    uint32_t repetition;
    bool one_pulse;
    BoardTimTrgo trgo;
    BoardTimSlaveMode slave_mode;
    const BoardTim* trigger_source; // the master whose TRGO is the trigger input
    bool update_dma; // UDE
    bool main_output_enable; // MOE (advanced timers)
} BoardTimConfig;

// Interrupt enable and status bits (as in DIER / SR).
#define BOARD_TIM_IT_UPDATE (1u << 0)
#define BOARD_TIM_IT_CC1 (1u << 1)
#define BOARD_TIM_IT_CC2 (1u << 2)
#define BOARD_TIM_IT_CC3 (1u << 3)
#define BOARD_TIM_IT_CC4 (1u << 4)

// Firmware side. Configuration and channels are written with the counter stopped.
void board_tim_fw_configure(BoardTim* tim, const BoardTimConfig* config);
void board_tim_fw_configure_channel(BoardTim* tim, uint8_t channel, const BoardTimChannelConfig* config);
void board_tim_fw_enable_counter(BoardTim* tim, bool enabled);
bool board_tim_fw_counter_enabled(const BoardTim* tim);
void board_tim_fw_set_interrupts(BoardTim* tim, uint32_t enable_bits);
uint32_t board_tim_fw_interrupts(const BoardTim* tim);
uint32_t board_tim_fw_status(const BoardTim* tim);
void board_tim_fw_clear_status(BoardTim* tim, uint32_t bits);

// Host side.
BoardTimConfig board_tim_config(const BoardTim* tim);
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
