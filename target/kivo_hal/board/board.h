#pragma once
// The chip as a whole, as the hardware layer reaches it: system reset, the unique
// id, the random generator, and the debug trace output that may carry the log lines
// made before the log port exists.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// System reset requested by the firmware. Does not return.
[[noreturn]] void board_restart(void);

// Whether a debug trace output listens for the log lines made before the log port
// exists (the chip's trace port with a debugger attached).
bool board_show_early_log(void);
// Writes bytes to that trace output.
void board_log_sink_write(const uint8_t* data, size_t size);

// The chip's 96-bit unique identifier, 12 bytes as stored in the chip.
const uint8_t* board_chip_uid(void);
// Next word of the random number generator.
uint32_t board_rng_next(void);

#ifdef __cplusplus
}
#endif
