#pragma once
// Real-time clock: the calendar as seconds since 1970.
//
// These are the registers the hardware layer drives, one function per access. On the
// host the board model implements them; a device port implements them on the chip.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Current time in Unix seconds.
uint64_t board_rtc_now(void);
void board_rtc_set(uint64_t unix_seconds);
// Whether the calendar was initialised.
bool board_rtc_is_set(void);

#ifdef __cplusplus
}
#endif
