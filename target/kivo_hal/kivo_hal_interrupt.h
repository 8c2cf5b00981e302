#pragma once
// Interrupt lines: drivers register a callback per interrupt id at run time; the fixed
// vector handlers forward to it. Fault exceptions print their summary and crash.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KivoHalInterruptISR)(void* context);

typedef enum : uint8_t {
    KivoHalInterruptIdSdMmc1 = 0,
    KivoHalInterruptIdGPDMA1Channel0,
    KivoHalInterruptIdGPDMA1Channel1,
    KivoHalInterruptIdGPDMA1Channel2,
    KivoHalInterruptIdGPDMA1Channel3,
    KivoHalInterruptIdGPDMA1Channel4,
    KivoHalInterruptIdGPDMA1Channel5,
    KivoHalInterruptIdGPDMA1Channel6,
    KivoHalInterruptIdGPDMA1Channel7,
    KivoHalInterruptIdGPDMA1Channel8,
    KivoHalInterruptIdGPDMA1Channel9,
    KivoHalInterruptIdGPDMA1Channel10,
    KivoHalInterruptIdGPDMA1Channel11,
    KivoHalInterruptIdGPDMA1Channel12,
    KivoHalInterruptIdGPDMA1Channel13,
    KivoHalInterruptIdGPDMA1Channel14,
    KivoHalInterruptIdGPDMA1Channel15,
    KivoHalInterruptIdLPDMA1Channel0,
    KivoHalInterruptIdLPDMA1Channel1,
    KivoHalInterruptIdLPDMA1Channel2,
    KivoHalInterruptIdLPDMA1Channel3,
    KivoHalInterruptIdDMA2D,
    KivoHalInterruptIdGPU2D,
    KivoHalInterruptIdGPU2DError,
    KivoHalInterruptIdUsart1,
    KivoHalInterruptIdUsart2,
    KivoHalInterruptIdUsart3,
    KivoHalInterruptIdUsart6,
    KivoHalInterruptIdUart4,
    KivoHalInterruptIdUart5,
    KivoHalInterruptIdRcc,
    KivoHalInterruptIdLPUART1,
    KivoHalInterruptIdLPTIM1,
    KivoHalInterruptIdLPTIM2,
    KivoHalInterruptIdLPTIM3,
    KivoHalInterruptIdLPTIM4,
    KivoHalInterruptIdUCPD1,
    KivoHalInterruptIdUSBHS,
    KivoHalInterruptIdMax,
} KivoHalInterruptId;

// Processor priority = 10 - value (0 most urgent of 16 levels).
typedef enum : int8_t {
    KivoHalInterruptPriorityLowest = -3,
    KivoHalInterruptPriorityLower = -2,
    KivoHalInterruptPriorityLow = -1,
    KivoHalInterruptPriorityNormal = 0,
    KivoHalInterruptPriorityHigh = 1,
    KivoHalInterruptPriorityHigher = 2,
    KivoHalInterruptPriorityHighest = 3,
    KivoHalInterruptPriorityKamiSama = 6,
} KivoHalInterruptPriority;

// Fixed priorities and fault enables; logs "Init OK".
void kivo_hal_interrupt_init(void);

// Registers (non-null isr: the slot must be empty) or removes (null isr) the handler
// of an interrupt id.
void kivo_hal_interrupt_set_isr_ex(
    KivoHalInterruptId index,
    KivoHalInterruptPriority priority,
    KivoHalInterruptISR isr,
    void* context);

// As above with Normal priority once the kernel runs, KamiSama before.
void kivo_hal_interrupt_set_isr(KivoHalInterruptId index, KivoHalInterruptISR isr, void* context);

// Name of a processor exception number for the crash report, or null.
const char* kivo_hal_interrupt_get_name(uint8_t exception_number);

// The processor line (IRQn) of an interrupt id (0 for ids without a line).
int16_t kivo_hal_interrupt_get_irqn(KivoHalInterruptId index);

// Vector handlers (installed in the vector table).
void SDMMC1_IRQHandler(void);
void GPDMA1_Channel0_IRQHandler(void);
void GPDMA1_Channel1_IRQHandler(void);
void GPDMA1_Channel2_IRQHandler(void);
void GPDMA1_Channel3_IRQHandler(void);
void GPDMA1_Channel4_IRQHandler(void);
void GPDMA1_Channel5_IRQHandler(void);
void GPDMA1_Channel6_IRQHandler(void);
void GPDMA1_Channel7_IRQHandler(void);
void GPDMA1_Channel8_IRQHandler(void);
void GPDMA1_Channel9_IRQHandler(void);
void GPDMA1_Channel10_IRQHandler(void);
void GPDMA1_Channel11_IRQHandler(void);
void GPDMA1_Channel12_IRQHandler(void);
void GPDMA1_Channel13_IRQHandler(void);
void GPDMA1_Channel14_IRQHandler(void);
void GPDMA1_Channel15_IRQHandler(void);
void LPDMA1_Channel0_IRQHandler(void);
void LPDMA1_Channel1_IRQHandler(void);
void LPDMA1_Channel2_IRQHandler(void);
void LPDMA1_Channel3_IRQHandler(void);
void DMA2D_IRQHandler(void);
void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void USART6_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void RCC_IRQHandler(void);
void LPUART1_IRQHandler(void);
void LPTIM1_IRQHandler(void);
void LPTIM2_IRQHandler(void);
void LPTIM3_IRQHandler(void);
void LPTIM4_IRQHandler(void);
void UCPD1_IRQHandler(void);
void OTG_HS_IRQHandler(void);

void NMI_Handler(void);
void TAMP_IRQHandler(void);
[[noreturn]] void HardFault_Handler(void);
[[noreturn]] void MemManage_Handler(void);
[[noreturn]] void BusFault_Handler(void);
[[noreturn]] void UsageFault_Handler(void);
[[noreturn]] void FPU_IRQHandler(void);
void DebugMon_Handler(void);
void KivoSysTick_Handler(void);

#ifdef __cplusplus
}
#endif
