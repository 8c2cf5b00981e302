/*
 * Drives the board's serial ports through the board_serial_fw layer, keeping one heap record per
 * port id in a static table that kivo_hal_serial_init fills and deinit clears. The per-port calls
 * find the record through serial_get, which crashes on a bad or uninitialised handle. Settings are
 * stored in the record, and serial_apply pushes only the enabled flag and the rate derived from
 * the baud registers to the port, so frame-format and flow-control changes suspend and resume
 * around themselves. Transmission polls for FIFO room under a cycle-counter time-out. Reception
 * runs through an interrupt handler that turns port state into event bits for the user's callback.
 */
#include "kivo_hal_serial.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/kernel.h"
#include "kivo/core/thread.h"
#include "kivo_hal_bus.h"
#include "kivo_hal_clock.h"
#include "kivo_hal_cortex.h"
#include "kivo_hal_gpio.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_interrupt.h"
#include "kivo_hal_resources.h"
#include "kivo_hal_serial_i.h"
#include "kivo_hal/board/board_serial.h"

#define KIVO_HAL_SERIAL_ALT_FN 7U
#define KIVO_HAL_SERIAL_MIN_BAUD 10U
#define KIVO_HAL_SERIAL_MAX_BAUD 20000000U
#define KIVO_HAL_SERIAL_OVER8_ABOVE 10000000U
// Longest single busy-wait between two looks at the port.
#define KIVO_HAL_SERIAL_POLL_US 1000U

typedef struct {
    KivoHalBus bus;
    KivoHalInterruptId interrupt_id;
    const GpioPin* pins[KivoHalSerialPinMax];
    uint8_t dma_request_rx;
    uint8_t dma_request_tx;
} KivoHalSerialResources;

// Indexed by serial id, so the rows must stay in id order. A null pin is skipped by serial_pin.
// USART3, UART4 and UART5 have no pins here, and only USART1 has both RTS and CTS, making it the
// only port on which set_hw_flow_control acts.
static const KivoHalSerialResources kivo_hal_serial_resources[KivoHalSerialIdMax] = {
    {KivoHalBusUSART1, KivoHalInterruptIdUsart1, {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts}, 24, 25},
    {KivoHalBusUSART2, KivoHalInterruptIdUsart2, {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr}, 26, 27},
    {KivoHalBusUSART3, KivoHalInterruptIdUsart3, {nullptr, nullptr, nullptr, nullptr}, 28, 29},
    {KivoHalBusUART4, KivoHalInterruptIdUart4, {nullptr, nullptr, nullptr, nullptr}, 30, 31},
    {KivoHalBusUART5, KivoHalInterruptIdUart5, {nullptr, nullptr, nullptr, nullptr}, 32, 33},
    {KivoHalBusUSART6, KivoHalInterruptIdUsart6, {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr}, 108, 109},
};

typedef struct {
    KivoHalSerialHandle* handle;
    // The port id itself, cast to the board's port type.
    BoardSerialPort periph_ptr;
    KivoHalSerialRxCallback rx_callback;
    KivoHalSerialTxCallback tx_callback;
    void* tx_callback_context;
    void* rx_callback_context;
    int8_t dma_rx_channel;
    int8_t dma_tx_channel;
    // Port registers.
    KivoHalSerialBaudRegisters baud;
    // Read by serial_apply: while false the port is configured with rate 0.
    bool enabled;
    bool tx_enabled;
    bool rx_enabled;
    KivoHalSerialConfigDataBits data_bits;
    KivoHalSerialConfigParity parity;
    KivoHalSerialConfigStopBits stop_bits;
    KivoHalSerialHwFlowControl flow_control;
    bool parity_irq;
    bool async_rx; // the port's interrupt handler is installed
} KivoHalSerial;

// A null entry marks a port that is not initialised.
static KivoHalSerial* kivo_hal_serial[KivoHalSerialIdMax];

// Forgets every port without freeing the records or touching hardware.
void kivo_hal_serial_reset_state(void) {
    for(auto& port : kivo_hal_serial) port = nullptr;
}

static void check_id(const KivoHalSerialHandle* handle) {
    if(handle->id >= KivoHalSerialIdMax) kivo_crash("Invalid serial id");
}

// The record of an initialised port.
static KivoHalSerial* serial_get(KivoHalSerialHandle* handle) {
    if(!handle) kivo_crash("Serial: handle is NULL");
    check_id(handle);
    KivoHalSerial* serial = kivo_hal_serial[handle->id];
    if(!serial) kivo_crash("Serial: handle is not initialized");
    return serial;
}

// ---------------------------------------------------------------------------
// Baud rate arithmetic
// ---------------------------------------------------------------------------
static uint16_t prescaler_for(uint32_t d) {
    // Returns the smallest listed prescaler above d, where d is the divisor shifted right by 16
    // (15 with 8-times oversampling). Since the divisor is below (d + 1) x 65536, dividing by the
    // prescaler keeps the divider within 16 bits. For d = 244 the result is 256.
    if(d == 0) return 1;
    if(d == 1) return 2;
    if(d <= 3) return 4;
    if(d <= 5) return 6;
    if(d <= 7) return 8;
    if(d <= 9) return 10;
    if(d <= 11) return 12;
    if(d <= 15) return 16;
    if(d <= 31) return 32;
    if(d <= 63) return 64;
    if(d <= 127) return 128;
    return 256;
}

// Example, if KIVO_HAL_CLOCK_SYSTEM_HZ is 160 MHz and the rate 115200: divisor 1388, d = 0,
// prescaler 1, brr = (160000000 + 57600) / 115200 = 1389, the nearest whole divider, which reads
// back as 115190 baud. At 10 baud the divisor is 16000000, so d = 244, the prescaler is 256 and
// brr is 62500.
KivoHalSerialBaudRegisters kivo_hal_serial_compute_baud_registers(uint32_t baud_rate) {
    kivo_check(baud_rate > 0);
    const uint32_t clock = KIVO_HAL_CLOCK_SYSTEM_HZ;
    const uint32_t divisor = clock / baud_rate;
    KivoHalSerialBaudRegisters registers{};
    // Rates above 10 Mbaud use 8-times oversampling. Its divider is 2 x kernel / rate, twice the
    // 16-times one, hence the shift by 15 below.
    registers.over8 = baud_rate > KIVO_HAL_SERIAL_OVER8_ABOVE;
    const uint32_t d = registers.over8 ? divisor >> 15 : divisor >> 16;
    registers.prescaler = prescaler_for(d);
    const uint32_t kernel = clock / registers.prescaler;
    if(registers.over8) {
        // USARTDIV of 8-times oversampling: bits 3..0 of the register hold half of it.
        const uint32_t usartdiv = (2U * kernel + baud_rate / 2U) / baud_rate;
        registers.brr = static_cast<uint16_t>((usartdiv & 0xFFF0U) | ((usartdiv & 0x000FU) >> 1));
    } else {
        registers.brr = static_cast<uint16_t>((kernel + baud_rate / 2U) / baud_rate);
    }
    return registers;
}

// Inverts the encoding; a zero divider gives 0 rather than dividing by zero. In the 8-times form
// bit 0 of USARTDIV is not stored, so 0x12 reads back as 20, and 320000000 / 20 gives 16 Mbaud.
uint32_t kivo_hal_serial_baud_from_registers(KivoHalSerialBaudRegisters registers) {
    const uint32_t kernel = KIVO_HAL_CLOCK_SYSTEM_HZ / registers.prescaler;
    if(registers.over8) {
        const uint32_t usartdiv = (registers.brr & 0xFFF0U) | ((registers.brr & 0x0007U) << 1);
        return usartdiv ? 2U * kernel / usartdiv : 0;
    }
    return registers.brr ? kernel / registers.brr : 0;
}

KivoHalSerialBaudRegisters kivo_hal_serial_get_baud_registers(KivoHalSerialHandle* handle) {
    return serial_get(handle)->baud;
}

// The model's side of the port follows the registers.
static void serial_apply(KivoHalSerial* serial) {
    // Only the enabled flag and the rate reach the port; data bits, parity, stop bits and flow
    // control stay in the record.
    const uint32_t rate = serial->enabled ? kivo_hal_serial_baud_from_registers(serial->baud) : 0;
    board_serial_fw_configure(serial->periph_ptr, rate);
}

bool kivo_hal_serial_is_baud_rate_supported(KivoHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    return baud_rate >= KIVO_HAL_SERIAL_MIN_BAUD && baud_rate <= KIVO_HAL_SERIAL_MAX_BAUD;
}

// Crashes on a rate outside the supported range. The new registers are stored and applied at once,
// so a suspended port stays at rate 0 until it is resumed.
void kivo_hal_serial_set_baud_rate(KivoHalSerialHandle* handle, uint32_t baud_rate) {
    kivo_check(kivo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    KivoHalSerial* serial = serial_get(handle);
    serial->baud = kivo_hal_serial_compute_baud_registers(baud_rate);
    serial_apply(serial);
}

uint32_t kivo_hal_serial_get_baud_rate(KivoHalSerialHandle* handle) {
    return kivo_hal_serial_baud_from_registers(serial_get(handle)->baud);
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------
static void serial_pin(KivoHalSerial* serial, KivoHalSerialPin which, GpioMode mode, GpioPull pull) {
    // Pins absent from the resource table are skipped silently. Analog mode parks a pin unused;
    // any other mode routes it to the port with alternate function KIVO_HAL_SERIAL_ALT_FN.
    const GpioPin* pin = kivo_hal_serial_resources[serial->handle->id].pins[which];
    if(!pin) return;
    if(mode == GpioModeAnalog) {
        kivo_hal_gpio_init_simple(pin, GpioModeAnalog);
    } else {
        kivo_hal_gpio_init_ex(pin, mode, pull, GpioSpeedHigh, KIVO_HAL_SERIAL_ALT_FN);
    }
}

// The record is stored in the table before the setters run, since each one finds it through
// serial_get. The port starts with both directions, 8N1, the requested rate and no flow control.
// Resume then enables it with the final rate, and clear drops any stale bytes. A second init of
// the same id is refused by kivo_check.
void kivo_hal_serial_init(KivoHalSerialHandle* handle, uint32_t baud_rate) {
    kivo_check(handle);
    check_id(handle);
    kivo_check(kivo_hal_serial[handle->id] == nullptr);
    KivoHalSerial* serial = static_cast<KivoHalSerial*>(malloc(sizeof(KivoHalSerial)));
    serial->handle = handle;
    serial->periph_ptr = static_cast<BoardSerialPort>(handle->id);
    serial->dma_rx_channel = -1;
    serial->dma_tx_channel = -1;
    kivo_hal_serial[handle->id] = serial;

    // System clock as kernel clock, bus clock on.
    kivo_hal_bus_enable(kivo_hal_serial_resources[handle->id].bus);
    kivo_hal_serial_set_transfer_direction(handle, KivoHalSerialDirectionTxRx);
    kivo_hal_serial_set_config(
        handle, KivoHalSerialConfigDataBits8, KivoHalSerialConfigParityNone, KivoHalSerialConfigStopBits_1);
    kivo_hal_serial_set_baud_rate(handle, baud_rate);
    kivo_hal_serial_set_hw_flow_control(handle, KivoHalSerialHwFlowControlNone);
    // FIFO mode with both thresholds cleared; enable and wait for ready (at once here).
    kivo_hal_serial_resume(handle);
    kivo_hal_serial_clear(handle, KivoHalSerialDirectionTxRx);
}

// Does nothing for a port that was never initialised.
void kivo_hal_serial_deinit(KivoHalSerialHandle* handle) {
    kivo_check(handle);
    check_id(handle);
    KivoHalSerial* serial = kivo_hal_serial[handle->id];
    if(!serial) return;
    // Reception still running: its handler would be called with the freed record.
    if(serial->async_rx) kivo_hal_serial_async_rx_stop(handle);
    // The port is disabled, its pins are parked analog through direction None and its bus clock is
    // cut before the record is unlinked and freed.
    serial->enabled = false;
    serial_apply(serial);
    kivo_hal_serial_set_transfer_direction(handle, KivoHalSerialDirectionNone);
    kivo_hal_bus_disable(kivo_hal_serial_resources[handle->id].bus);
    kivo_hal_serial[handle->id] = nullptr;
    free(serial);
}

void kivo_hal_serial_set_config(
    KivoHalSerialHandle* handle,
    KivoHalSerialConfigDataBits data_bits,
    KivoHalSerialConfigParity parity,
    KivoHalSerialConfigStopBits stop_bits) {
    KivoHalSerial* serial = serial_get(handle);
    // Each value is checked against its enum's last member and crashes beyond it. An enabled port
    // is suspended around the change and resumed afterwards, which reapplies its rate.
    if(data_bits > KivoHalSerialConfigDataBits9) kivo_crash("Serial: Invalid data bits");
    if(parity > KivoHalSerialConfigParityOdd) kivo_crash("Serial: Invalid parity");
    if(stop_bits > KivoHalSerialConfigStopBits_2) kivo_crash("Serial: Invalid stop bits");
    const bool was_enabled = serial->enabled;
    if(was_enabled) kivo_hal_serial_suspend(handle);
    serial->data_bits = data_bits;
    serial->parity = parity;
    serial->stop_bits = stop_bits;
    serial->parity_irq = parity != KivoHalSerialConfigParityNone;
    if(was_enabled) kivo_hal_serial_resume(handle);
}

void kivo_hal_serial_set_transfer_direction(KivoHalSerialHandle* handle, KivoHalSerialDirection direction) {
    KivoHalSerial* serial = serial_get(handle);
    if(direction > KivoHalSerialDirectionTxRx) kivo_crash("Serial: Invalid transfer direction");
    // Tx drives without pull, while Rx gets a pull-up so an undriven line reads high. A direction
    // turned off parks its pin analog.
    const bool tx = direction == KivoHalSerialDirectionTx || direction == KivoHalSerialDirectionTxRx;
    const bool rx = direction == KivoHalSerialDirectionRx || direction == KivoHalSerialDirectionTxRx;
    serial_pin(serial, KivoHalSerialPinTx, tx ? GpioModeAltFunctionPushPull : GpioModeAnalog, GpioPullNo);
    serial_pin(serial, KivoHalSerialPinRx, rx ? GpioModeAltFunctionPushPull : GpioModeAnalog, GpioPullUp);
    serial->tx_enabled = tx;
    serial->rx_enabled = rx;
}

void kivo_hal_serial_set_hw_flow_control(KivoHalSerialHandle* handle, KivoHalSerialHwFlowControl flow_control) {
    KivoHalSerial* serial = serial_get(handle);
    const KivoHalSerialResources* resources = &kivo_hal_serial_resources[handle->id];
    // Ports lacking an RTS or CTS pin return here with no change, before flow_control is even
    // validated.
    if(!resources->pins[KivoHalSerialPinRts] || !resources->pins[KivoHalSerialPinCts]) return;
    kivo_check(flow_control <= KivoHalSerialHwFlowControlRtsCts);
    const bool was_enabled = serial->enabled;
    if(was_enabled) kivo_hal_serial_suspend(handle);
    // RtsCts sets both; each pin not in use goes analog.
    const bool rts = flow_control == KivoHalSerialHwFlowControlRts || flow_control == KivoHalSerialHwFlowControlRtsCts;
    const bool cts = flow_control == KivoHalSerialHwFlowControlCts || flow_control == KivoHalSerialHwFlowControlRtsCts;
    serial_pin(serial, KivoHalSerialPinRts, rts ? GpioModeAltFunctionPushPull : GpioModeAnalog, GpioPullNo);
    serial_pin(serial, KivoHalSerialPinCts, cts ? GpioModeAltFunctionPushPull : GpioModeAnalog, GpioPullUp);
    serial->flow_control = flow_control;
    if(was_enabled) kivo_hal_serial_resume(handle);
}

void kivo_hal_serial_suspend(KivoHalSerialHandle* handle) {
    KivoHalSerial* serial = serial_get(handle);
    serial->enabled = false;
    serial_apply(serial);
}

void kivo_hal_serial_resume(KivoHalSerialHandle* handle) {
    KivoHalSerial* serial = serial_get(handle);
    serial->enabled = true;
    serial_apply(serial);
}

bool kivo_hal_serial_is_enabled(KivoHalSerialHandle* handle) {
    return serial_get(handle)->enabled;
}

void kivo_hal_serial_clear(KivoHalSerialHandle* handle, KivoHalSerialDirection direction) {
    KivoHalSerial* serial = serial_get(handle);
    // Tx is flushed in one call; Rx is flushed repeatedly for as long as the port still reports
    // data.
    if(direction == KivoHalSerialDirectionTx || direction == KivoHalSerialDirectionTxRx)
        board_serial_fw_flush_tx(serial->periph_ptr);
    if(direction == KivoHalSerialDirectionRx || direction == KivoHalSerialDirectionTxRx) {
        while(board_serial_fw_rx_ready(serial->periph_ptr)) board_serial_fw_flush_rx(serial->periph_ptr);
    }
}

// ---------------------------------------------------------------------------
// Transmission
// ---------------------------------------------------------------------------

// Elapsed time on the cycle counter, summed in 64 bits so that any time-out works.
typedef struct {
    uint32_t last;
    // Holds raw cycles summed since start; stopwatch_elapsed_us converts them to microseconds.
    uint64_t elapsed_us_x160;
} SerialStopwatch;

static void stopwatch_start(SerialStopwatch* watch) {
    watch->last = kivo_hal_cortex_get_cycle_count();
    watch->elapsed_us_x160 = 0;
}

static uint64_t stopwatch_elapsed_us(SerialStopwatch* watch) {
    const uint32_t now = kivo_hal_cortex_get_cycle_count();
    // The 32-bit difference stays correct across one counter wrap, so the watch must be read at
    // least once per wrap period.
    watch->elapsed_us_x160 += static_cast<uint32_t>(now - watch->last);
    watch->last = now;
    return watch->elapsed_us_x160 / KIVO_HAL_CORTEX_CYCLES_PER_US;
}

// Writes byte by byte, waiting while the FIFO has no room. It returns how many bytes went out
// before the time-out, or size. A time-out of 0 still writes whatever fits at once. Each wait is
// at most 1 ms and never longer than the time left: with 2 ms allowed and 1.7 ms gone, the next
// spin is 300 us.
size_t kivo_hal_serial_tx(KivoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    kivo_check(handle);
    kivo_check(buffer);
    kivo_check(size > 0);
    KivoHalSerial* serial = serial_get(handle);
    const bool forever = timeout_ms == KIVO_HAL_SERIAL_TIMEOUT_FOREVER;
    // Done in 64 bits, as 0xFFFFFFFE ms x 1000 does not fit in 32.
    const uint64_t limit_us = static_cast<uint64_t>(timeout_ms) * 1000U;
    SerialStopwatch watch;
    stopwatch_start(&watch);
    for(size_t written = 0; written < size; written++) {
        while(!board_serial_fw_tx_room(serial->periph_ptr)) {
            uint32_t step = KIVO_HAL_SERIAL_POLL_US;
            if(!forever) {
                const uint64_t elapsed = stopwatch_elapsed_us(&watch);
                if(elapsed >= limit_us) return written;
                if(limit_us - elapsed < step) step = static_cast<uint32_t>(limit_us - elapsed);
            }
            board_serial_fw_spin(serial->periph_ptr, step);
        }
        board_serial_fw_write(serial->periph_ptr, buffer[written]);
    }
    return size;
}

// No time-out: spins in 1 ms steps until the port reports transmission complete.
void kivo_hal_serial_tx_wait_complete(KivoHalSerialHandle* handle) {
    KivoHalSerial* serial = serial_get(handle);
    while(!board_serial_fw_tx_complete(serial->periph_ptr))
        board_serial_fw_spin(serial->periph_ptr, KIVO_HAL_SERIAL_POLL_US);
}

// ---------------------------------------------------------------------------
// Reception
// ---------------------------------------------------------------------------
void kivo_hal_serial_set_rx_callback(KivoHalSerialHandle* handle, KivoHalSerialRxCallback callback, void* context) {
    KivoHalSerial* serial = serial_get(handle);
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
}

// Runs on each port interrupt with the record as context. The event is a bit set of data ready and
// each error the port reports; Idle is never set here. The callback runs only if one is
// registered, even when the event is empty.
static void kivo_hal_serial_irq(void* context) {
    KivoHalSerial* serial = static_cast<KivoHalSerial*>(context);
    uint32_t event = 0;
    if(board_serial_fw_rx_ready(serial->periph_ptr)) event |= KivoHalSerialRxEventData;
    const BoardSerialErrors errors = board_serial_fw_take_errors(serial->periph_ptr);
    if(errors.framing_error) event |= KivoHalSerialRxEventFrameError;
    if(errors.noise_error) event |= KivoHalSerialRxEventNoiseError;
    if(errors.parity_error) event |= KivoHalSerialRxEventParityError;
    if(errors.overrun_error) event |= KivoHalSerialRxEventOverrunError;
    if(serial->rx_callback)
        serial->rx_callback(serial->handle, static_cast<KivoHalSerialRxEvent>(event), serial->rx_callback_context);
}

void kivo_hal_serial_async_rx_start(KivoHalSerialHandle* handle, bool report_errors) {
    KivoHalSerial* serial = serial_get(handle);
    // The handler is installed and async_rx set before the port's receive interrupt is enabled,
    // all with interrupts masked, so a first interrupt always finds its handler.
    KIVO_CRITICAL_ENTER();
    kivo_hal_interrupt_set_isr(kivo_hal_serial_resources[handle->id].interrupt_id, kivo_hal_serial_irq, serial);
    serial->async_rx = true;
    board_serial_fw_set_rx_irq(serial->periph_ptr, true, report_errors);
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_serial_async_rx_stop(KivoHalSerialHandle* handle) {
    KivoHalSerial* serial = serial_get(handle);
    KIVO_CRITICAL_ENTER();
    // Reverse order: the interrupt is disabled before the handler is removed.
    board_serial_fw_set_rx_irq(serial->periph_ptr, false, false);
    kivo_hal_interrupt_set_isr(kivo_hal_serial_resources[handle->id].interrupt_id, nullptr, nullptr);
    serial->async_rx = false;
    KIVO_CRITICAL_EXIT();
}

bool kivo_hal_serial_rx_available(KivoHalSerialHandle* handle) {
    return board_serial_fw_rx_ready(serial_get(handle)->periph_ptr);
}

uint8_t kivo_hal_serial_rx(KivoHalSerialHandle* handle) {
    return board_serial_fw_read(serial_get(handle)->periph_ptr);
}

// ---------------------------------------------------------------------------
// Auto-baud
// ---------------------------------------------------------------------------
bool kivo_hal_serial_set_auto_baud_rate(
    KivoHalSerialHandle* handle,
    KivoHalSerialAutoBaudRateMode mode,
    uint32_t timeout_ms) {
    // Arms the detector and polls until it reports a measured rate, reports an error or the
    // time-out passes. It is disarmed on each exit, and on a time-out the divider stays unchanged.
    KivoHalSerial* serial = serial_get(handle);
    kivo_check(mode <= KivoHalSerialAutoBaudRateMode0x55Frame);
    const uint64_t limit_us = static_cast<uint64_t>(timeout_ms) * 1000U;
    SerialStopwatch watch;
    stopwatch_start(&watch);
    board_serial_fw_autobaud_arm(serial->periph_ptr, true, mode);
    bool result = true;
    for(;;) {
        const uint32_t measured = board_serial_fw_autobaud_result(serial->periph_ptr);
        if(measured) {
            // The detector loads the divider that matches the measured frame.
            const uint32_t kernel = KIVO_HAL_CLOCK_SYSTEM_HZ / serial->baud.prescaler;
            if(serial->baud.over8) {
                const uint32_t usartdiv = (2U * kernel + measured / 2U) / measured;
                serial->baud.brr = static_cast<uint16_t>((usartdiv & 0xFFF0U) | ((usartdiv & 0x000FU) >> 1));
            } else {
                serial->baud.brr = static_cast<uint16_t>((kernel + measured / 2U) / measured);
            }
            serial_apply(serial);
            break;
        }
        if(board_serial_fw_autobaud_error(serial->periph_ptr)) {
            result = false;
            break;
        }
        const uint64_t elapsed = stopwatch_elapsed_us(&watch);
        if(elapsed >= limit_us) break; // a plain time-out is not an error
        // Yields only from a thread with interrupts unmasked; from an interrupt, a masked section
        // or before any thread exists, it just spins.
        if(!kivo_kernel_is_irq_or_masked() && kivo_thread_get_current()) kivo_thread_yield();
        uint64_t step = limit_us - elapsed;
        // Each spin is at most 1 ms and never runs past the time-out.
        if(step > KIVO_HAL_SERIAL_POLL_US) step = KIVO_HAL_SERIAL_POLL_US;
        board_serial_fw_spin(serial->periph_ptr, static_cast<uint32_t>(step));
    }
    board_serial_fw_autobaud_arm(serial->periph_ptr, false, mode);
    return result;
}
