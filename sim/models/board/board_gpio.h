#pragma once
// GPIO model: ports A to J with 16 pins each, the levels on the lines, pulls, and
// the 16 pin interrupt lines (one per pin number, shared by all ports).
//
// A line's level: a firmware output (push-pull: its output bit; open-drain: low for
// 0, released for 1) wins; otherwise an external driver (a hardware model) sets it;
// otherwise the firmware's pull; otherwise the external pull a model declared for
// the line (board_gpio_set_external_pull); otherwise it floats and reads low. The
// firmware reads its pins through the input register (analog pins read 0).
//
// Models attach to lines with board_gpio_watch: the callback runs on every change of
// the line's level, synchronously in the context that caused it (a firmware thread
// writing an output, a model's event); it must not block. A model reacting later
// schedules its own kernel event. A model drives a line with board_gpio_drive.
//
// Edge interrupts: the hardware layer selects a port per line and arms rising and
// falling edges; an armed edge on the selected pin sets the line's pending flag and,
// when the line is unmasked, raises the line's interrupt (EXTI0..15) as a device
// event. Plain C so the hardware layer can include it.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoardGpioPort BoardGpioPort;

#define BOARD_GPIO_PORT_COUNT 10U
#define BOARD_GPIO_PINS_PER_PORT 16U

extern BoardGpioPort board_gpio_port_a;
extern BoardGpioPort board_gpio_port_b;
extern BoardGpioPort board_gpio_port_c;
extern BoardGpioPort board_gpio_port_d;
extern BoardGpioPort board_gpio_port_e;
extern BoardGpioPort board_gpio_port_f;
extern BoardGpioPort board_gpio_port_g;
extern BoardGpioPort board_gpio_port_h;
extern BoardGpioPort board_gpio_port_i;
extern BoardGpioPort board_gpio_port_j;

// Port by index (0 = A); null outside the board's ports. Index of a port, -1 if unknown.
BoardGpioPort* board_gpio_port(uint8_t index);
int board_gpio_port_index(const BoardGpioPort* port);

// ---------------------------------------------------------------------------
// Model side
// ---------------------------------------------------------------------------
typedef enum : uint8_t {
    BoardGpioDriveRelease = 0, // stop driving the line
    BoardGpioDriveLow = 1,
    BoardGpioDriveHigh = 2,
} BoardGpioDrive;

typedef enum : uint8_t {
    BoardGpioPullNone = 0,
    BoardGpioPullUp = 1,
    BoardGpioPullDown = 2,
} BoardGpioPull;

typedef void (*BoardGpioWatchCallback)(void* context, bool level);

// Resolved level of the line.
bool board_gpio_level(const BoardGpioPort* port, uint8_t pin);
// True when the firmware drives the line as an output (push-pull, or open-drain low).
bool board_gpio_is_driven_by_firmware(const BoardGpioPort* port, uint8_t pin);
void board_gpio_drive(BoardGpioPort* port, uint8_t pin, BoardGpioDrive drive);
void board_gpio_set_external_pull(BoardGpioPort* port, uint8_t pin, BoardGpioPull pull);
// One watcher per line; null callback removes it.
void board_gpio_watch(BoardGpioPort* port, uint8_t pin, BoardGpioWatchCallback callback, void* context);

// ---------------------------------------------------------------------------
// Firmware side (the hardware layer's registers)
// ---------------------------------------------------------------------------
typedef enum : uint8_t {
    BoardGpioModeInput = 0,
    BoardGpioModeOutput = 1,
    BoardGpioModeAlternate = 2,
    BoardGpioModeAnalog = 3,
} BoardGpioMode;

void board_gpio_fw_configure(
    BoardGpioPort* port,
    uint8_t pin,
    BoardGpioMode mode,
    bool open_drain,
    BoardGpioPull pull,
    uint8_t speed,
    uint8_t alt_fn);
BoardGpioMode board_gpio_fw_get_mode(const BoardGpioPort* port, uint8_t pin);
BoardGpioPull board_gpio_fw_get_pull(const BoardGpioPort* port, uint8_t pin);
uint8_t board_gpio_fw_get_alt_fn(const BoardGpioPort* port, uint8_t pin);
void board_gpio_fw_write(BoardGpioPort* port, uint8_t pin, bool level);
bool board_gpio_fw_read(const BoardGpioPort* port, uint8_t pin);

// Pin interrupt lines (EXTI).
typedef void (*BoardGpioExtiHandler)(uint8_t line);
void board_gpio_exti_set_handler(BoardGpioExtiHandler handler);
void board_gpio_exti_select_port(uint8_t line, const BoardGpioPort* port);
const BoardGpioPort* board_gpio_exti_selected_port(uint8_t line);
void board_gpio_exti_set_edges(uint8_t line, bool rising, bool falling);
void board_gpio_exti_get_edges(uint8_t line, bool* rising, bool* falling);
void board_gpio_exti_set_mask(uint8_t line, bool unmasked);
bool board_gpio_exti_is_unmasked(uint8_t line);
// Pending edges of a line; clearing writes ones.
bool board_gpio_exti_rising_pending(uint8_t line);
bool board_gpio_exti_falling_pending(uint8_t line);
void board_gpio_exti_clear(uint8_t line, bool rising, bool falling);

// Fresh board: every pin analog, no drivers, no watchers, no pending edges.
void board_gpio_reset(void);

#ifdef __cplusplus
}
#endif
