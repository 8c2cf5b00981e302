// Fault exceptions and the clock security interrupts.
#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_cortex_regs.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_clock_regs.h"

#define TAG "KivoHalInterrupt"

// Prints the line for each set bit, in table order.
struct FaultBit {
    // A single bit of the configurable fault status register.
    uint32_t mask;
    const char* text;
};

// N is deduced from the array, so each table is walked in full without a separate count.
template <size_t N>
static void print_bits(uint32_t status, const FaultBit (&bits)[N]) {
    for(const auto& bit : bits)
        if(status & bit.mask) kivo_log_puts(bit.text);
}

void HardFault_Handler(void) {
    kivo_crash("HardFault");
}

void MemManage_Handler(void) {
    static const FaultBit bits[] = {
        {KIVO_HAL_SCB_CFSR_MLSPERR, " - lazy stacking for exception entry\r\n"},
        {KIVO_HAL_SCB_CFSR_MSTKERR, " - stacking for exception entry\r\n"},
        {KIVO_HAL_SCB_CFSR_MUNSTKERR, " - unstacking for exception return\r\n"},
        {KIVO_HAL_SCB_CFSR_DACCVIOL, " - data access violation\r\n"},
        {KIVO_HAL_SCB_CFSR_IACCVIOL, " - instruction access violation\r\n"},
    };
    // The status is read once, so every test below uses the same snapshot.
    const uint32_t cfsr = kivo_hal_cortex_regs.cfsr;
    kivo_log_puts("\r\n\x1b[0;31mMem fault:\r\n");
    print_bits(cfsr, bits);
    // The fault address register holds an address only while MMARVALID is set, so it is printed
    // only then.
    if(cfsr & KIVO_HAL_SCB_CFSR_MMARVALID) {
        const uint32_t address = kivo_hal_cortex_regs.mmfar;
        kivo_log_puts(" -- at 0x");
        kivo_log_puthex32(address);
        kivo_log_puts("\r\n");
        // Accesses through a null pointer land in the first MiB, which the MPU blocks.
        if(address < 0x100000U) {
            // E.g. 0x00000010 is below 0x100000 and is reported as a null dereference; 0x20001000
            // is reported as an MPU fault.
            kivo_log_puts(" -- NULL pointer dereference");
        } else {
            kivo_log_puts(" -- MPU fault, possibly stack overflow");
        }
    }
    kivo_log_puts("\x1b[0m\r\n");
    kivo_crash("MemManage");
}

void BusFault_Handler(void) {
    static const FaultBit bits[] = {
        {KIVO_HAL_SCB_CFSR_LSPERR, " - lazy stacking for exception entry\r\n"},
        {KIVO_HAL_SCB_CFSR_STKERR, " - stacking for exception entry\r\n"},
        {KIVO_HAL_SCB_CFSR_UNSTKERR, " - unstacking for exception return\r\n"},
        {KIVO_HAL_SCB_CFSR_IMPRECISERR, " - imprecise data access\r\n"},
        {KIVO_HAL_SCB_CFSR_PRECISERR, " - precise data access\r\n"},
        {KIVO_HAL_SCB_CFSR_IBUSERR, " - instruction\r\n"},
    };
    const uint32_t cfsr = kivo_hal_cortex_regs.cfsr;
    kivo_log_puts("\r\n\x1b[0;31mBus fault:\r\n");
    print_bits(cfsr, bits);
    // As for memory faults, the bus fault address is printed only while BFARVALID is set.
    if(cfsr & KIVO_HAL_SCB_CFSR_BFARVALID) {
        const uint32_t address = kivo_hal_cortex_regs.bfar;
        kivo_log_puts(" -- at 0x");
        kivo_log_puthex32(address);
        kivo_log_puts("\r\n");
        // Only address 0 exactly is called a null dereference here, unlike the first-MiB test for
        // memory faults.
        if(address == 0) kivo_log_puts(" -- NULL pointer dereference");
    }
    kivo_log_puts("\x1b[0m\r\n");
    kivo_crash("BusFault");
}

void UsageFault_Handler(void) {
    static const FaultBit bits[] = {
        {KIVO_HAL_SCB_CFSR_DIVBYZERO, " - division by zero\r\n"},
        {KIVO_HAL_SCB_CFSR_UNALIGNED, " - unaligned access\r\n"},
        {KIVO_HAL_SCB_CFSR_STKOF, " - stack overflow\r\n"},
        {KIVO_HAL_SCB_CFSR_NOCP, " - no coprocessor\r\n"},
        {KIVO_HAL_SCB_CFSR_INVPC, " - invalid PC\r\n"},
        {KIVO_HAL_SCB_CFSR_INVSTATE, " - invalid state\r\n"},
        {KIVO_HAL_SCB_CFSR_UNDEFINSTR, " - undefined instruction\r\n"},
    };
    // Usage faults have no address register, so only the status bits are printed.
    kivo_log_puts("\r\n\x1b[0;31mUsage fault\r\n");
    print_bits(kivo_hal_cortex_regs.cfsr, bits);
    kivo_log_puts("\x1b[0m");
    kivo_crash("UsageFault");
}

void FPU_IRQHandler(void) {
    kivo_crash("FpuFault");
}

void DebugMon_Handler(void) {
}

void NMI_Handler(void) {
    // Only the HSE clock security flag is handled; any other NMI returns without action. The flag
    // is cleared before the reset is requested.
    if(kivo_hal_clock_regs.hse_css_flag) {
        kivo_hal_clock_regs.hse_css_flag = false;
        // Logged from interrupt context: the logger drops the line, the reset happens.
        KIVO_LOG_E(TAG, "HSE CSS fired: resetting system");
        kivo_hal_cortex_system_reset();
    }
}

void TAMP_IRQHandler(void) {
    // Returns unless the LSE clock security event fired; the event flag is cleared and supervision
    // turned off before deciding.
    if(!kivo_hal_clock_regs.lse_css_fired) return;
    kivo_hal_clock_regs.lse_css_fired = false;
    kivo_hal_clock_regs.lse_css_enabled = false;
    // If the LSE has stopped, the system resets; if it is still ready, supervision is turned back
    // on and execution continues.
    if(!kivo_hal_clock_regs.lse_ready) {
        KIVO_LOG_E(TAG, "LSE CSS fired: resetting system");
        kivo_hal_cortex_system_reset();
    } else {
        KIVO_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
        kivo_hal_clock_regs.lse_css_enabled = true;
    }
}
