#pragma once
// Model of the device's single-cell lithium-ion battery.
//
// The cell is a charge store with an open-circuit voltage that follows its state of
// charge along a fixed curve (2800 mV empty, 3740 mV half, 4200 mV full; linear
// between the 21 points of the curve, every 5 %) and an internal resistance: the
// voltage at its terminals is the open-circuit voltage plus current x resistance
// (current positive while charging). Charge moves with the current over virtual
// time (mAh = mA x h); the state of charge stays within 0 and 100 %. Temperature,
// ageing and relaxation are not modelled. An absent battery has no voltage and
// takes no current.
#include <cstdint>

namespace pendrix::power {

struct BatteryConfig {
    bool present = true;
    double capacity_mah = 3000;
    double state_of_charge = 0.5; // 0..1
    double resistance_mohm = 100;
};

class BatteryModel {
public:
    explicit BatteryModel(const BatteryConfig& config = {});

    bool present() const { return present_; }
    void set_present(bool present) { present_ = present; }

    double state_of_charge() const { return soc_; }
    void set_state_of_charge(double soc);
    // Sets the charge so that the battery at rest shows `mv` (clamped to the curve).
    void set_rest_voltage(double mv);

    double capacity_mah() const { return capacity_mah_; }
    double resistance_ohm() const { return resistance_mohm_ / 1000.0; }
    // Open-circuit voltage, mV (0 when absent).
    double open_circuit_mv() const;
    // Terminal voltage with `current_ma` flowing (positive into the cell), mV.
    double terminal_mv(double current_ma) const;
    // Moves charge: `current_ma` for `seconds`.
    void integrate(double current_ma, double seconds);

    static double ocv_for_soc(double soc);
    static double soc_for_ocv(double mv);

private:
    bool present_;
    double capacity_mah_;
    double soc_;
    double resistance_mohm_;
};

} // namespace pendrix::power
