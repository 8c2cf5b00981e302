#pragma once
// RTC model: a seconds counter that follows virtual time from a start value: the
// time the calendar was last set, or the settings' RTC start time (Unix seconds).
// Plain C.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Current time in Unix seconds.
uint64_t board_rtc_now(void);
void board_rtc_set(uint64_t unix_seconds);
// Whether the calendar was initialised (a start time from settings counts).
bool board_rtc_is_set(void);
void board_rtc_reset(void);

#ifdef __cplusplus
}
#endif
