#pragma once
// Real-time clock: the calendar in the backup domain, one tick per second.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_HAL_RTC_MARKER 4337U

typedef struct {
    uint16_t year; // 2000..2099
    uint8_t month; // 1..12
    uint8_t day; // 1..31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t weekday; // 1 Monday .. 7 Sunday
} KivoHalRtcDateTime;

// Early: the 32768 Hz crystal as the clock source of the backup domain.
void kivo_hal_rtc_init_early(void);
void kivo_hal_rtc_deinit_early(void);
// Full start-up: the calendar, 1 January 2026 when the marker is missing; "Init OK".
void kivo_hal_rtc_init(void);

void kivo_hal_rtc_get_datetime(KivoHalRtcDateTime* datetime);
void kivo_hal_rtc_set_datetime(const KivoHalRtcDateTime* datetime);
// Seconds since 1970-01-01 00:00:00.
uint32_t kivo_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif
