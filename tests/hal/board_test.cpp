// Interrupts, faults, pins, buses, DMA, backup record, RTC, resets, I2C/SPI routing
// and the start-up sequence on the simulated board.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/thread.h"
#include "kivo_hal/kivo_hal.h"
#include "kivo_hal/kivo_hal_clock_regs.h"
#include "kivo_hal/kivo_hal_cortex_regs.h"
#include "models/board/board_backup.h"
#include "models/board/board_gpio.h"
#include "models/board/board_i2c.h"
#include "models/board/board_nvic.h"
#include "models/board/board_spi.h"

namespace fs = std::filesystem;

namespace {

// With the threadsafe death-test style, gtest re-executes the test binary for each EXPECT_EXIT
// instead of only forking, which matters because the simulated kernel runs threads. Board settings
// are reset before every test, so no setting carries over from an earlier test.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        board_settings_reset();
    }
};

// The body runs in a death-test child. It must end with the simulator's crash exit code and print
// output that matches the regex text. full_init selects the full start-up sequence instead of the
// minimal one.
void expect_crash(const std::function<void()>& body, const char* text, bool full_init = false) {
    EXPECT_EXIT(
        hal_run_and_exit(body, HalRunOptions{.full_init = full_init}),
        ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH),
        text);
}

// ---------------------------------------------------------------------------
// Interrupts and faults
// ---------------------------------------------------------------------------
void count_isr(void* context) {
    // The context must point to an int; each call adds one to it.
    ++*static_cast<int*>(context);
}

TEST_F(BoardTest, InterruptRegistrationSetsPriorityAndLine) {
    int calls = 0;
    const auto run = hal_run([&] {
        const int16_t irqn = kivo_hal_interrupt_get_irqn(KivoHalInterruptIdUsart2);
        EXPECT_EQ(irqn, 62);
        kivo_hal_interrupt_set_isr_ex(KivoHalInterruptIdUsart2, KivoHalInterruptPriorityHigh, count_isr, &calls);
        EXPECT_EQ(board_nvic_get_priority(irqn), 9);
        EXPECT_TRUE(board_nvic_is_enabled(irqn));
        // The 1 ms delay gives the simulated kernel time to take the pending line and run the
        // handler.
        board_nvic_raise(irqn);
        kivo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        // Registering a null handler is expected to disable the line again.
        kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, nullptr, nullptr);
        EXPECT_FALSE(board_nvic_is_enabled(irqn));
        board_nvic_raise(irqn); // stays pending on a disabled line
        kivo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        // A later registration clears the stale request and works.
        kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, count_isr, &calls);
        EXPECT_EQ(board_nvic_get_priority(irqn), 10); // Normal once the kernel runs
        // The earlier raise made while the line was disabled does not run the new handler: calls
        // is still 1 until the line is raised afresh.
        kivo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        board_nvic_raise(irqn);
        kivo_delay_ms(1);
        EXPECT_EQ(calls, 2);
        kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, nullptr, nullptr);
        // The priority scale.
        const std::pair<KivoHalInterruptPriority, uint8_t> scale[] = {
            {KivoHalInterruptPriorityLowest, 13}, {KivoHalInterruptPriorityLow, 11},
            {KivoHalInterruptPriorityHighest, 7}, {KivoHalInterruptPriorityKamiSama, 4}};
        for(const auto& [priority, level] : scale) {
            kivo_hal_interrupt_set_isr_ex(KivoHalInterruptIdUart4, priority, count_isr, &calls);
            EXPECT_EQ(board_nvic_get_priority(64), level);
            kivo_hal_interrupt_set_isr(KivoHalInterruptIdUart4, nullptr, nullptr);
        }
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Exception numbers 7 and 13 are expected to have no name. So are numbers past the chip's last
// line (16 + 140) and 255.
TEST_F(BoardTest, InterruptNamesFollowTheChipsLines) {
    // Exception numbers are the line plus 16.
    const std::pair<uint8_t, const char*> names[] = {
        {3, "HardFault"}, {15, "SysTick"}, {7, nullptr}, {13, nullptr},
        {16 + 0, "WWDG"}, {16 + 4, "TAMP"}, {16 + 9, "RCC"}, {16 + 29, "GPDMA1_Channel0"},
        {16 + 61, "USART1"}, {16 + 62, "USART2"}, {16 + 64, "UART4"}, {16 + 78, "SDMMC1"},
        {16 + 95, "FPU"}, {16 + 106, "UCPD1"}, {16 + 110, "LPTIM4"},
        {16 + 140, nullptr}, {255, nullptr},
    };
    for(const auto& [number, name] : names) {
        const char* got = kivo_hal_interrupt_get_name(number);
        if(name) {
            EXPECT_STREQ(got, name) << unsigned(number);
        } else {
            EXPECT_EQ(got, nullptr) << unsigned(number) << " " << got;
        }
    }
    // Every line the board wires is named after its own handler.
    const std::pair<KivoHalInterruptId, const char*> wired[] = {
        {KivoHalInterruptIdSdMmc1, "SDMMC1"}, {KivoHalInterruptIdGPDMA1Channel15, "GPDMA1_Channel15"},
        {KivoHalInterruptIdLPDMA1Channel0, "LPDMA1_Channel0"}, {KivoHalInterruptIdDMA2D, "DMA2D"},
        {KivoHalInterruptIdUsart6, "USART6"}, {KivoHalInterruptIdLPUART1, "LPUART1"},
        {KivoHalInterruptIdLPTIM3, "LPTIM3"}, {KivoHalInterruptIdUSBHS, "OTG_HS"},
    };
    for(const auto& [id, name] : wired) {
        // Adding 16 turns the HAL's line number into the exception number that
        // kivo_hal_interrupt_get_name takes.
        EXPECT_STREQ(kivo_hal_interrupt_get_name(uint8_t(16 + kivo_hal_interrupt_get_irqn(id))), name) << id;
    }
}

// A failed kivo_check inside a handler must crash with the log tagged by the line's handler name,
// here USART2.
TEST_F(BoardTest, CrashInAnInterruptHandlerNamesItsLine) {
    expect_crash(
        [] {
            // The capture-free lambda converts to the plain function pointer the registration
            // takes.
            kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, [](void*) { kivo_check(false); }, nullptr);
            board_nvic_raise(kivo_hal_interrupt_get_irqn(KivoHalInterruptIdUsart2));
            kivo_delay_ms(1);
        },
        "\\[ISR USART2\\] kivo_check failed");
}

// Each case runs in its own death-test child: a second registration on a line that already has a
// handler, the Max id, and priority values 4 and 5 cast into the enum.
TEST_F(BoardTest, InterruptMisuseStopsTheSystem) {
    static int calls;
    expect_crash(
        [] {
            kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, count_isr, &calls);
            kivo_hal_interrupt_set_isr(KivoHalInterruptIdUsart2, count_isr, &calls);
        },
        "kivo_check failed");
    expect_crash([] { kivo_hal_interrupt_set_isr(KivoHalInterruptIdMax, count_isr, &calls); }, "kivo_check failed");
    expect_crash(
        [] {
            kivo_hal_interrupt_set_isr_ex(
                KivoHalInterruptIdUsart2, static_cast<KivoHalInterruptPriority>(4), count_isr, &calls);
        },
        "kivo_check failed");
    expect_crash(
        [] {
            kivo_hal_interrupt_set_isr_ex(
                KivoHalInterruptIdUsart2, static_cast<KivoHalInterruptPriority>(5), count_isr, &calls);
        },
        "kivo_check failed");
    // A device raising an enabled line nobody registered: the vector finds no handler.
    expect_crash(
        [] {
            board_nvic_enable(62);
            board_nvic_raise(62);
            kivo_delay_ms(1);
        },
        "\\[ISR [A-Za-z0-9_]+\\] kivo_check failed");
}

// Lines pending at the same moment are taken by priority, then by line number,
// whatever order they became pending in.
TEST_F(BoardTest, InterruptsPendingTogetherRunInPriorityOrder) {
    // The vectors in the table must be capture-free lambdas, so they write to a static. Clearing
    // it keeps text from an earlier run out of the result.
    static std::string order;
    order.clear();
    const auto run = hal_run([&] {
        const struct {
            int16_t irqn;
            uint8_t priority;
            BoardNvicVector vector;
        } lines[] = {
            {70, 12, [] { order += "70 "; }},
            {66, 6, [] { order += "66 "; }},
            {71, 6, [] { order += "71 "; }},
            {64, 9, [] { order += "64 "; }},
        };
        for(const auto& line : lines) {
            board_nvic_set_vector(line.irqn, line.vector);
            board_nvic_set_priority(line.irqn, line.priority);
            board_nvic_enable(line.irqn);
        }
        // Raised one by one while the kernel's critical section holds them back.
        KIVO_CRITICAL_ENTER();
        // All four become pending inside the critical section, so none is taken until it ends.
        // They then run as 66 and 71 (priority 6, lower line first), 64 (priority 9) and 70
        // (priority 12), as the expected string shows.
        for(const auto& line : lines) board_nvic_raise(line.irqn);
        KIVO_CRITICAL_EXIT();
        order += "| ";
        // Raised a microsecond apart: each is taken as it comes.
        board_nvic_raise(70);
        sim_kernel_busy_wait_us(1);
        board_nvic_raise(66);
        kivo_delay_ms(1);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(order, "66 71 64 70 | 70 66 ");
}

// A pulse is latched in the pending bit; a level line stays pending while high and
// runs its handler again after each return until the device lowers it.
TEST_F(BoardTest, LevelLinesRunTheirHandlerUntilLowered) {
    // Statics, because the vector lambda below captures nothing.
    static int calls;
    static int lower_after;
    const struct {
        const char* name;
        bool level;
        int lower_after; // the handler lowers the line on this call (0: never; -1: disables the line)
        int expected_calls;
    } cases[] = {
        {"pulse raised twice", false, 0, 1},
        {"level lowered by its first call", true, 1, 1},
        {"level lowered by its 500th call", true, 500, 500},
        {"level whose handler disables the line", true, -1, 1},
    };
    for(const auto& c : cases) {
        calls = 0;
        lower_after = c.lower_after;
        uint64_t took_ns = 0;
        bool pending_while_high = false;
        bool disabled_then_pending = false;
        int first_calls = 0;
        const auto run = hal_run([&] {
            constexpr int16_t irqn = 66;
            board_nvic_set_vector(irqn, [] {
                // Lowers the level on the call whose number equals lower_after. A value of 0 never
                // matches, because calls is at least 1 here.
                if(++calls == lower_after) board_nvic_set_level(66, false);
                // A negative lower_after disables the line from inside the handler on every call.
                // The line is left high, so it is still pending afterwards.
                if(lower_after < 0) board_nvic_disable(66);
            });
            board_nvic_set_priority(irqn, 10);
            const uint64_t t0 = sim_kernel_now_ns();
            KIVO_CRITICAL_ENTER();
            if(c.level) {
                board_nvic_set_level(irqn, true);
                // Clearing the pending bit while the level is high is expected to leave it set,
                // and pending_while_high records that.
                board_nvic_clear_pending(irqn);
                pending_while_high = board_nvic_is_pending(irqn);
            } else {
                // Two raises while the line is held back latch a single pending bit, so the pulse
                // case expects exactly one call.
                board_nvic_raise(irqn);
                board_nvic_raise(irqn);
                pending_while_high = true;
            }
            board_nvic_enable(irqn);
            KIVO_CRITICAL_EXIT();
            // Virtual time spent while the handlers ran on leaving the critical section. With 500
            // calls it must be 499 × BOARD_NVIC_REENTRY_NS; with one call it must be zero.
            took_ns = sim_kernel_now_ns() - t0;
            kivo_delay_ms(1);
            first_calls = calls;
            if(c.lower_after < 0) {
                // Still high: pending while disabled, taken once enabled again.
                disabled_then_pending = board_nvic_is_pending(irqn);
                // calls is 1 at this point, so the next call (the second) lowers the line, and the
                // final check expects calls == 2.
                lower_after = 2;
                board_nvic_enable(irqn);
                kivo_delay_ms(1);
            }
            // The line is disabled before the run ends in every case.
            board_nvic_disable(irqn);
        });
        ASSERT_EQ(run.status, 0) << c.name << run.log;
        EXPECT_TRUE(pending_while_high) << c.name;
        EXPECT_EQ(first_calls, c.expected_calls) << c.name;
        // Each entry after the first costs the processor its re-entry.
        EXPECT_EQ(took_ns, uint64_t(c.expected_calls - 1) * BOARD_NVIC_REENTRY_NS) << c.name;
        if(c.lower_after < 0) {
            EXPECT_TRUE(disabled_then_pending);
            EXPECT_EQ(calls, 2); // the second call, once enabled, lowers it
        }
    }
}

// Each case writes the fault status and address registers, then calls the handler directly. The
// regexes check the decoded cause, the address, the hint and the handler's name in the crash log.
TEST_F(BoardTest, FaultHandlersPrintTheirSummary) {
    const struct {
        void (*handler)();
        uint32_t cfsr;
        uint32_t mmfar;
        uint32_t bfar;
        const char* text;
    } cases[] = {
        {MemManage_Handler, KIVO_HAL_SCB_CFSR_DACCVIOL | KIVO_HAL_SCB_CFSR_MMARVALID, 0x10, 0,
         "Mem fault:.* - data access violation.* -- at 0x10.* -- NULL pointer dereference.*MemManage"},
        {MemManage_Handler, KIVO_HAL_SCB_CFSR_MSTKERR | KIVO_HAL_SCB_CFSR_MMARVALID, 0x20000100, 0,
         "stacking for exception entry.* -- at 0x20000100.* -- MPU fault, possibly stack overflow"},
        {BusFault_Handler, KIVO_HAL_SCB_CFSR_PRECISERR | KIVO_HAL_SCB_CFSR_BFARVALID, 0, 0,
         "Bus fault:.* - precise data access.* -- at 0x0.* -- NULL pointer dereference.*BusFault"},
        {UsageFault_Handler, KIVO_HAL_SCB_CFSR_DIVBYZERO | KIVO_HAL_SCB_CFSR_UNDEFINSTR, 0, 0,
         "Usage fault.* - division by zero.* - undefined instruction.*UsageFault"},
        {HardFault_Handler, 0, 0, 0, "HardFault"},
        {FPU_IRQHandler, 0, 0, 0, "FpuFault"},
    };
    // Each case runs in its own death-test child, because every handler ends the run with a crash.
    for(const auto& c : cases) {
        const auto body = [&c] {
            kivo_hal_cortex_regs.cfsr = c.cfsr;
            kivo_hal_cortex_regs.mmfar = c.mmfar;
            kivo_hal_cortex_regs.bfar = c.bfar;
            c.handler();
        };
        EXPECT_EXIT(hal_run_and_exit(body), ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH), c.text);
    }
    // A bus fault at any other address is not a null-pointer access.
    const auto other = hal_run([] {
        // Run with hal_run rather than a death test, so the crash status and the log can both be
        // inspected here.
        kivo_hal_cortex_regs.cfsr = KIVO_HAL_SCB_CFSR_PRECISERR | KIVO_HAL_SCB_CFSR_BFARVALID;
        kivo_hal_cortex_regs.bfar = 0x40;
        BusFault_Handler();
    });
    EXPECT_EQ(other.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(other.log.find(" -- at 0x40\r\n"), std::string::npos) << other.log;
    // A precise bus fault at 0x40 still prints its address, but without the NULL-pointer hint that
    // the 0x0 case above gets.
    EXPECT_EQ(other.log.find("NULL pointer"), std::string::npos);
}

// A thread that goes beyond its declared stack (1 KiB here) writes where the device's
// MPU guard at its stack's start stands: the memory-management fault reports a
// possible stack overflow at an SRAM address and the system crashes.
TEST_F(BoardTest, StackOverflowFaultsThroughTheMpuGuard) {
    // The third argument asks for the full start-up sequence for this run.
    expect_crash(
        [] {
            KivoThread* t = kivo_thread_alloc_ex(
                "Small",
                1024,
                [](void*) -> int32_t {
                    // volatile keeps the compiler from dropping the stores. Touching every 256th
                    // byte of 64 KiB reaches far beyond the thread's 1024-byte stack.
                    volatile char big[64 * 1024];
                    for(size_t i = 0; i < sizeof(big); i += 256) big[i] = 1;
                    kivo_delay_ms(1);
                    return big[0];
                },
                nullptr);
            kivo_thread_start(t);
            // The starting thread waits 5 ms, so the small thread runs and faults before the body
            // returns.
            kivo_delay_ms(5);
        },
        "task \"Small\" overflowed its stack.*Mem fault:.* - data access violation.* -- at 0x2[0-9A-Fa-f]{7}.* -- MPU "
        "fault, possibly stack overflow.*MemManage",
        true);
}

// ---------------------------------------------------------------------------
// Buses and DMA
// ---------------------------------------------------------------------------
TEST_F(BoardTest, PeripheralGatesAreEnabledExactlyOnce) {
    // A gate can be reset, disabled and enabled again. The group without a gate bit can be enabled
    // twice without effect.
    const auto run = hal_run([] {
        kivo_hal_bus_enable(KivoHalBusSPI2);
        EXPECT_TRUE(kivo_hal_bus_is_enabled(KivoHalBusSPI2));
        kivo_hal_bus_reset(KivoHalBusSPI2);
        kivo_hal_bus_disable(KivoHalBusSPI2);
        kivo_hal_bus_enable(KivoHalBusSPI2);
        kivo_hal_bus_enable(KivoHalBusAPB1_GRP1); // no gate bit: ignored, twice
        kivo_hal_bus_enable(KivoHalBusAPB1_GRP1);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // Three misuses, each crashing in its own child: enabling an enabled gate, disabling one that
    // was never enabled, and the MAX id.
    expect_crash(
        [] {
            kivo_hal_bus_enable(KivoHalBusSPI2);
            kivo_hal_bus_enable(KivoHalBusSPI2);
        },
        "kivo_check failed");
    expect_crash([] { kivo_hal_bus_disable(KivoHalBusSPI2); }, "kivo_check failed");
    expect_crash([] { kivo_hal_bus_enable(KivoHalBusMAX); }, "kivo_check failed");
}

// Channels are handed out from 11 down to 0, and a thirteenth request fails. A freed channel (5)
// is handed out again next.
TEST_F(BoardTest, DmaChannelsAreHandedOutFromElevenDown) {
    std::vector<int> order;
    bool thirteenth = true;
    uint8_t reused = 0;
    KivoHalInterruptId id = KivoHalInterruptIdMax;
    const auto run = hal_run([&] {
        for(int i = 0; i < 12; i++) {
            uint8_t channel = 0xFF;
            // An ASSERT inside the lambda only leaves the lambda. The run status and the later
            // EXPECTs still report the failure.
            ASSERT_TRUE(kivo_hal_dma_allocate_gpdma_channel(&channel));
            order.push_back(channel);
        }
        uint8_t channel = 0;
        thirteenth = kivo_hal_dma_allocate_gpdma_channel(&channel);
        id = kivo_hal_dma_get_gpdma_interrupt_id(3);
        kivo_hal_dma_free_gpdma_channel(5);
        kivo_hal_dma_allocate_gpdma_channel(&reused);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(order, (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_FALSE(thirteenth);
    EXPECT_EQ(id, KivoHalInterruptIdGPDMA1Channel3);
    EXPECT_EQ(reused, 5);
    // Channel 16 is out of range. Channel 4 is rejected because this death-test child has
    // allocated nothing.
    expect_crash([] { kivo_hal_dma_get_gpdma_interrupt_id(16); }, "Invalid GPDMA channel");
    expect_crash([] { kivo_hal_dma_get_gpdma_interrupt_id(4); }, "GPDMA channel is not allocated");
}

// ---------------------------------------------------------------------------
// Pins
// ---------------------------------------------------------------------------
TEST_F(BoardTest, PinInterruptsFollowTheEdgesAModelDrives) {
    struct Counter {
        int calls = 0;
        bool in_isr = false;
    } counter;
    const auto run = hal_run([&] {
        // The callback must be capture-free, so it reaches the counter through its context. in_isr
        // records whether it ran in interrupt context or with interrupts masked.
        static const GpioExtiCallback callback = [](void* context) {
            auto* c = static_cast<Counter*>(context);
            c->calls++;
            c->in_isr = kivo_kernel_is_irq_or_masked();
        };
        // Falling-edge mode with the pull-up: the pin reads high before the model drives it.
        kivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
        kivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, callback, &counter);
        EXPECT_TRUE(kivo_hal_gpio_read(&gpio_bq25798_irq));
        // PC6 is the line that gpio_bq25798_irq uses in this test; driving it low makes the
        // falling edge.
        board_gpio_drive(GPIOC, 6, BoardGpioDriveLow);
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 1);
        EXPECT_TRUE(counter.in_isr);
        EXPECT_FALSE(kivo_hal_gpio_read(&gpio_bq25798_irq));
        board_gpio_drive(GPIOC, 6, BoardGpioDriveRelease); // rising edge: not armed
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 1);
        kivo_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        // With the callback disabled, the edge is only latched; the enable on the next step runs
        // it.
        board_gpio_drive(GPIOC, 6, BoardGpioDriveLow);
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 1);
        kivo_hal_gpio_enable_int_callback(&gpio_bq25798_irq); // the pending edge now runs
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 2);
        board_gpio_drive(GPIOC, 6, BoardGpioDriveRelease);
        // Both edges.
        kivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
        // In rise-and-fall mode, the low-then-release pair makes two edges, taking calls from 2 to
        // 4.
        board_gpio_drive(GPIOC, 6, BoardGpioDriveLow);
        board_gpio_drive(GPIOC, 6, BoardGpioDriveRelease);
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 4);
        // Back to a normal mode: the line is released and edges do nothing.
        kivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInput, GpioPullUp, GpioSpeedLow);
        EXPECT_FALSE(board_gpio_exti_is_unmasked(6));
        board_gpio_drive(GPIOC, 6, BoardGpioDriveLow);
        kivo_delay_ms(1);
        EXPECT_EQ(counter.calls, 4);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    expect_crash(
        [] {
            static const GpioExtiCallback callback = [](void*) {};
            kivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, callback, nullptr);
            // Both pins use pin number 6, so they share one EXTI line, and a second callback on
            // that line is expected to crash.
            kivo_hal_gpio_add_int_callback(&gpio_back_display_cs, callback, nullptr); // pin 6 too: shared line
        },
        "kivo_check failed");
    expect_crash(
        [] {
            // A pin mask with two bits set (0x0003) is rejected by init.
            const GpioPin bad = {GPIOA, 0x0003};
            kivo_hal_gpio_init_simple(&bad, GpioModeInput);
        },
        "kivo_check failed");
}

// kivo_hal_power_reset_917 on the co-processor's reset (PA4) and strap (PC7) lines.
TEST_F(BoardTest, CoprocessorResetDrivesItsLinesWithTheRightTiming) {
    // line is 'R' for the reset line PA4 or 'S' for the strap line PC7. level is the new level,
    // and us is the virtual time of the change.
    struct Edge {
        char line;
        bool level;
        uint64_t us;
    };
    for(const bool to_dfu : {true, false}) {
        std::vector<Edge> edges;
        uint64_t returned_us = 0, called_us = 0;
        const auto run = hal_run([&] {
            // The co-processor pulls both lines up; record every change.
            board_gpio_set_external_pull(GPIOA, 4, BoardGpioPullUp);
            board_gpio_set_external_pull(GPIOC, 7, BoardGpioPullUp);
            // The watchers push every level change, with its time, into edges.
            board_gpio_watch(
                GPIOA, 4,
                [](void* context, bool level) {
                    static_cast<std::vector<Edge>*>(context)->push_back({'R', level, sim_kernel_now_us()});
                },
                &edges);
            board_gpio_watch(
                GPIOC, 7,
                [](void* context, bool level) {
                    static_cast<std::vector<Edge>*>(context)->push_back({'S', level, sim_kernel_now_us()});
                },
                &edges);
            // Waiting 3 ms first keeps the start of the reset apart from the start of the run.
            kivo_delay_ms(3);
            called_us = sim_kernel_now_us();
            kivo_hal_power_reset_917(to_dfu);
            returned_us = sim_kernel_now_us();
            // After the reset sequence, both lines are expected to be released to the
            // co-processor's pull-ups.
            EXPECT_FALSE(board_gpio_is_driven_by_firmware(GPIOA, 4));
            EXPECT_FALSE(board_gpio_is_driven_by_firmware(GPIOC, 7));
        });
        ASSERT_EQ(run.status, 0) << run.log;
        // DFU case: strap low, reset low, reset high 20–21 ms later, strap released 150–151 ms
        // after that, and the call returns at the strap's release. Normal case: only the 20–21 ms
        // reset pulse, with the strap line untouched.
        if(to_dfu) {
            ASSERT_EQ(edges.size(), 4u);
            EXPECT_EQ(edges[0].line, 'S'); // strap low first
            EXPECT_FALSE(edges[0].level);
            EXPECT_EQ(edges[1].line, 'R');
            EXPECT_FALSE(edges[1].level);
            EXPECT_EQ(edges[2].line, 'R');
            EXPECT_TRUE(edges[2].level);
            EXPECT_EQ(edges[3].line, 'S'); // released after the hold
            EXPECT_TRUE(edges[3].level);
            const uint64_t reset_low = edges[2].us - edges[1].us;
            EXPECT_GE(reset_low, 20000u);
            EXPECT_LE(reset_low, 21000u);
            const uint64_t strap_hold = edges[3].us - edges[2].us;
            EXPECT_GE(strap_hold, 150000u);
            EXPECT_LE(strap_hold, 151000u);
            EXPECT_EQ(returned_us, edges[3].us);
        } else {
            ASSERT_EQ(edges.size(), 2u);
            EXPECT_EQ(edges[0].line, 'R');
            EXPECT_FALSE(edges[0].level);
            EXPECT_EQ(edges[1].line, 'R');
            EXPECT_GE(edges[1].us - edges[0].us, 20000u);
            EXPECT_LE(edges[1].us - edges[0].us, 21000u);
            EXPECT_LE(returned_us - called_us, 21000u);
        }
    }
}

// The restart handler exits with 42 so the run ends inside the reset. ADD_FAILURE catches a reset
// that returns.
TEST_F(BoardTest, DeviceResetLogsAndCallsTheRestartHandler) {
    int restarts = 0;
    hal_test_settings().restart_handler = [&restarts] {
        restarts++;
        sim_kernel_exit(42);
    };
    const auto run = hal_run([] {
        kivo_hal_power_reset();
        ADD_FAILURE() << "reset returned";
    });
    EXPECT_EQ(run.status, 42);
    EXPECT_EQ(restarts, 1);
    EXPECT_NE(run.log.find("[KivoHalPower] \x1b[0mDevice restart"), std::string::npos) << run.log;
    // Default: the run ends with success.
    board_settings_reset();
    // With settings reset, no restart handler is set, and a system reset ends the run with status
    // 0.
    EXPECT_EQ(hal_run([] { kivo_hal_cortex_system_reset(); }).status, 0);
}

TEST_F(BoardTest, ClockSecurityResetsOnlyWhenTheOscillatorIsGone) {
    int restarts = 0;
    hal_test_settings().restart_handler = [&restarts] {
        restarts++;
        sim_kernel_exit(42);
    };
    // NMI without the oscillator's flag, and a low-speed detector that fired while the
    // crystal still runs: no reset, the detector is switched on again.
    auto run = hal_run([] {
        // An NMI without the high-speed oscillator's security flag must not reset.
        NMI_Handler();
        // The low-speed detector fired while the crystal is still ready: the handler is expected
        // to clear the fired flag and enable the detector again.
        kivo_hal_clock_regs.lse_css_fired = true;
        kivo_hal_clock_regs.lse_ready = true;
        TAMP_IRQHandler();
        EXPECT_TRUE(kivo_hal_clock_regs.lse_css_enabled);
        EXPECT_FALSE(kivo_hal_clock_regs.lse_css_fired);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(restarts, 0);
    // Each of the following runs resets once through the handler, so restarts ends at 2.
    run = hal_run([] {
        kivo_hal_clock_regs.hse_css_flag = true;
        NMI_Handler();
    });
    EXPECT_EQ(run.status, 42);
    // The same low-speed event with the crystal not ready is treated as the oscillator being gone,
    // so the device resets.
    run = hal_run([] {
        kivo_hal_clock_regs.lse_css_fired = true;
        kivo_hal_clock_regs.lse_ready = false;
        TAMP_IRQHandler();
    });
    EXPECT_EQ(run.status, 42);
    EXPECT_EQ(restarts, 2);
}

// ---------------------------------------------------------------------------
// Backup record and RTC
// ---------------------------------------------------------------------------
class BackupTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // The process id in the name keeps concurrent test processes from sharing one backup file.
        // The file is removed before and after each test.
        path = fs::temp_directory_path() / ("hal_backup_" + std::to_string(::getpid()) + ".bin");
        fs::remove(path);
        hal_test_settings().backup_path = path.string();
    }
    void TearDown() override {
        fs::remove(path);
    }
    // A backup file whose memory starts with `record`.
    void write_record(const NvmData& record) {
        // The backup registers come first (four bytes each), then the backup SRAM, where the
        // record is placed. The buffer is zero-filled.
        std::vector<uint8_t> file(BOARD_BACKUP_REGISTERS * 4 + BOARD_BACKUP_SRAM_SIZE + 1, 0);
        std::memcpy(file.data() + BOARD_BACKUP_REGISTERS * 4, &record, sizeof(record));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    fs::path path;
};

// A magic other than KIVO_HAL_NVM_MAGIC makes start-up drop the whole record: the boot mode
// returns to Normal, the debug flag reads clear and the log level is Info.
TEST_F(BackupTest, WrongMagicResetsTheRecord) {
    NvmData record{{0xDEADBEEF, KIVO_HAL_NVM_VERSION}, 1u << KivoHalNvmFlagDebug, KivoHalNvmBootModeUpdate, 0, 0};
    write_record(record);
    KivoHalNvmBootMode mode = KivoHalNvmBootModeUpdate;
    bool debug = true;
    KivoLogLevel level = KivoLogLevelDebug;
    const auto run = hal_run([&] {
        mode = kivo_hal_nvm_get_boot_mode();
        debug = kivo_hal_nvm_is_flag_set(KivoHalNvmFlagDebug);
        level = kivo_log_get_level();
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(mode, KivoHalNvmBootModeNormal);
    EXPECT_FALSE(debug);
    EXPECT_EQ(level, KivoLogLevelInfo);
}

// A valid record selects Debug logging and Update boot mode. Changes made in the first run must be
// seen by the second run through the same backup file.
TEST_F(BackupTest, RecordSelectsTheLogLevelAndPersists) {
    NvmData record{{KIVO_HAL_NVM_MAGIC, KIVO_HAL_NVM_VERSION}, 1u << KivoHalNvmFlagDebug, KivoHalNvmBootModeUpdate, 0, 0};
    write_record(record);
    const auto first = hal_run([] {
        EXPECT_EQ(kivo_hal_nvm_get_boot_mode(), KivoHalNvmBootModeUpdate);
        EXPECT_EQ(kivo_log_get_level(), KivoLogLevelDebug);
        EXPECT_TRUE(kivo_hal_debug_is_enabled());
        // Flag numbers from 32 upward are expected to read as clear.
        EXPECT_FALSE(kivo_hal_nvm_is_flag_set(40)); // flags from 32 read clear
        kivo_hal_nvm_set_boot_mode(KivoHalNvmBootModeNormal);
        kivo_hal_nvm_clear_flag(KivoHalNvmFlagDebug);
    });
    ASSERT_EQ(first.status, 0) << first.log;
    const auto second = hal_run([] {
        EXPECT_EQ(kivo_hal_nvm_get_boot_mode(), KivoHalNvmBootModeNormal);
        EXPECT_EQ(kivo_log_get_level(), KivoLogLevelInfo);
        EXPECT_FALSE(kivo_hal_debug_is_enabled());
    });
    EXPECT_EQ(second.status, 0) << second.log;
}

TEST_F(BackupTest, RtcStartsOnNewYear2026AndFollowsVirtualTime) {
    uint32_t start = 0, later = 0;
    KivoHalRtcDateTime datetime{};
    auto run = hal_run([&] {
        kivo_hal_rtc_init();
        start = kivo_hal_rtc_get_timestamp();
        // 61 s of virtual time moves the timestamp by exactly 61, and the date fields by one
        // minute and one second.
        kivo_delay_ms(61000);
        later = kivo_hal_rtc_get_timestamp();
        kivo_hal_rtc_get_datetime(&datetime);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(start, 1767225600u); // 2026-01-01 00:00:00
    EXPECT_EQ(later, start + 61);
    EXPECT_EQ(datetime.year, 2026);
    EXPECT_EQ(datetime.month, 1);
    EXPECT_EQ(datetime.day, 1);
    EXPECT_EQ(datetime.minute, 1);
    EXPECT_EQ(datetime.second, 1);
    EXPECT_EQ(datetime.weekday, 4); // a Thursday
    // A time the simulator sets is kept by start-up.
    hal_test_settings().rtc_start = 1800000000u;
    // A start time placed in the test settings must survive kivo_hal_rtc_init unchanged.
    run = hal_run([&] {
        kivo_hal_rtc_init();
        start = kivo_hal_rtc_get_timestamp();
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(start, 1800000000u);
}

// ---------------------------------------------------------------------------
// I2C and SPI routing
// ---------------------------------------------------------------------------
struct TestI2cDevice {
    // The model records written bytes, counts stops, and answers reads from an incrementing
    // counter.
    std::vector<uint8_t> written;
    uint8_t next = 0;
    int stops = 0;

    BoardI2cDevice device() {
        BoardI2cDevice d{};
        d.on_write = [](void* context, uint8_t byte) {
            static_cast<TestI2cDevice*>(context)->written.push_back(byte);
            return true;
        };
        // next is a uint8_t, so it wraps: a 300-byte read returns 0…255 and then 0…43, which is
        // why read[i] is compared with uint8_t(i).
        d.on_read = [](void* context) { return static_cast<TestI2cDevice*>(context)->next++; };
        d.on_stop = [](void* context) { static_cast<TestI2cDevice*>(context)->stops++; };
        d.context = this;
        return d;
    }
};

TEST_F(BoardTest, I2cTransfersReachTheModelAtTheirAddress) {
    TestI2cDevice charger;
    std::vector<uint8_t> read(300);
    uint16_t reg16 = 0;
    bool absent = true;
    std::vector<BoardI2cChunk> chunks;
    const auto run = hal_run([&] {
        const BoardI2cDevice device = charger.device();
        // The HAL takes the 8-bit form of the address: 0x6B shifted left by one is 0xD6.
        board_i2c_attach(&board_i2c1, 0x6B, &device); // 7-bit 0x6B, addressed as 0xD6
        kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
        EXPECT_EQ(board_i2c_fw_timing(&board_i2c1), KIVO_HAL_I2C_TIMING);
        // Register 0x01 is sent first, then the value high byte first (0x12, 0x34), as the check
        // on written shows.
        EXPECT_TRUE(kivo_hal_i2c_write_reg_16(&kivo_hal_i2c_handle_1, 0xD6, 0x01, 0x1234, 10));
        // Only the chunks added by the read are copied, so the register write's chunks are left
        // out.
        const size_t before = board_i2c_chunk_count(&board_i2c1);
        EXPECT_TRUE(kivo_hal_i2c_read_mem(&kivo_hal_i2c_handle_1, 0xD6, 0x20, read.data(), read.size(), 10));
        for(size_t i = before; i < board_i2c_chunk_count(&board_i2c1); i++) chunks.push_back(board_i2c_chunk(&board_i2c1, i));
        // A 16-bit read then returns 0xAB and 0xAC, combined high byte first into 0xABAC.
        charger.next = 0xAB;
        EXPECT_TRUE(kivo_hal_i2c_read_reg_16(&kivo_hal_i2c_handle_1, 0xD6, 0x05, &reg16, 10));
        // No model answers at 0x42, so the write returns false.
        absent = kivo_hal_i2c_write_reg_8(&kivo_hal_i2c_handle_1, 0x42, 0x00, 0x00, 10);
        kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
        // Releasing the handle is expected to switch the I2C peripheral off. A second acquire and
        // release must work after that.
        EXPECT_FALSE(board_i2c_fw_is_enabled(&board_i2c1));
        // Acquire again after a release.
        kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
        kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_GE(charger.written.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(charger.written.begin(), charger.written.begin() + 3), (std::vector<uint8_t>{0x01, 0x12, 0x34}));
    // The read: the register byte with a stop, then 255 bytes with reload and 45 with stop.
    ASSERT_EQ(chunks.size(), 3u);
    // The register byte goes out as a one-byte write with an automatic stop. The 300-byte read
    // then splits into a 255-byte chunk with reload and a 45-byte chunk with a stop.
    EXPECT_EQ(chunks[0].count, 1);
    EXPECT_FALSE(chunks[0].read);
    EXPECT_EQ(chunks[0].end, BoardI2cEndAutoStop);
    EXPECT_TRUE(chunks[1].read);
    EXPECT_TRUE(chunks[1].start);
    EXPECT_EQ(chunks[1].count, 255);
    EXPECT_EQ(chunks[1].end, BoardI2cEndReload);
    EXPECT_FALSE(chunks[2].start);
    EXPECT_EQ(chunks[2].count, 45);
    EXPECT_EQ(chunks[2].end, BoardI2cEndAutoStop);
    for(size_t i = 0; i < read.size(); i++) ASSERT_EQ(read[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(reg16, 0xABAC); // high byte first
    EXPECT_FALSE(absent); // nobody at 0x42: NACK
}

// A transfer waits for a busy bus as long as its time-out says, for any time-out:
// 30 s is beyond one turn of the 32-bit cycle counter, 4294968 ms is beyond 32 bits
// in microseconds.
TEST_F(BoardTest, I2cTimeOutsOfAnyLengthWaitForTheBus) {
    // The body captures nothing, so it shares state through statics. Those are reset at the start
    // of each time-out case.
    for(uint32_t timeout_ms : {30000u, 4294968u}) {
        static TestI2cDevice charger;
        static bool written;
        static uint64_t waited_us;
        charger = TestI2cDevice{};
        written = false;
        waited_us = 0;
        static uint32_t timeout;
        timeout = timeout_ms;
        const auto run = hal_run([] {
            const BoardI2cDevice device = charger.device();
            board_i2c_attach(&board_i2c1, 0x6B, &device);
            kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
            // A paused transfer keeps the bus until something ends it 50 ms later.
            const uint8_t reg = 0x01;
            // Ending with a pause leaves the bus held, so the next transfer finds it busy.
            EXPECT_TRUE(kivo_hal_i2c_tx_ext(
                &kivo_hal_i2c_handle_1, 0xD6, false, &reg, 1, KivoHalI2cBeginStart, KivoHalI2cEndPause, 10));
            // After 50000 µs of virtual time, the scheduled stop frees the bus.
            sim_kernel_schedule_in(50000, [](void*) { board_i2c_fw_stop(&board_i2c1); }, nullptr);
            const uint64_t start = sim_kernel_now_us();
            written = kivo_hal_i2c_write_reg_8(&kivo_hal_i2c_handle_1, 0xD6, 0x02, 0x03, timeout);
            waited_us = sim_kernel_now_us() - start;
            kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
        });
        ASSERT_EQ(run.status, 0) << timeout_ms << run.log;
        EXPECT_TRUE(written) << timeout_ms;
        // The write succeeds only after waiting out the 50 ms hold; neither time-out length may
        // end the wait early.
        EXPECT_GE(waited_us, 50000u) << timeout_ms;
    }
}

TEST_F(BoardTest, SpiBytesReachTheDeviceWhileItIsSelected) {
    std::vector<uint8_t> received;
    BoardSpiConfig config{};
    const auto run = hal_run(
        [&] {
            BoardSpiDevice device{};
            device.on_byte = [](void* context, uint8_t byte) { static_cast<std::vector<uint8_t>*>(context)->push_back(byte); };
            device.context = &received;
            // The device is attached with PA6 as its select line, and it receives bytes only while
            // that line is low.
            board_spi_attach(&board_spi1, GPIOA, 6, &device);
            kivo_hal_spi_acquire(&kivo_hal_spi_bus_handle_back_display);
            config = board_spi_fw_config(&board_spi1);
            const uint8_t before[] = {1, 2};
            // Sent before the select line goes low, so these two bytes must not reach the device.
            kivo_hal_spi_bus_tx(&kivo_hal_spi_bus_handle_back_display, before, sizeof(before), 10);
            kivo_hal_gpio_write(&gpio_back_display_cs, false);
            const uint8_t selected[] = {0xA5, 0x5A, 0x00};
            kivo_hal_spi_bus_tx(&kivo_hal_spi_bus_handle_back_display, selected, sizeof(selected), 10);
            kivo_hal_gpio_write(&gpio_back_display_cs, true);
            kivo_hal_spi_release(&kivo_hal_spi_bus_handle_back_display);
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(received, (std::vector<uint8_t>{0xA5, 0x5A, 0x00}));
    // The captured configuration is expected to be mode 3, prescaler 2, transmit-only, and MSB
    // first.
    EXPECT_EQ(config.mode, 3); // clock idle high, second edge
    EXPECT_EQ(config.prescaler, 2);
    EXPECT_TRUE(config.tx_only);
    EXPECT_FALSE(config.lsb_first);
}

// ---------------------------------------------------------------------------
// Start-up sequence
// ---------------------------------------------------------------------------
TEST_F(BoardTest, StartUpLogsEveryInitLineInOrder) {
    // With this setting, lines logged before the log port exists also reach the sink.
    hal_test_settings().show_early_log = true;
    const auto run = hal_run(
        [] {
            // Moves logging to USART6 at 230400 baud. The next line must then appear on the sink
            // only once.
            kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 230400);
            KIVO_LOG_I("Test", "on the log port");
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    const char* expected[] = {
        "[KivoHalOs] \x1b[0mInit OK\r\n",
        "[KivoHalVersion] \x1b[0mOTP1: valid, OTP2: empty, OTP3: empty, OTP4: empty\r\n",
        "[MPU] \x1b[0mInitialization successful\r\n",
        "[KivoHalClock] \x1b[0mInit OK\r\n",
        "[KivoHalNvm] \x1b[0mInit OK\r\n",
        "[KivoHalRtc] \x1b[0mInit OK\r\n",
        "[KivoHalInterrupt] \x1b[0mInit OK\r\n",
        "[KivoHalSAI] \x1b[0mmckdiv: 14, real_freq: 44642\r\n",
        "[KivoHalSAI] \x1b[0merror: 1.23%\r\n",
        "[KivoHalSAI] \x1b[0mkivo_hal_sai_init done\r\n",
        "[Test] \x1b[0mon the log port\r\n",
    };
    // Each line is searched for from just past the previous match, so lines that are missing or
    // out of order both fail.
    size_t at = 0;
    for(const char* line : expected) {
        const size_t found = run.sink.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.sink;
        at = found + 1;
    }
    // The early handler gave way to the log port: no line twice.
    EXPECT_EQ(run.sink.find("on the log port", run.sink.find("on the log port") + 1), std::string::npos);
    // The amplifier stays off.
    EXPECT_FALSE(board_gpio_level(GPIOH, 3));

    // Without the setting, nothing reaches the sink before the log port exists.
    board_settings_reset();
    // Without show_early_log, the sink stays empty, while run.log still holds the start-up lines.
    const auto quiet = hal_run([] {}, HalRunOptions{.full_init = true});
    EXPECT_EQ(quiet.sink, "");
    EXPECT_NE(quiet.log.find("[KivoHalOs]"), std::string::npos);
}

} // namespace
