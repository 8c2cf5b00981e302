/*
 * Converts between a DateTime and seconds since the epoch by counting whole days. One way sums the
 * days of each year from 1970 and of each month before the date; the other peels whole years, then
 * whole months, off the day count. Both use the same leap-year rule and month table, so a date and
 * its timestamp map onto each other.
 */
#include "datetime/datetime.h"

#include "kivo/core/check.h"

#define DATETIME_EPOCH_YEAR 1970
#define DATETIME_SECONDS_PER_DAY 86400ULL
#define DATETIME_SECONDS_PER_HOUR 3600ULL
#define DATETIME_SECONDS_PER_MINUTE 60ULL

static const uint16_t datetime_days_per_year[2] = {365, 366};
static const uint8_t datetime_days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Century years are leap only when divisible by 400: 2000 is leap, 1900 is not.
bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_days_per_year[datetime_is_leap_year(year) ? 1 : 0];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    kivo_check(month >= 1 && month <= 12);
    return datetime_days_per_month[leap_year ? 1 : 0][month - 1];
}

uint64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    kivo_check(datetime);
    kivo_check(datetime->date.month >= 1 && datetime->date.month <= 12);
    uint64_t days = 0;
    for(uint16_t year = DATETIME_EPOCH_YEAR; year < datetime->date.year; year++) {
        days += datetime_get_days_per_year(year);
    }
    const bool leap = datetime_is_leap_year(datetime->date.year);
    for(uint8_t month = 1; month < datetime->date.month; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    // A day of 0 counts as the 1st of the month.
    if(datetime->date.dayofmonth > 0) days += datetime->date.dayofmonth - 1;
    return days * DATETIME_SECONDS_PER_DAY + datetime->time.hour * DATETIME_SECONDS_PER_HOUR +
           datetime->time.minute * DATETIME_SECONDS_PER_MINUTE + datetime->time.second;
}

DateTime datetime_timestamp_to_datetime(uint64_t timestamp) {
    DateTime datetime = {};
    uint64_t days = timestamp / DATETIME_SECONDS_PER_DAY;
    uint64_t seconds = timestamp % DATETIME_SECONDS_PER_DAY;

    uint16_t year = DATETIME_EPOCH_YEAR;
    while(days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        year++;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    // After the year loop fewer days remain than the year holds, and its months add up to exactly
    // that, so month never passes 12 and days + 1 fits a day of the month: 31 days into 1970 gives
    // February 1.
    while(days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }
    utz_date_init(&datetime.date, year, month, (uint8_t)(days + 1));
    datetime.time.hour = (uint8_t)(seconds / DATETIME_SECONDS_PER_HOUR);
    datetime.time.minute = (uint8_t)(seconds % DATETIME_SECONDS_PER_HOUR / DATETIME_SECONDS_PER_MINUTE);
    datetime.time.second = (uint8_t)(seconds % DATETIME_SECONDS_PER_MINUTE);
    return datetime;
}
