#pragma once
// Calendar arithmetic: leap years and conversion to and from seconds since
// 1970-01-01 00:00:00 (no time zone, no leap seconds).
#include <stdbool.h>
#include <stdint.h>

#include "utz/utz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef utz_datetime_t DateTime;

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
// month 1-12
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime);
DateTime datetime_timestamp_to_datetime(uint64_t timestamp);

#ifdef __cplusplus
}
#endif
