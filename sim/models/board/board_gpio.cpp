/*
 * Models GPIO ports whose pins each resolve a logic level from the firmware's mode, output bit and
 * pull, and from a drive and pull applied from outside. Firmware calls and host calls both end in
 * update, which recomputes the level, compares it with the cached one and, only on a change, feeds
 * the EXTI line and the pin's watcher. Sixteen EXTI lines each select one port, latch pending
 * flags for their enabled edges and raise an NVIC interrupt when unmasked. Setting the EXTI
 * handler installs one vector per line, and each vector passes its line number to that handler.
 */
#include "models/board/board_gpio.h"

#include <array>
#include <utility>

#include "models/board/board_nvic.h"

namespace {

// A reset pin is analog with no pulls and a released external drive, so it resolves low; level
// caches the last resolved value for change detection.
struct Pin {
    BoardGpioMode mode = BoardGpioModeAnalog;
    bool open_drain = false;
    BoardGpioPull pull = BoardGpioPullNone;
    uint8_t speed = 0;
    uint8_t alt_fn = 0;
    bool output = false; // output data register bit
    BoardGpioDrive external = BoardGpioDriveRelease;
    BoardGpioPull external_pull = BoardGpioPullNone;
    BoardGpioWatchCallback watch = nullptr;
    void* watch_context = nullptr;
    bool level = false; // last resolved level
};

// A line whose port is null matches no pin, so no edge can reach it.
struct ExtiLine {
    const BoardGpioPort* port = nullptr;
    bool rising = false;
    bool falling = false;
    bool unmasked = false;
    bool rising_pending = false;
    bool falling_pending = false;
};

// The line interrupts EXTI0..EXTI15 of the chip.
constexpr int16_t kExtiIrqnBase = 11;

BoardGpioExtiHandler exti_handler = nullptr;
std::array<ExtiLine, 16> exti;

} // namespace

struct BoardGpioPort {
    std::array<Pin, BOARD_GPIO_PINS_PER_PORT> pins;
};

BoardGpioPort board_gpio_port_a, board_gpio_port_b, board_gpio_port_c, board_gpio_port_d,
    board_gpio_port_e, board_gpio_port_f, board_gpio_port_g, board_gpio_port_h, board_gpio_port_i,
    board_gpio_port_j;

// The order follows the port letters, so index 0 is port A; board_gpio_port_index returns -1 for a
// port not in this table.
static BoardGpioPort* const ports[BOARD_GPIO_PORT_COUNT] = {
    &board_gpio_port_a,
    &board_gpio_port_b,
    &board_gpio_port_c,
    &board_gpio_port_d,
    &board_gpio_port_e,
    &board_gpio_port_f,
    &board_gpio_port_g,
    &board_gpio_port_h,
    &board_gpio_port_i,
    &board_gpio_port_j,
};

static void exti_irq_vector_dispatch(uint8_t line) {
    if(exti_handler) exti_handler(line);
}

// Each line gets its own argument-free function that carries its line number, so a single handler
// can serve all 16 vectors.
template <uint8_t L>
static void exti_vector() {
    exti_irq_vector_dispatch(L);
}

// The integer sequence 0 to 15 expands into the 16 instantiations when compiled.
template <uint8_t... L>
static constexpr std::array<BoardNvicVector, 16> make_exti_vectors(std::integer_sequence<uint8_t, L...>) {
    return {exti_vector<L>...};
}

static const std::array<BoardNvicVector, 16> exti_vectors =
    make_exti_vectors(std::make_integer_sequence<uint8_t, 16>{});

BoardGpioPort* board_gpio_port(uint8_t index) {
    return index < BOARD_GPIO_PORT_COUNT ? ports[index] : nullptr;
}

int board_gpio_port_index(const BoardGpioPort* port) {
    for(unsigned i = 0; i < BOARD_GPIO_PORT_COUNT; i++)
        if(ports[i] == port) return static_cast<int>(i);
    return -1;
}

// A push-pull output or alternate pin drives its output bit whatever is outside, and open-drain
// low gives 0. Otherwise the external drive wins, then the internal pull, then the external pull,
// else low. For example, an input with no pull, a released drive and an external pull-up reads
// high.
static bool resolve(const Pin& pin) {
    if(pin.mode == BoardGpioModeOutput || pin.mode == BoardGpioModeAlternate) {
        if(!pin.open_drain) return pin.output;
        if(!pin.output) return false;
    }
    if(pin.external == BoardGpioDriveLow) return false;
    if(pin.external == BoardGpioDriveHigh) return true;
    if(pin.pull == BoardGpioPullUp) return true;
    if(pin.pull == BoardGpioPullDown) return false;
    return pin.external_pull == BoardGpioPullUp;
}

// The pending flags latch even while the line is masked; set_mask raises the interrupt once the
// line is unmasked.
static void on_edge(const BoardGpioPort* port, uint8_t index, bool level) {
    ExtiLine& line = exti[index];
    if(line.port != port) return;
    bool edge = false;
    if(level && line.rising) {
        line.rising_pending = true;
        edge = true;
    }
    if(!level && line.falling) {
        line.falling_pending = true;
        edge = true;
    }
    if(edge && line.unmasked) board_nvic_raise(static_cast<int16_t>(kExtiIrqnBase + index));
}

// Recomputes a line's level and reports a change to its watcher and the EXTI.
static void update(BoardGpioPort* port, uint8_t index) {
    Pin& pin = port->pins[index];
    const bool level = resolve(pin);
    if(level == pin.level) return;
    pin.level = level;
    on_edge(port, index, level);
    // The watcher runs after the EXTI, and only when the level changed.
    if(pin.watch) pin.watch(pin.watch_context, level);
}

bool board_gpio_level(const BoardGpioPort* port, uint8_t pin) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return false;
    // The level is resolved fresh, not read from the cached value.
    return resolve(port->pins[pin]);
}

bool board_gpio_is_driven_by_firmware(const BoardGpioPort* port, uint8_t pin) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return false;
    const Pin& p = port->pins[pin];
    if(p.mode != BoardGpioModeOutput && p.mode != BoardGpioModeAlternate) return false;
    // An open-drain pin with its bit set only releases the line, so it does not count as driven.
    return !p.open_drain || !p.output;
}

void board_gpio_drive(BoardGpioPort* port, uint8_t pin, BoardGpioDrive drive) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return;
    port->pins[pin].external = drive;
    update(port, pin);
}

void board_gpio_set_external_pull(BoardGpioPort* port, uint8_t pin, BoardGpioPull pull) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return;
    port->pins[pin].external_pull = pull;
    update(port, pin);
}

void board_gpio_watch(BoardGpioPort* port, uint8_t pin, BoardGpioWatchCallback callback, void* context) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return;
    // A null callback removes the watcher, and a new watcher is not called with the current level.
    port->pins[pin].watch = callback;
    port->pins[pin].watch_context = context;
}

void board_gpio_fw_configure(
    BoardGpioPort* port,
    uint8_t pin,
    BoardGpioMode mode,
    bool open_drain,
    BoardGpioPull pull,
    uint8_t speed,
    uint8_t alt_fn) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return;
    Pin& p = port->pins[pin];
    p.mode = mode;
    p.open_drain = open_drain;
    p.pull = pull;
    p.speed = speed;
    p.alt_fn = alt_fn;
    // A mode change can move the level, for example an output holding 1 switched to an input with
    // pull-down, which gives a falling edge.
    update(port, pin);
}

BoardGpioMode board_gpio_fw_get_mode(const BoardGpioPort* port, uint8_t pin) {
    return port && pin < BOARD_GPIO_PINS_PER_PORT ? port->pins[pin].mode : BoardGpioModeAnalog;
}

BoardGpioPull board_gpio_fw_get_pull(const BoardGpioPort* port, uint8_t pin) {
    return port && pin < BOARD_GPIO_PINS_PER_PORT ? port->pins[pin].pull : BoardGpioPullNone;
}

uint8_t board_gpio_fw_get_alt_fn(const BoardGpioPort* port, uint8_t pin) {
    return port && pin < BOARD_GPIO_PINS_PER_PORT ? port->pins[pin].alt_fn : 0;
}

void board_gpio_fw_write(BoardGpioPort* port, uint8_t pin, bool level) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return;
    port->pins[pin].output = level;
    update(port, pin);
}

bool board_gpio_fw_read(const BoardGpioPort* port, uint8_t pin) {
    if(!port || pin >= BOARD_GPIO_PINS_PER_PORT) return false;
    // An analog pin reads false whatever its resolved level.
    if(port->pins[pin].mode == BoardGpioModeAnalog) return false;
    return resolve(port->pins[pin]);
}

// All 16 vectors are installed at IRQn 11 to 26 even with a null handler; dispatch then does
// nothing.
void board_gpio_exti_set_handler(BoardGpioExtiHandler handler) {
    exti_handler = handler;
    for(uint8_t line = 0; line < 16; line++)
        board_nvic_set_vector(static_cast<int16_t>(kExtiIrqnBase + line), exti_vectors[line]);
}

void board_gpio_exti_select_port(uint8_t line, const BoardGpioPort* port) {
    if(line < 16) exti[line].port = port;
}

const BoardGpioPort* board_gpio_exti_selected_port(uint8_t line) {
    return line < 16 ? exti[line].port : nullptr;
}

void board_gpio_exti_set_edges(uint8_t line, bool rising, bool falling) {
    if(line >= 16) return;
    exti[line].rising = rising;
    exti[line].falling = falling;
}

void board_gpio_exti_get_edges(uint8_t line, bool* rising, bool* falling) {
    if(line >= 16) return;
    if(rising) *rising = exti[line].rising;
    if(falling) *falling = exti[line].falling;
}

void board_gpio_exti_set_mask(uint8_t line, bool unmasked) {
    if(line >= 16) return;
    exti[line].unmasked = unmasked;
    // Unmasking with an edge already pending raises the interrupt at once.
    if(unmasked && (exti[line].rising_pending || exti[line].falling_pending))
        board_nvic_raise(static_cast<int16_t>(kExtiIrqnBase + line));
}

bool board_gpio_exti_is_unmasked(uint8_t line) {
    return line < 16 && exti[line].unmasked;
}

bool board_gpio_exti_rising_pending(uint8_t line) {
    return line < 16 && exti[line].rising_pending;
}

bool board_gpio_exti_falling_pending(uint8_t line) {
    return line < 16 && exti[line].falling_pending;
}

void board_gpio_exti_clear(uint8_t line, bool rising, bool falling) {
    if(line >= 16) return;
    if(rising) exti[line].rising_pending = false;
    // Each flag clears on its own; the port selection and the edge settings stay.
    if(falling) exti[line].falling_pending = false;
}

void board_gpio_reset(void) {
    // Pins return to their defaults without update, so watchers hear nothing and cached levels
    // fall back to low.
    for(auto* port : ports) port->pins = {};
    exti = {};
    exti_handler = nullptr;
}
