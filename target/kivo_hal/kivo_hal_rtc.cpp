/*
 * Keeps the calendar as a count of seconds since the Unix epoch in the board's clock, and converts
 * that count to and from civil dates. init_early makes sure the backup domain runs from the
 * crystal before the clock's bus is enabled. init writes a default date only when the marker is
 * missing from backup register 0, so later starts keep the running time. Get and set split the
 * seconds into days plus time of day and turn days into dates with the two helpers.
 */
#include "kivo_hal_rtc.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo_hal_bus.h"
#include "kivo_hal/board/board_backup.h"
#include "kivo_hal/board/board_rtc.h"

#define TAG "KivoHalRtc"

// The source code that board_backup_rtc_source reports for the crystal. Any other value triggers
// the domain reset in init_early.
#define KIVO_HAL_RTC_SOURCE_LSE 1U
#define KIVO_HAL_RTC_MARKER_REGISTER 0U
// Calendar prescalers: 32768 Hz / (127 + 1) / (255 + 1) = 1 Hz.
#define KIVO_HAL_RTC_PREDIV_A 127U
#define KIVO_HAL_RTC_PREDIV_S 255U

static_assert(32768U / (KIVO_HAL_RTC_PREDIV_A + 1U) / (KIVO_HAL_RTC_PREDIV_S + 1U) == 1U, "one tick per second");

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of the year. For y=1970, m=1,
    // d=1: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 =
    // 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down, so a negative year still lands in the
    // correct 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // This is the inverse of days_from_civil. z=0 gives doe 135080, yoe 369, doy 306 and mp 10, so
    // d=1, m=1 and y = 369 + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void kivo_hal_rtc_init_early(void) {
    if(board_backup_rtc_source() != KIVO_HAL_RTC_SOURCE_LSE) {
        // Backup-domain write access (power controller clock on for the moment), domain
        // reset, then the 32768 Hz crystal at low drive as the clock source.
        kivo_hal_bus_enable(KivoHalBusPWR);
        board_backup_domain_reset();
        board_backup_set_rtc_source(KIVO_HAL_RTC_SOURCE_LSE);
        kivo_hal_bus_disable(KivoHalBusPWR);
    }
    kivo_hal_bus_enable(KivoHalBusRTCAPB);
}

void kivo_hal_rtc_deinit_early(void) {
    kivo_hal_bus_disable(KivoHalBusRTCAPB);
}

void kivo_hal_rtc_init(void) {
    // The default date is written only when the marker is absent, so a clock that is already
    // running is not reset on every start.
    if(board_backup_read_register(KIVO_HAL_RTC_MARKER_REGISTER) != KIVO_HAL_RTC_MARKER) {
        board_backup_write_register(KIVO_HAL_RTC_MARKER_REGISTER, KIVO_HAL_RTC_MARKER);
        const KivoHalRtcDateTime start = {2026, 1, 1, 0, 0, 0, 4};
        kivo_hal_rtc_set_datetime(&start);
    }
    KIVO_LOG_I(TAG, "Init OK");
}

void kivo_hal_rtc_get_datetime(KivoHalRtcDateTime* datetime) {
    kivo_check(datetime);
    const uint64_t now = board_rtc_now();
    // The count splits into whole days and seconds of the day. For example, 90061 gives day 1 and
    // 3661 seconds, which is 01:01:01.
    const int64_t days = static_cast<int64_t>(now / 86400U);
    const uint32_t seconds = static_cast<uint32_t>(now % 86400U);
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    datetime->year = static_cast<uint16_t>(year);
    datetime->month = static_cast<uint8_t>(month);
    datetime->day = static_cast<uint8_t>(day);
    datetime->hour = static_cast<uint8_t>(seconds / 3600U);
    datetime->minute = static_cast<uint8_t>(seconds / 60U % 60U);
    datetime->second = static_cast<uint8_t>(seconds % 60U);
    // 1970-01-01 was a Thursday (4).
    datetime->weekday = static_cast<uint8_t>((days + 3) % 7 + 1);
}

void kivo_hal_rtc_set_datetime(const KivoHalRtcDateTime* datetime) {
    kivo_check(datetime);
    kivo_check(datetime->month >= 1 && datetime->month <= 12);
    kivo_check(datetime->day >= 1 && datetime->day <= 31);
    kivo_check(datetime->hour < 24 && datetime->minute < 60 && datetime->second < 60);
    // The weekday field is not read here. get_datetime derives it from the day count.
    const int64_t days = days_from_civil(datetime->year, datetime->month, datetime->day);
    board_rtc_set(static_cast<uint64_t>(days) * 86400U + datetime->hour * 3600U + datetime->minute * 60U +
                  datetime->second);
}

uint32_t kivo_hal_rtc_get_timestamp(void) {
    // Only the low 32 bits of the board's seconds count are returned.
    return static_cast<uint32_t>(board_rtc_now());
}
