/*
 * Computes the weekday of a Gregorian date from a per-month offset table and stores it with the
 * date.
 */
#include "utz/utz.h"

#include "kivo/core/check.h"

static const uint8_t utz_month_offsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day) {
    kivo_check(month >= 1 && month <= 12);
    uint32_t y = year;
    if(month <= 2) y -= 1;
    // y / 400 rather than a constant: January and February 2000 count from 1999.
    uint32_t w = (y + y / 4 - y / 100 + y / 400 + utz_month_offsets[month - 1] + day) % 7;
    // The formula yields 0 for Sunday, which is mapped to 7. Example: for 2000-01-01, y = 1999,
    // the sum is 2484 and 2484 % 7 = 6, which is Saturday.
    return w == 0 ? 7 : (uint8_t)w;
}

void utz_date_init(utz_date_t* date, uint16_t year, uint8_t month, uint8_t day) {
    kivo_check(date);
    date->year = year;
    date->month = month;
    date->dayofmonth = day;
    date->dayofweek = utz_dayofweek(year, month, day);
}
