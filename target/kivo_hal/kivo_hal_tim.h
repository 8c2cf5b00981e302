#pragma once
// General-purpose and advanced timers as the front matrix scan uses them: time base,
// trigger output and slave trigger start, output compare channels (with the
// complementary outputs of the advanced timers), update DMA request, interrupts.
#include <stdbool.h>
#include <stdint.h>
#include "kivo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

// A timer's register block (on the simulated board: the timer model).
typedef struct BoardTim TIM_TypeDef;
extern TIM_TypeDef board_tim5;
extern TIM_TypeDef board_tim8;
#define TIM5 (&board_tim5)
#define TIM8 (&board_tim8)

typedef enum : uint8_t {
    KivoHalTimTrgoReset = 0,
    KivoHalTimTrgoEnable = 1,
    KivoHalTimTrgoUpdate = 2,
} KivoHalTimTrgo;

typedef enum : uint8_t {
    KivoHalTimOcFrozen = 0,
    KivoHalTimOcToggle = 3,
    KivoHalTimOcPwm1 = 6,
    KivoHalTimOcPwm2 = 7,
} KivoHalTimOcMode;

typedef struct {
    uint32_t prescaler; // counts every prescaler + 1 timer clocks (160 MHz)
    uint32_t auto_reload;
    uint32_t repetition;
    bool one_pulse;
    KivoHalTimTrgo trgo;
    TIM_TypeDef* trigger_source; // non-null: started by that timer's trigger output
    bool update_dma; // an update event requests a DMA transfer
} KivoHalTimConfig;

typedef struct {
    KivoHalTimOcMode mode;
    uint32_t compare;
    bool active_low;
    bool output; // the channel output drives its pin
    bool complementary_active_low;
    bool complementary_output; // the complementary output drives its pin
} KivoHalTimOcConfig;

#define KIVO_HAL_TIM_IT_UPDATE (1u << 0)
#define KIVO_HAL_TIM_IT_CC1 (1u << 1)
#define KIVO_HAL_TIM_IT_CC2 (1u << 2)
#define KIVO_HAL_TIM_IT_CC3 (1u << 3)
#define KIVO_HAL_TIM_IT_CC4 (1u << 4)

// Clock on and the time base written (counter stopped).
void kivo_hal_tim_init(TIM_TypeDef* tim, const KivoHalTimConfig* config);
// Counter stopped, interrupts off, clock off.
void kivo_hal_tim_deinit(TIM_TypeDef* tim);
void kivo_hal_tim_oc_config(TIM_TypeDef* tim, uint8_t channel, const KivoHalTimOcConfig* config);
// Advanced timers: outputs follow their channels (main output enable).
void kivo_hal_tim_main_output_enable(TIM_TypeDef* tim);
void kivo_hal_tim_start(TIM_TypeDef* tim);
void kivo_hal_tim_stop(TIM_TypeDef* tim);
void kivo_hal_tim_enable_it(TIM_TypeDef* tim, uint32_t bits);
void kivo_hal_tim_disable_it(TIM_TypeDef* tim, uint32_t bits);
uint32_t kivo_hal_tim_get_status(TIM_TypeDef* tim);
void kivo_hal_tim_clear_status(TIM_TypeDef* tim, uint32_t bits);

// TIM5's interrupt line: registers (non-null isr; the slot must be empty) or
// removes (null) the handler its vector TIM5_IRQHandler calls, with a priority on
// the scale of kivo_hal_interrupt.
void kivo_hal_tim5_set_isr(KivoHalInterruptPriority priority, KivoHalInterruptISR isr, void* context);
void TIM5_IRQHandler(void);

#ifdef __cplusplus
}
#endif
