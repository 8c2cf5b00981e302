#pragma once
// Calendar dates and times (no time zones).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t year;
    uint8_t month; // 1-12
    uint8_t dayofmonth; // 1-31
    uint8_t dayofweek; // 1 Monday .. 7 Sunday
} utz_date_t;

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} utz_time_t;

typedef struct {
    utz_date_t date;
    utz_time_t time;
} utz_datetime_t;

// 1 (Monday) .. 7 (Sunday), Gregorian calendar.
uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day);
// Fills date with the day and its weekday.
void utz_date_init(utz_date_t* date, uint16_t year, uint8_t month, uint8_t day);

#ifdef __cplusplus
}
#endif
