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
#include "kivo_hal/board/board_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Model side
// ---------------------------------------------------------------------------
typedef enum : uint8_t {
    BoardGpioDriveRelease = 0, // stop driving the line
    BoardGpioDriveLow = 1,
    BoardGpioDriveHigh = 2,
} BoardGpioDrive;

typedef void (*BoardGpioWatchCallback)(void* context, bool level);

// Resolved level of the line.
bool board_gpio_level(const BoardGpioPort* port, uint8_t pin);
// True when the firmware drives the line as an output (push-pull, or open-drain low).
bool board_gpio_is_driven_by_firmware(const BoardGpioPort* port, uint8_t pin);
void board_gpio_drive(BoardGpioPort* port, uint8_t pin, BoardGpioDrive drive);
void board_gpio_set_external_pull(BoardGpioPort* port, uint8_t pin, BoardGpioPull pull);
// One watcher per line; null callback removes it.
void board_gpio_watch(BoardGpioPort* port, uint8_t pin, BoardGpioWatchCallback callback, void* context);

// Fresh board: every pin analog, no drivers, no watchers, no pending edges.
void board_gpio_reset(void);

#ifdef __cplusplus
}
#endif
