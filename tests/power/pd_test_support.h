#pragma once
// Runs the USB PD sink in a firmware thread on the simulated board with a USB-C
// source model on the UCPD. The thread serves the sink's queue from an event loop, as
// the power service does; what the sink reports to the power service is collected by
// this test's own power_on_usb_pd_update.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/usb_source/usb_source.h"
#include "services/power/power_service/power_usb_pd.h"

struct PdReport {
    uint64_t time_us;
    uint32_t mv;
    uint32_t ma;
};

struct PdStep {
    uint32_t at_ms;
    std::function<void(PowerUsbPd* pd, pendrix::usb::UsbSourceModel& source)> action;
};

struct PdRunResult {
    int status = -1;
    std::string log;
    std::vector<PdReport> reports;
    PowerUsbPdCapability caps{};
};

// Powers the board on, plugs the source in, starts the sink at start_ms (0: never)
// and runs the steps; the run ends at end_ms of virtual time.
PdRunResult pd_run(
    pendrix::usb::UsbSourceModel& source,
    uint32_t start_ms,
    uint32_t end_ms,
    const std::vector<PdStep>& steps = {});

// Frames the sink sent (header and objects), in order; GoodCRC left out unless asked.
std::vector<pendrix::usb::UsbSourceFrame> pd_sink_frames(
    const pendrix::usb::UsbSourceModel& source,
    bool with_good_crc = false);

// All findings of the source model as one text (empty when there are none).
std::string pd_findings_text(const pendrix::usb::UsbSourceModel& source);
