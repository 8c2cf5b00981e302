#pragma once
// The USB-C source of a pendrix-sim run: its options (--usb, --pd-revision,
// --pd-hard-resets) and what the source model saw (contract, hard resets, the sink's
// capabilities, findings) for the summary and the JSON report.
#include <string>

#include "models/usb_source/usb_source.h"

struct cJSON;

// Takes one of the three options with its value; false with a one-line `error` for
// a bad value. Keys other than the three are not taken (false, error left empty).
bool sim_usb_option(
    const std::string& key,
    const std::string& value,
    pendrix::usb::UsbSourceConfig& usb,
    std::string& error);
bool sim_usb_is_option(const std::string& key);

// Checks the options together once all are read.
bool sim_usb_check(const pendrix::usb::UsbSourceConfig& usb, std::string& error);

// One summary line (findings are shown by the power section).
std::string sim_usb_summary(const pendrix::usb::UsbSourceModel& source);
// The source's object for the report: added to `parent` as "usb_source".
void sim_usb_add_json(const pendrix::usb::UsbSourceModel& source, cJSON* parent);
