/*
 * Models a battery whose open-circuit voltage follows the charge along the table below, linearly
 * between points. Terminal voltage adds current times internal resistance. integrate moves charge
 * with current over time and clamps it to 0..1. set_rest_voltage inverts the curve through
 * soc_for_ocv.
 */
#include "models/charger/battery_model.h"

#include <algorithm>

namespace pendrix::power {

namespace {

// Open-circuit voltage, mV, at 0 %, 5 %, ..., 100 %.
constexpr double kOcvCurve[21] = {2800, 3300, 3420, 3500, 3550, 3590, 3620, 3650, 3680, 3710, 3740,
                                  3770, 3810, 3850, 3890, 3930, 3980, 4030, 4080, 4130, 4200};

} // namespace

BatteryModel::BatteryModel(const BatteryConfig& config)
    : present_(config.present), capacity_mah_(config.capacity_mah), soc_(std::clamp(config.state_of_charge, 0.0, 1.0)),
      resistance_mohm_(config.resistance_mohm) {
}

void BatteryModel::set_state_of_charge(double soc) {
    soc_ = std::clamp(soc, 0.0, 1.0);
}

void BatteryModel::set_rest_voltage(double mv) {
    soc_ = soc_for_ocv(mv);
}

double BatteryModel::ocv_for_soc(double soc) {
    soc = std::clamp(soc, 0.0, 1.0);
    const double pos = soc * 20.0;
    // Capping the segment index at 19 keeps soc 1.0 in range: pos 20 gives i 19 and a fraction of
    // 1, so 4130 + 70 = 4200 mV. For soc 0.525, pos is 10.5 and the result is 3740 + 30 × 0.5 =
    // 3755 mV.
    const int i = std::min(19, int(pos));
    return kOcvCurve[i] + (kOcvCurve[i + 1] - kOcvCurve[i]) * (pos - i);
}

double BatteryModel::soc_for_ocv(double mv) {
    if(mv <= kOcvCurve[0]) return 0.0;
    if(mv >= kOcvCurve[20]) return 1.0;
    for(int i = 0; i < 20; i++) {
        // This is the inverse of ocv_for_soc. 3755 mV falls in segment 10 and gives (10 + 15/30) /
        // 20 = 0.525.
        if(mv <= kOcvCurve[i + 1]) return (i + (mv - kOcvCurve[i]) / (kOcvCurve[i + 1] - kOcvCurve[i])) / 20.0;
    }
    return 1.0;
}

double BatteryModel::open_circuit_mv() const {
    return present_ ? ocv_for_soc(soc_) : 0.0;
}

double BatteryModel::terminal_mv(double current_ma) const {
    if(!present_) return 0.0;
    // Current in mA times resistance in mΩ, divided by 1000, gives mV. For example, 1000 mA into
    // 100 mΩ adds 100 mV, and a discharge lowers the voltage.
    return open_circuit_mv() + current_ma * resistance_mohm_ / 1000.0;
}

void BatteryModel::integrate(double current_ma, double seconds) {
    if(!present_ || capacity_mah_ <= 0) return;
    // Converts mA × s to mAh, then to a fraction of capacity. For example, 1500 mA for 3600 s into
    // 3000 mAh adds 0.5. The setter clamps the result.
    set_state_of_charge(soc_ + current_ma * seconds / 3600.0 / capacity_mah_);
}

} // namespace pendrix::power
