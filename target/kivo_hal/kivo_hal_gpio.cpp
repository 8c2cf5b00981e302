/*
 * Configures pins through the board GPIO layer and routes pin interrupts to registered callbacks.
 * Interrupt lines are shared by pin number across ports, so one table of sixteen slots indexed by
 * pin number holds the callbacks, and init_ex decides when a port takes or gives up a line's port
 * selection and edges. The pull of each pin is also kept in per-port bit masks. Configuration and
 * callback changes run in critical sections.
 */
#include "kivo_hal_gpio.h"

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo_hal_internal.h"
#include "kivo_hal/board/board_gpio.h"

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

// Indexed by pin number 0 to 15, not by port: pin 5 of any port uses slot 5.
static GpioInterrupt gpio_interrupt[16];

// Low-power pull configuration mirrored into the power controller (kept in stop modes).
static uint16_t pwr_pull_up[BOARD_GPIO_PORT_COUNT];
static uint16_t pwr_pull_down[BOARD_GPIO_PORT_COUNT];

void kivo_hal_gpio_reset_state(void) {
    // Clears every callback slot and pull mask; no hardware register is touched.
    for(auto& entry : gpio_interrupt) entry = GpioInterrupt{};
    for(unsigned i = 0; i < BOARD_GPIO_PORT_COUNT; i++) pwr_pull_up[i] = pwr_pull_down[i] = 0;
}

// Pin number of a one-bit mask; the port must be one of the board's.
static uint8_t gpio_pin_number(const GpioPin* gpio) {
    kivo_check(gpio);
    kivo_check(board_gpio_port_index(gpio->port) >= 0);
    // A mask with no bit or more than one stops the system; 0x0020 gives pin 5.
    kivo_check(gpio->pin != 0 && (gpio->pin & (gpio->pin - 1)) == 0);
    return static_cast<uint8_t>(__builtin_ctz(gpio->pin));
}

static bool mode_is_exti(GpioMode mode) {
    // Relies on the enum order: values 6 to 11 are the edge-triggered modes.
    return mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall;
}

void kivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, uint8_t alt_fn) {
    const uint8_t pin = gpio_pin_number(gpio);
    kivo_check(pull <= GpioPullDown);
    kivo_check(mode <= GpioModeEventRiseFall);
    kivo_check(speed <= GpioSpeedVeryHigh);
    const int port_index = board_gpio_port_index(gpio->port);

    KIVO_CRITICAL_ENTER();
    const uint16_t mask = gpio->pin;
    // Only this pin's bit changes: it is cleared in both masks, then set in the one matching pull,
    // so mask 0x0008 with pull-up sets bit 3 in the up mask and clears it in the down mask.
    pwr_pull_up[port_index] = static_cast<uint16_t>((pwr_pull_up[port_index] & ~mask) | (pull == GpioPullUp ? mask : 0));
    pwr_pull_down[port_index] =
        static_cast<uint16_t>((pwr_pull_down[port_index] & ~mask) | (pull == GpioPullDown ? mask : 0));

    BoardGpioMode hw_mode = BoardGpioModeInput;
    bool open_drain = false;
    switch(mode) {
    case GpioModeOutputPushPull:
        hw_mode = BoardGpioModeOutput;
        break;
    case GpioModeOutputOpenDrain:
        hw_mode = BoardGpioModeOutput;
        open_drain = true;
        break;
    case GpioModeAltFunctionPushPull:
        hw_mode = BoardGpioModeAlternate;
        break;
    case GpioModeAltFunctionOpenDrain:
        hw_mode = BoardGpioModeAlternate;
        open_drain = true;
        break;
    case GpioModeAnalog:
        hw_mode = BoardGpioModeAnalog;
        break;
    // Interrupt and event modes land here too and configure the pin as input.
    default:
        hw_mode = BoardGpioModeInput;
        break;
    }
    // The alternate function number reaches the hardware only in the two alternate modes; other
    // modes pass 0.
    const bool alternate = mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
    board_gpio_fw_configure(
        gpio->port,
        pin,
        hw_mode,
        open_drain,
        static_cast<BoardGpioPull>(pull),
        static_cast<uint8_t>(speed),
        alternate ? alt_fn : 0);

    // An edge mode selects this port for the line and sets its edges but leaves the line masked
    // until a callback is added or enabled; any other mode releases the line only when this port
    // had it selected, so the same pin number on another port keeps its line.
    if(mode_is_exti(mode)) {
        board_gpio_exti_select_port(pin, gpio->port);
        const bool rising = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                            mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool falling = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                             mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        board_gpio_exti_set_edges(pin, rising, falling);
    } else if(board_gpio_exti_selected_port(pin) == gpio->port) {
        // The pin owned its line: release it.
        board_gpio_exti_set_mask(pin, false);
        board_gpio_exti_clear(pin, true, true);
        board_gpio_exti_set_edges(pin, false, false);
    }
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    kivo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void kivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    kivo_hal_gpio_init_ex(gpio, mode, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
}

void kivo_hal_gpio_write(const GpioPin* gpio, bool state) {
    // No critical section: after the pin check the level is written directly.
    board_gpio_fw_write(gpio->port, gpio_pin_number(gpio), state);
}

bool kivo_hal_gpio_read(const GpioPin* gpio) {
    return board_gpio_fw_read(gpio->port, gpio_pin_number(gpio));
}

void kivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
    kivo_check(gpio);
    kivo_check(cb);
    const uint8_t pin = gpio_pin_number(gpio);
    KIVO_CRITICAL_ENTER();
    // One callback per line: a second registration for the same pin number, on any port, stops the
    // system until the first is removed.
    kivo_check(gpio_interrupt[pin].callback == nullptr);
    gpio_interrupt[pin].callback = cb;
    gpio_interrupt[pin].context = ctx;
    // The line is unmasked only after callback and context are stored.
    board_gpio_exti_set_mask(pin, true);
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    const uint8_t pin = gpio_pin_number(gpio);
    KIVO_CRITICAL_ENTER();
    // The line is masked before the slot is cleared, and callback and context are cleared
    // together.
    board_gpio_exti_set_mask(pin, false);
    gpio_interrupt[pin].callback = nullptr;
    gpio_interrupt[pin].context = nullptr;
    KIVO_CRITICAL_EXIT();
}

void kivo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    board_gpio_exti_set_mask(gpio_pin_number(gpio), true);
}

void kivo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    board_gpio_exti_set_mask(gpio_pin_number(gpio), false);
}

void kivo_hal_gpio_exti_irq_handler(uint8_t line) {
    // Lines above 15 have no slot and are ignored.
    if(line >= 16) return;
    if(board_gpio_exti_rising_pending(line)) {
        // Rising and falling are handled separately, so with both pending the callback runs twice;
        // each pending flag is cleared after its callback, and also when no callback is set.
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
        board_gpio_exti_clear(line, true, false);
    }
    if(board_gpio_exti_falling_pending(line)) {
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
        board_gpio_exti_clear(line, false, true);
    }
}
