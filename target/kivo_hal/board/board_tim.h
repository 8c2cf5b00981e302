#pragma once
// Timers TIM5 (the scan line timer) and TIM8 (the grayscale clock) of the front
// matrix scan: time base, trigger, channels, update DMA request, interrupts.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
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

// Configuration and channels are written with the counter stopped.
void board_tim_fw_configure(BoardTim* tim, const BoardTimConfig* config);
void board_tim_fw_configure_channel(BoardTim* tim, uint8_t channel, const BoardTimChannelConfig* config);
void board_tim_fw_enable_counter(BoardTim* tim, bool enabled);
bool board_tim_fw_counter_enabled(const BoardTim* tim);
void board_tim_fw_set_interrupts(BoardTim* tim, uint32_t enable_bits);
uint32_t board_tim_fw_interrupts(const BoardTim* tim);
uint32_t board_tim_fw_status(const BoardTim* tim);
void board_tim_fw_clear_status(BoardTim* tim, uint32_t bits);
// The configuration as the registers read back.
BoardTimConfig board_tim_config(const BoardTim* tim);

#ifdef __cplusplus
}
#endif
