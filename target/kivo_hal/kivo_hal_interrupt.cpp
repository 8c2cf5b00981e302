/*
 * Keeps one handler-and-context slot per interrupt id and fixed vector functions, one per id, each
 * forwarding to its slot through call_isr. kivo_hal_interrupt_init installs those vectors, plus
 * the TAMP and FPU handlers, into the board NVIC using the id-to-line table, and sets the fixed
 * priorities and fault enables. Drivers later fill or empty a slot with
 * kivo_hal_interrupt_set_isr_ex, which also programs and enables or disables the line. The vectors
 * must be installed before a line is enabled. kivo_hal_interrupt_reset_state empties every slot so
 * a repeated boot in one process can register again. kivo_hal_interrupt_get_name turns an
 * exception number into a vector-table name for crash reports.
 */
#include "kivo_hal_interrupt.h"

#include <atomic>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo_hal_cortex_regs.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board_nvic.h"

#define TAG "KivoHalInterrupt"

namespace {

struct KivoHalInterruptISRPair {
    KivoHalInterruptISR isr;
    void* context;
};

// Indexed by KivoHalInterruptId; a null isr marks an empty slot, which set_isr_ex requires before
// registering.
KivoHalInterruptISRPair kivo_hal_interrupt_isr[KivoHalInterruptIdMax];

// The processor line of each id; GPU2D lines do not exist on this chip (0).
constexpr int16_t kivo_hal_interrupt_irqn[KivoHalInterruptIdMax] = {
    78, // SdMmc1
    29, 30, 31, 32, 33, 34, 35, 36, // GPDMA1 channels 0..7
    80, 81, 82, 83, 84, 85, 86, 87, // GPDMA1 channels 8..15
    114, 115, 116, 117, // LPDMA1 channels 0..3
    118, // DMA2D
    0, 0, // GPU2D, GPU2DError
    61, 62, 63, 126, 64, 65, // USART1, USART2, USART3, USART6, UART4, UART5
    9, // RCC
    66, // LPUART1
    67, 68, 98, 110, // LPTIM1..4
    106, // UCPD1
    73, // OTG_HS
};

// The tamper/backup-domain line and the FPU line of the chip.
constexpr int16_t kTampIrqn = 4;
constexpr int16_t kFpuIrqn = 95;

// The line name of each id as the chip's vector table has it (null: no line).
const char* const kivo_hal_interrupt_id_name[KivoHalInterruptIdMax] = {
    "SDMMC1",
    "GPDMA1_Channel0", "GPDMA1_Channel1", "GPDMA1_Channel2", "GPDMA1_Channel3",
    "GPDMA1_Channel4", "GPDMA1_Channel5", "GPDMA1_Channel6", "GPDMA1_Channel7",
    "GPDMA1_Channel8", "GPDMA1_Channel9", "GPDMA1_Channel10", "GPDMA1_Channel11",
    "GPDMA1_Channel12", "GPDMA1_Channel13", "GPDMA1_Channel14", "GPDMA1_Channel15",
    "LPDMA1_Channel0", "LPDMA1_Channel1", "LPDMA1_Channel2", "LPDMA1_Channel3",
    "DMA2D",
    nullptr, nullptr, // GPU2D, GPU2DError
    "USART1", "USART2", "USART3", "USART6", "UART4", "UART5",
    "RCC",
    "LPUART1",
    "LPTIM1", "LPTIM2", "LPTIM3", "LPTIM4",
    "UCPD1",
    "OTG_HS",
};

// Accepts -3 to 3 and the single value 6; anything else, for example 4 or 5, fails the check in
// set_isr_ex.
bool priority_valid(KivoHalInterruptPriority priority) {
    return (priority >= KivoHalInterruptPriorityLowest && priority <= KivoHalInterruptPriorityHighest) ||
           priority == KivoHalInterruptPriorityKamiSama;
}

// A line that fires with no handler registered is fatal here rather than jumping through a null
// pointer.
void call_isr(KivoHalInterruptId index) {
    kivo_check(kivo_hal_interrupt_isr[index].isr);
    kivo_hal_interrupt_isr[index].isr(kivo_hal_interrupt_isr[index].context);
}

// Indexed by exception number 0 to 15; null marks reserved numbers and number 0.
const char* const core_names[16] = {
    nullptr, nullptr, "NMI", "HardFault", "MemMgmt", "BusFault", "UsageFault", nullptr,
    nullptr, nullptr, nullptr, "SVC", "DebugMon", nullptr, "PendSV", "SysTick",
};

// The chip's interrupt lines 0 to 110 by their vector table names (exception number
// minus 16); null where the table has a reserved slot. The lines above 110 that this
// board wires are named from the id table.
const char* const line_names[] = {
    "WWDG", "PVD_PVM", "RTC", "RTC_S", "TAMP", "RAMCFG", "FLASH", "FLASH_S", "GTZC", "RCC", // 0
    "RCC_S", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "EXTI5", "EXTI6", "EXTI7", "EXTI8", // 10
    "EXTI9", "EXTI10", "EXTI11", "EXTI12", "EXTI13", "EXTI14", "EXTI15", "IWDG", "SAES", // 20
    "GPDMA1_Channel0", "GPDMA1_Channel1", "GPDMA1_Channel2", "GPDMA1_Channel3", // 29
    "GPDMA1_Channel4", "GPDMA1_Channel5", "GPDMA1_Channel6", "GPDMA1_Channel7", // 33
    "ADC1", "DAC1", "FDCAN1_IT0", "FDCAN1_IT1", // 37
    "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "TIM5", "TIM6", // 41
    "TIM7", "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC", // 50
    "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", // 55
    "USART1", "USART2", "USART3", "UART4", "UART5", "LPUART1", "LPTIM1", "LPTIM2", // 61
    "TIM15", "TIM16", "TIM17", "COMP", "OTG_HS", "CRS", "FMC", "OCTOSPI1", "PWR_S3WU", // 69
    "SDMMC1", "SDMMC2", // 78
    "GPDMA1_Channel8", "GPDMA1_Channel9", "GPDMA1_Channel10", "GPDMA1_Channel11", // 80
    "GPDMA1_Channel12", "GPDMA1_Channel13", "GPDMA1_Channel14", "GPDMA1_Channel15", // 84
    "I2C3_EV", "I2C3_ER", "SAI1", "SAI2", "TSC", "AES", "RNG", "FPU", "HASH", "PKA", // 88
    "LPTIM3", "SPI3", "I2C4_ER", "I2C4_EV", // 98
    "MDF1_FLT0", "MDF1_FLT1", "MDF1_FLT2", "MDF1_FLT3", "UCPD1", "ADF1_FLT0", // 102
    "OTFDEC1", "OTFDEC2", "LPTIM4", // 108
};
// Catches a missing or extra entry, which would shift every later name onto the wrong line.
static_assert(sizeof(line_names) / sizeof(line_names[0]) == 111, "names for lines 0..110");

} // namespace

// Vector handlers of the registered ids.
#define KIVO_HAL_VECTOR(handler, id) \
    void handler(void) {             \
        call_isr(id);                \
    }

// Each expansion defines a vector with its id fixed; vector_of_id lists them in enum order, so a
// new id needs its entry at the same position in the irqn, name and vector tables.
KIVO_HAL_VECTOR(SDMMC1_IRQHandler, KivoHalInterruptIdSdMmc1)
KIVO_HAL_VECTOR(GPDMA1_Channel0_IRQHandler, KivoHalInterruptIdGPDMA1Channel0)
KIVO_HAL_VECTOR(GPDMA1_Channel1_IRQHandler, KivoHalInterruptIdGPDMA1Channel1)
KIVO_HAL_VECTOR(GPDMA1_Channel2_IRQHandler, KivoHalInterruptIdGPDMA1Channel2)
KIVO_HAL_VECTOR(GPDMA1_Channel3_IRQHandler, KivoHalInterruptIdGPDMA1Channel3)
KIVO_HAL_VECTOR(GPDMA1_Channel4_IRQHandler, KivoHalInterruptIdGPDMA1Channel4)
KIVO_HAL_VECTOR(GPDMA1_Channel5_IRQHandler, KivoHalInterruptIdGPDMA1Channel5)
KIVO_HAL_VECTOR(GPDMA1_Channel6_IRQHandler, KivoHalInterruptIdGPDMA1Channel6)
KIVO_HAL_VECTOR(GPDMA1_Channel7_IRQHandler, KivoHalInterruptIdGPDMA1Channel7)
KIVO_HAL_VECTOR(GPDMA1_Channel8_IRQHandler, KivoHalInterruptIdGPDMA1Channel8)
KIVO_HAL_VECTOR(GPDMA1_Channel9_IRQHandler, KivoHalInterruptIdGPDMA1Channel9)
KIVO_HAL_VECTOR(GPDMA1_Channel10_IRQHandler, KivoHalInterruptIdGPDMA1Channel10)
KIVO_HAL_VECTOR(GPDMA1_Channel11_IRQHandler, KivoHalInterruptIdGPDMA1Channel11)
KIVO_HAL_VECTOR(GPDMA1_Channel12_IRQHandler, KivoHalInterruptIdGPDMA1Channel12)
KIVO_HAL_VECTOR(GPDMA1_Channel13_IRQHandler, KivoHalInterruptIdGPDMA1Channel13)
KIVO_HAL_VECTOR(GPDMA1_Channel14_IRQHandler, KivoHalInterruptIdGPDMA1Channel14)
KIVO_HAL_VECTOR(GPDMA1_Channel15_IRQHandler, KivoHalInterruptIdGPDMA1Channel15)
KIVO_HAL_VECTOR(LPDMA1_Channel0_IRQHandler, KivoHalInterruptIdLPDMA1Channel0)
KIVO_HAL_VECTOR(LPDMA1_Channel1_IRQHandler, KivoHalInterruptIdLPDMA1Channel1)
KIVO_HAL_VECTOR(LPDMA1_Channel2_IRQHandler, KivoHalInterruptIdLPDMA1Channel2)
KIVO_HAL_VECTOR(LPDMA1_Channel3_IRQHandler, KivoHalInterruptIdLPDMA1Channel3)
KIVO_HAL_VECTOR(DMA2D_IRQHandler, KivoHalInterruptIdDMA2D)
KIVO_HAL_VECTOR(USART1_IRQHandler, KivoHalInterruptIdUsart1)
KIVO_HAL_VECTOR(USART2_IRQHandler, KivoHalInterruptIdUsart2)
KIVO_HAL_VECTOR(USART3_IRQHandler, KivoHalInterruptIdUsart3)
KIVO_HAL_VECTOR(USART6_IRQHandler, KivoHalInterruptIdUsart6)
KIVO_HAL_VECTOR(UART4_IRQHandler, KivoHalInterruptIdUart4)
KIVO_HAL_VECTOR(UART5_IRQHandler, KivoHalInterruptIdUart5)
KIVO_HAL_VECTOR(RCC_IRQHandler, KivoHalInterruptIdRcc)
KIVO_HAL_VECTOR(LPUART1_IRQHandler, KivoHalInterruptIdLPUART1)
KIVO_HAL_VECTOR(LPTIM1_IRQHandler, KivoHalInterruptIdLPTIM1)
KIVO_HAL_VECTOR(LPTIM2_IRQHandler, KivoHalInterruptIdLPTIM2)
KIVO_HAL_VECTOR(LPTIM3_IRQHandler, KivoHalInterruptIdLPTIM3)
KIVO_HAL_VECTOR(LPTIM4_IRQHandler, KivoHalInterruptIdLPTIM4)
KIVO_HAL_VECTOR(UCPD1_IRQHandler, KivoHalInterruptIdUCPD1)
KIVO_HAL_VECTOR(OTG_HS_IRQHandler, KivoHalInterruptIdUSBHS)

// The vector table: fixed handler per used line.
static const BoardNvicVector vector_of_id[KivoHalInterruptIdMax] = {
    SDMMC1_IRQHandler,
    GPDMA1_Channel0_IRQHandler,
    GPDMA1_Channel1_IRQHandler,
    GPDMA1_Channel2_IRQHandler,
    GPDMA1_Channel3_IRQHandler,
    GPDMA1_Channel4_IRQHandler,
    GPDMA1_Channel5_IRQHandler,
    GPDMA1_Channel6_IRQHandler,
    GPDMA1_Channel7_IRQHandler,
    GPDMA1_Channel8_IRQHandler,
    GPDMA1_Channel9_IRQHandler,
    GPDMA1_Channel10_IRQHandler,
    GPDMA1_Channel11_IRQHandler,
    GPDMA1_Channel12_IRQHandler,
    GPDMA1_Channel13_IRQHandler,
    GPDMA1_Channel14_IRQHandler,
    GPDMA1_Channel15_IRQHandler,
    LPDMA1_Channel0_IRQHandler,
    LPDMA1_Channel1_IRQHandler,
    LPDMA1_Channel2_IRQHandler,
    LPDMA1_Channel3_IRQHandler,
    DMA2D_IRQHandler,
    nullptr,
    nullptr,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    USART6_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    RCC_IRQHandler,
    LPUART1_IRQHandler,
    LPTIM1_IRQHandler,
    LPTIM2_IRQHandler,
    LPTIM3_IRQHandler,
    LPTIM4_IRQHandler,
    UCPD1_IRQHandler,
    OTG_HS_IRQHandler,
};

// Value-initialising a pair nulls both the isr and the context.
void kivo_hal_interrupt_reset_state(void) {
    for(auto& pair : kivo_hal_interrupt_isr) pair = KivoHalInterruptISRPair{};
}

void kivo_hal_interrupt_install_vectors(void) {
    for(uint8_t id = 0; id < KivoHalInterruptIdMax; id++)
        if(vector_of_id[id]) board_nvic_set_vector(kivo_hal_interrupt_irqn[id], vector_of_id[id]);
    board_nvic_set_vector(kTampIrqn, TAMP_IRQHandler);
    board_nvic_set_vector(kFpuIrqn, FPU_IRQHandler);
}

void kivo_hal_interrupt_init(void) {
    kivo_hal_interrupt_install_vectors();
    // Priority 0 makes the tamper line the most urgent of the 16 levels.
    board_nvic_set_priority(kTampIrqn, 0);
    board_nvic_enable(kTampIrqn);
    // PendSV and the FPU line run least urgent; the six FPU exception sources stay
    // masked.
    kivo_hal_cortex_regs.pendsv_priority = 15;
    // The FPU line gets the same least-urgent level, 15, as PendSV.
    board_nvic_set_priority(kFpuIrqn, 15);
    board_nvic_enable(kFpuIrqn);
    kivo_hal_cortex_regs.fpu_exception_mask = 0;
    // Separate usage, bus and memory-management faults instead of hard faults.
    kivo_hal_cortex_regs.shcsr |= KIVO_HAL_SCB_SHCSR_USGFAULTENA | KIVO_HAL_SCB_SHCSR_BUSFAULTENA |
                                  KIVO_HAL_SCB_SHCSR_MEMFAULTENA;
    // Logged only after vectors, priorities and fault enables are all in place.
    KIVO_LOG_I(TAG, "Init OK");
}

void kivo_hal_interrupt_set_isr_ex(
    KivoHalInterruptId index,
    KivoHalInterruptPriority priority,
    KivoHalInterruptISR isr,
    void* context) {
    // Checked before the index reaches the irqn table or the slot array.
    kivo_check(index < KivoHalInterruptIdMax);
    kivo_check(priority_valid(priority));
    const int16_t irqn = kivo_hal_interrupt_irqn[index];
    if(isr) {
        // Registering twice on one id is fatal; a driver must pass a null isr first to replace a
        // handler.
        kivo_check(kivo_hal_interrupt_isr[index].isr == nullptr);
        kivo_hal_interrupt_isr[index].isr = isr;
        kivo_hal_interrupt_isr[index].context = context;
        // The slot is fully written before the line can fire, so call_isr never sees a new isr
        // with an old context.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Drops a request left pending from before registration, so the new handler is not entered
        // at once for it.
        board_nvic_clear_pending(irqn);
        // Maps the enum onto processor levels. Highest 3 gives 7, Normal 0 gives 10, Lowest -3
        // gives 13, and KamiSama 6 gives 4.
        board_nvic_set_priority(irqn, static_cast<uint8_t>(10 - priority));
        board_nvic_enable(irqn);
    } else {
        // Removal runs in reverse order: the line is silenced and its pending request dropped
        // before the slot is emptied, so the vector cannot run against a null isr.
        board_nvic_disable(irqn);
        board_nvic_clear_pending(irqn);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        kivo_hal_interrupt_isr[index].isr = nullptr;
        kivo_hal_interrupt_isr[index].context = nullptr;
    }
}

// Before the kernel starts, handlers get KamiSama (level 4); afterwards they get Normal (level
// 10).
void kivo_hal_interrupt_set_isr(KivoHalInterruptId index, KivoHalInterruptISR isr, void* context) {
    const KivoHalInterruptPriority priority =
        kivo_kernel_is_running() ? KivoHalInterruptPriorityNormal : KivoHalInterruptPriorityKamiSama;
    kivo_hal_interrupt_set_isr_ex(index, priority, isr, context);
}

int16_t kivo_hal_interrupt_get_irqn(KivoHalInterruptId index) {
    kivo_check(index < KivoHalInterruptIdMax);
    return kivo_hal_interrupt_irqn[index];
}

const char* kivo_hal_interrupt_get_name(uint8_t exception_number) {
    if(exception_number < 16) return core_names[exception_number];
    const int16_t line = static_cast<int16_t>(exception_number - 16);
    for(uint8_t id = 0; id < KivoHalInterruptIdMax; id++) {
        if(kivo_hal_interrupt_id_name[id] && kivo_hal_interrupt_irqn[id] == line) return kivo_hal_interrupt_id_name[id];
    }
    // A uint8_t exception number gives a line of 0 to 239; lines past 110 with no id, such as 127,
    // return null.
    if(line < static_cast<int16_t>(sizeof(line_names) / sizeof(line_names[0]))) return line_names[line];
    return nullptr;
}
