// The crash path: every failed check, failed assertion, explicit crash and abort ends
// here. It prints the crash report to the log handlers and halts the system.
#include "kivo/core/check.h"

#include "kivo/rtos/rtos.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/memmgr_heap.h"

// The hardware layer is linked into the device image, not into every host program that
// uses the core; the crash path calls it only when it is present.
extern "C" const char* kivo_hal_interrupt_get_name(uint8_t exception_number) __attribute__((weak));
extern "C" void kivo_hal_debug_enable(void) __attribute__((weak));

namespace {

constexpr size_t kivo_crash_register_count = 13; // r0..r11 and lr

// Kept in static storage so that a debugger finds them.
volatile const char* kivo_crash_message;
volatile uintptr_t kivo_crash_registers[kivo_crash_register_count];
volatile bool kivo_crash_in_progress;

// A snapshot of the processor's registers in the place of r0..r11 (on a 64-bit
// host processor its first twelve general registers).
#if defined(__x86_64__)
#define KIVO_CRASH_SAVE_REGISTERS(regs)                                   \
    do {                                                                  \
        uintptr_t r[12];                                                  \
        asm volatile("mov %%rax, 0(%0)\n\tmov %%rbx, 8(%0)\n\t"           \
                     "mov %%rcx, 16(%0)\n\tmov %%rdx, 24(%0)\n\t"         \
                     "mov %%rsi, 32(%0)\n\tmov %%rdi, 40(%0)\n\t"         \
                     "mov %%rbp, 48(%0)\n\tmov %%rsp, 56(%0)\n\t"         \
                     "mov %%r8, 64(%0)\n\tmov %%r9, 72(%0)\n\t"           \
                     "mov %%r10, 80(%0)\n\tmov %%r11, 88(%0)\n\t"         \
                     :                                                    \
                     : "r"(r)                                             \
                     : "memory");                                         \
        for(size_t i = 0; i < 12; i++) regs[i] = r[i];                    \
    } while(0)
#elif defined(__aarch64__)
#define KIVO_CRASH_SAVE_REGISTERS(regs)                                   \
    do {                                                                  \
        uintptr_t r[12];                                                  \
        asm volatile("stp x0, x1, [%0, #0]\n\tstp x2, x3, [%0, #16]\n\t"  \
                     "stp x4, x5, [%0, #32]\n\tstp x6, x7, [%0, #48]\n\t" \
                     "stp x8, x9, [%0, #64]\n\tstp x10, x11, [%0, #80]\n\t" \
                     :                                                    \
                     : "r"(r)                                             \
                     : "memory");                                         \
        for(size_t i = 0; i < 12; i++) regs[i] = r[i];                    \
    } while(0)
#elif defined(__arm__)
#define KIVO_CRASH_SAVE_REGISTERS(regs)                                   \
    do {                                                                  \
        uintptr_t r[12];                                                  \
        asm volatile("stmia %0, {r0-r11}" : : "r"(r) : "memory");         \
        for(size_t i = 0; i < 12; i++) regs[i] = r[i];                    \
    } while(0)
#else
#define KIVO_CRASH_SAVE_REGISTERS(regs) \
    do {                                \
        for(size_t i = 0; i < 12; i++) regs[i] = 0; \
    } while(0)
#endif

// Register values are host words: printed in full, without leading zeros.
void put_hex_word(uintptr_t value) {
    uint64_t wide = value;
    if(wide >> 32) {
        kivo_log_puthex32((uint32_t)(wide >> 32));
        char low[9];
        uint32_t part = (uint32_t)wide;
        for(int i = 7; i >= 0; i--) {
            low[i] = "0123456789abcdef"[part & 0xF];
            part >>= 4;
        }
        low[8] = '\0';
        kivo_log_puts(low);
    } else {
        kivo_log_puthex32((uint32_t)wide);
    }
}

void put_size(size_t value) {
    // Figures of the device heap fit in 32 bits.
    kivo_log_putu32((uint32_t)value);
}

} // namespace

extern "C" [[noreturn]] void __kivo_crash_implementation(const char* message) {
    uintptr_t registers[12];
    KIVO_CRASH_SAVE_REGISTERS(registers);
    uintptr_t link_register = (uintptr_t)__builtin_return_address(0);

    // 1. No interrupt may run from here on.
    portDISABLE_INTERRUPTS();
    if(kivo_crash_in_progress) {
        // A check failed inside the report itself: the first report is all there is.
        vPortHaltSystem();
    }
    kivo_crash_in_progress = true;
    for(size_t i = 0; i < 12; i++) kivo_crash_registers[i] = registers[i];
    kivo_crash_registers[12] = link_register;

    // 2. Who crashed.
    uint16_t exception_number = (uint16_t)ulPortGetActiveException();
    bool in_isr = xPortIsInsideInterrupt() == pdTRUE || exception_number != 0;
    __kivo_log_crash_output_begin();

    // 3. The message.
    if(message == nullptr) {
        message = "Fatal Error";
    } else if(message == KIVO_ASSERT_MESSAGE_CODE) {
        message = "kivo_assert failed";
    } else if(message == KIVO_CHECK_MESSAGE_CODE) {
        message = "kivo_check failed";
    }
    kivo_crash_message = message;

    // 4.-6. Header line.
    kivo_log_puts("\r\n\x1b[0;31m[CRASH]");
    TaskHandle_t task = xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED ? nullptr : xTaskGetCurrentTaskHandle();
    if(in_isr) {
        kivo_log_puts("[ISR ");
        const char* name = kivo_hal_interrupt_get_name ? kivo_hal_interrupt_get_name((uint8_t)exception_number)
                                                       : nullptr;
        if(name) {
            kivo_log_puts(name);
        } else {
            kivo_log_putu32(exception_number);
        }
        kivo_log_puts("] ");
    } else if(task) {
        kivo_log_puts("[");
        kivo_log_puts(pcTaskGetName(task));
        kivo_log_puts("] ");
    } else {
        kivo_log_puts("[main] ");
    }
    kivo_log_puts(message);

    // 7. Registers.
    for(size_t i = 0; i < 12; i++) {
        kivo_log_puts("\r\n\tr");
        kivo_log_putu32((uint32_t)i);
        kivo_log_puts(" : ");
        put_hex_word(registers[i]);
    }
    kivo_log_puts("\r\n\tlr : ");
    put_hex_word(link_register);

    // 8. Stack of the crashing thread.
    if(!in_isr) {
        kivo_log_puts("\r\n\tstack watermark: ");
        put_size(task ? (size_t)uxTaskGetStackHighWaterMark(task) * 4 : 0);
    }

    // 9. Heap figures.
    kivo_log_puts("\r\n\t     heap total: ");
    put_size(xPortGetTotalHeapSize());
    kivo_log_puts("\r\n\t      heap free: ");
    put_size(xPortGetFreeHeapSize());
    kivo_log_puts("\r\n\t heap watermark: ");
    put_size(xPortGetMinimumEverFreeHeapSize());
    kivo_log_puts("\r\n\n");

    // 10.
    kivo_crash_handler();

    // 11.-13. No debugger can attach to the simulated processor.
    kivo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    kivo_log_puts("\x1b[0m\r\n");
    if(kivo_hal_debug_enable) kivo_hal_debug_enable();

    // 14. Halt: the device stops here for good.
    vPortHaltSystem();
}

extern "C" void __kivo_crash_reset(void) {
    kivo_crash_in_progress = false;
    kivo_crash_message = nullptr;
}

extern "C" const char* kivo_crash_get_message(void) {
    return kivo_crash_in_progress ? (const char*)kivo_crash_message : nullptr;
}

extern "C" __attribute__((weak)) void kivo_crash_handler(void) {
    kivo_log_puts("No additional crash handler defined.\r\n");
}

extern "C" void kivo_fw_abort(void) noexcept {
    kivo_crash("AbortHandler");
}
