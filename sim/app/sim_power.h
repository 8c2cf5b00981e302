#pragma once
// The power side of a pendrix-sim run: the battery, the charger and the USB-C source
// (whose VBUS feeds the charger) on the board, and what the power service made of them (USB, contract, battery voltage, charge,
// battery state and its transitions), for the summary and the JSON report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/usb_source/usb_source.h"

struct cJSON;

// --battery: "absent" or the battery's voltage at rest in mV.
struct SimBatteryOption {
    bool present = true;
    std::optional<uint32_t> rest_mv; // unset: half charged
};

bool sim_battery_parse(const std::string& text, SimBatteryOption& battery, std::string& error);

struct SimPowerTransition {
    std::string from;
    std::string to;
    uint64_t virtual_us = 0;
};

class SimPower {
public:
    SimPower(const SimBatteryOption& battery, const pendrix::usb::UsbSourceConfig& usb);
    ~SimPower();

    // Attaches the models (after board_power_on).
    void attach();
    void detach();

    // From a firmware thread other than the power service's (the update worker's
    // progress reports): asks the service for its view. The first call subscribes to
    // its events.
    void sample();

    std::string summary() const;
    void add_json(cJSON* report) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
