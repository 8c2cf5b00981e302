#pragma once
// RTC model: a seconds counter that follows virtual time from a start value: the
// time the calendar was last set, or the settings' RTC start time (Unix seconds).
// Plain C.
#include "kivo_hal/board/board_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

void board_rtc_reset(void);

#ifdef __cplusplus
}
#endif
