// Battery charge estimate and battery state.
#include "kivo/core/log.h"
#include "services/power/power_service/power_i.h"

#define CHARGE_TABLE_SIZE 21

// Battery voltage (mV) at 0 %, 5 %, ..., 100 %: while charging and under load, each
// for a low and a high current.
static const uint16_t vbat_charge_low[CHARGE_TABLE_SIZE] = {3000, 3335, 3418, 3475, 3513, 3560, 3609,
                                                           3657, 3697, 3736, 3777, 3820, 3868, 3911,
                                                           3947, 3990, 4043, 4086, 4110, 4146, 4240};
static const uint16_t vbat_charge_high[CHARGE_TABLE_SIZE] = {3000, 3465, 3533, 3578, 3621, 3666, 3714,
                                                            3759, 3799, 3845, 3892, 3937, 3980, 4020,
                                                            4063, 4116, 4175, 4200, 4300, 4300, 4300};
static const uint16_t vbat_load_low[CHARGE_TABLE_SIZE] = {2600, 2973, 3117, 3213, 3309, 3394, 3462,
                                                         3528, 3575, 3644, 3707, 3757, 3799, 3835,
                                                         3872, 3929, 3989, 4036, 4061, 4086, 4200};
static const uint16_t vbat_load_high[CHARGE_TABLE_SIZE] = {2600, 2852, 3003, 3104, 3199, 3282, 3347,
                                                          3405, 3459, 3511, 3563, 3614, 3662, 3706,
                                                          3749, 3798, 3853, 3899, 3933, 3969, 4200};

// The current at which the low tables hold, and the span to the high tables' current.
#define CHARGE_CURRENT_LOW_MA 300.0f
#define CHARGE_CURRENT_SPAN_MA 2200.0f

// These thresholds give hysteresis: Normal drops to Low below 3300 mV and to Critical below 3100
// mV, but Low or Critical return to Normal only above 3500 mV.
#define BATTERY_CRITICAL_BELOW_MV 3100
#define BATTERY_LOW_BELOW_MV 3300
#define BATTERY_NORMAL_ABOVE_MV 3500

// Interpolates linearly in a table with 5 % steps, from the first entry above the voltage back to
// the one below it. For vbat_load_low at 3700 mV, i is 9 (3644 to 3707), so the result is 45 + 5 *
// 56 / 63, about 49.4 %.
static float get_percent(const uint16_t* table, float voltage) {
    if(voltage <= table[0]) return 0.0f;
    for(int i = 0; i < CHARGE_TABLE_SIZE - 1; i++) {
        // The early return puts table[0] below the voltage, and each failed test keeps table[i] at
        // or below it. So table[i + 1] > table[i] here, and repeated entries such as the 4300s of
        // vbat_charge_high never cause a division by zero.
        if(table[i + 1] > voltage) {
            return 5.0f * float(i) + 5.0f * (voltage - float(table[i])) / float(table[i + 1] - table[i]);
        }
    }
    // Reached only when the voltage is at or above the last entry.
    return 100.0f;
}

uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging) {
    // The load tables are used unless the charger reports charging and the current is positive.
    const bool charging = is_charging && current_ma > 0;
    const float p_low = get_percent(charging ? vbat_charge_low : vbat_load_low, voltage_mv);
    const float p_high = get_percent(charging ? vbat_charge_high : vbat_load_high, voltage_mv);
    // Widening to int64_t before negating keeps INT32_MIN from overflowing.
    const float magnitude = float(current_ma < 0 ? -int64_t(current_ma) : int64_t(current_ma));
    // Blends the two estimates by current: 300 mA gives p_low, 2500 mA gives p_high and 1400 mA
    // gives their mean. Currents outside that range extrapolate; for example, 0 mA moves 300/2200
    // of the gap beyond p_low.
    float charge = p_low + (p_high - p_low) * (magnitude - CHARGE_CURRENT_LOW_MA) / CHARGE_CURRENT_SPAN_MA;
    if(charge > 100.0f) charge = 100.0f;
    // This test also catches zero, negative and NaN estimates before the cast to uint8_t.
    if(!(charge > 0.0f)) return 0;
    return static_cast<uint8_t>(charge);
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    default: return "Unknown";
    }
}

// Normal and any unknown state map to the Normal events, here and in battery_state_start_event.
static PowerEventType battery_state_stop_event(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateLow: return PowerEventBatteryLowStop;
    case PowerBatteryStateCritical: return PowerEventBatteryCriticalStop;
    default: return PowerEventBatteryNormalStop;
    }
}

static PowerEventType battery_state_start_event(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateLow: return PowerEventBatteryLowStart;
    case PowerBatteryStateCritical: return PowerEventBatteryCriticalStart;
    default: return PowerEventBatteryNormalStart;
    }
}

// Subscribers see the old state's stop event before the new state's start event; repeating the
// current state publishes nothing.
static void battery_state_transition(Power* power, PowerBatteryState next) {
    if(next == power->battery_state) return;
    KIVO_LOG_D(POWER_TAG, "Battery state transition: %s -> %s", power_battery_state_name(power->battery_state),
               power_battery_state_name(next));
    power_publish(power, battery_state_stop_event(power->battery_state));
    power->battery_state = next;
    power_publish(power, battery_state_start_event(next));
}

void power_process_battery_state(Power* power, uint32_t voltage_mv, bool is_charging) {
    PowerBatteryState next = power->battery_state;
    if(is_charging) {
        // Charging forces Normal whatever the voltage is.
        next = PowerBatteryStateNormal;
    } else {
        // At 3400 mV a Low battery stays Low and a Normal one stays Normal, because the thresholds
        // for leaving a state depend on the direction.
        switch(power->battery_state) {
        case PowerBatteryStateNormal:
            if(voltage_mv < BATTERY_CRITICAL_BELOW_MV) {
                next = PowerBatteryStateCritical;
            } else if(voltage_mv < BATTERY_LOW_BELOW_MV) {
                next = PowerBatteryStateLow;
            }
            break;
        case PowerBatteryStateLow:
            if(voltage_mv > BATTERY_NORMAL_ABOVE_MV) {
                next = PowerBatteryStateNormal;
            } else if(voltage_mv < BATTERY_CRITICAL_BELOW_MV) {
                next = PowerBatteryStateCritical;
            }
            break;
        case PowerBatteryStateCritical:
            if(voltage_mv > BATTERY_NORMAL_ABOVE_MV) {
                next = PowerBatteryStateNormal;
            } else if(voltage_mv > BATTERY_LOW_BELOW_MV) {
                next = PowerBatteryStateLow;
            }
            break;
        }
    }
    battery_state_transition(power, next);
}
