#pragma once
// The simulated board as a whole: bringing every model to its power-on state for a
// run, the device restart, the log sink on USART6, and the few facts of the chip the
// hardware layer reads (unique id, random source). Plain C so the hardware layer
// can include it; the settings themselves are in board_settings.h (host C++).
#include "kivo_hal/board/board.h"

// The chip functions of kivo_hal/board/board.h on this board: board_restart calls the
// settings' restart handler (default: the run ends with status 0); the trace output
// of board_show_early_log / board_log_sink_write is the log sink, shown when the
// settings ask for early lines; board_rng_next is deterministic from the settings'
// seed.

#ifdef __cplusplus
extern "C" {
#endif

// Power-on state of every model, from the current settings: flash image and OTP,
// backup domain, RTC, pins, interrupt controller, serial links (the log sink
// attached to USART6), I2C, SPI, general-purpose DMA, UCPD. Call before each run; it detaches every model, so
// hardware models attach (board_serial_attach, board_gpio_watch, ...) after it.
void board_power_on(void);

// After a run: bytes still in transmit FIFOs reach their peers (the end of the log
// is not lost), a flash operation still running completes, flash and backup files
// are written. False when a file could not be written (board_state_error says which).
bool board_power_off(void);

// The power goes away at this instant (a power cut): as board_power_off, except that
// a flash erase or program still running leaves its cells indeterminate.
bool board_power_cut(void);

// The state file the last power-off could not write, with the reason; empty when all
// were written.
const char* board_state_error(void);

#ifdef __cplusplus
}
#endif
