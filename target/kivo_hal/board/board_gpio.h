#pragma once
// GPIO ports A to J (16 pins each) and the 16 pin interrupt lines (EXTI), as the
// hardware layer drives them.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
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

typedef enum : uint8_t {
    BoardGpioPullNone = 0,
    BoardGpioPullUp = 1,
    BoardGpioPullDown = 2,
} BoardGpioPull;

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

#ifdef __cplusplus
}
#endif
