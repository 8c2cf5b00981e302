/*
 * Keeps calendar time as a base second count tied to a base virtual microsecond; board_rtc_set
 * rebases both at the current time.
 */
#include "models/board/board_rtc.h"

#include "kernel/sim_kernel.h"
#include "models/board/board_settings.h"

namespace {

bool rtc_set = false;
uint64_t base_seconds = 0; // time at base_us
uint64_t base_us = 0;

} // namespace

uint64_t board_rtc_now(void) {
    // The sub-second part is dropped: set at 1,500,000 us and read at 2,400,000 us gives the base
    // plus 0.
    return base_seconds + (sim_kernel_now_us() - base_us) / 1000000u;
}

void board_rtc_set(uint64_t unix_seconds) {
    base_seconds = unix_seconds;
    base_us = sim_kernel_now_us();
    rtc_set = true;
}

bool board_rtc_is_set(void) {
    return rtc_set;
}

void board_rtc_reset(void) {
    const auto& start = board_settings().rtc_start;
    rtc_set = start.has_value();
    base_seconds = start.value_or(0);
    base_us = 0; // a run starts at virtual time 0
}
