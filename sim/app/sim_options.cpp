#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "models/coproc/coproc_model.h"
#include "sim_usb.h"

const char* const kSimUsage =
    "usage: pendrix-sim --card DIR [options]\n"
    "Boots the Pendrix updater firmware on the simulated device and runs it until the\n"
    "device restarts, the update fails, the firmware crashes or the device stalls.\n"
    "\n"
    "  --card DIR             the SD card: DIR/bkp and DIR/ext (required)\n"
    "  --state DIR            persistent device state: flash.bin, backup registers,\n"
    "                         coproc/ images (default ./pendrix-state)\n"
    "  --hw-target N          OTP1 records hardware target N (default: the build's)\n"
    "  --otp-empty            blank OTP area\n"
    "  --coproc-fault F       silent | no-verdict | fail | garble-above=BAUD | nak=N |\n"
    "                         terse\n"
    "  --card-size SIZE       card capacity, e.g. 8G, 512M (default 8G)\n"
    "  --battery MV|absent    the battery's voltage at rest in mV (2800 to 4200), or no\n"
    "                         battery (default: half charged, 3740 mV)\n"
    "  --usb SOURCE           the USB-C source: none, typec-default, typec-1.5A,\n"
    "                         typec-3A (Type-C current only) or pd:LIST, a USB PD\n"
    "                         charger offering LIST, e.g. 5V3A,9V2A,pps3.3-11V3A\n"
    "                         (default pd:5V3A,9V2A)\n"
    "  --pd-revision 2|3      USB PD revision of the charger (default 3)\n"
    "  --pd-hard-resets N     hard resets the charger issues, one 1 s after each\n"
    "                         contract (default 0; 3 make the device fall back to\n"
    "                         the Type-C current)\n"
    "  --realtime             virtual time follows the wall clock\n"
    "  --max-time SECONDS     virtual time limit (default 600): a device still busy\n"
    "                         then has stalled (exit 4); its power is cut there\n"
    "  --power-cut-at SECONDS the power goes away at this virtual instant: the flash\n"
    "                         page being erased or programmed is left indeterminate,\n"
    "                         the rest of the state as the device keeps it (exit 5)\n"
    "  --report FILE          write a JSON report of the run\n"
    "  --quiet                no log on standard output\n"
    "  --screens DIR          a PNG of each display whenever its picture changes (named\n"
    "                         by virtual time), the final pictures and a contact sheet\n"
    "  --view                 on a terminal: both displays drawn live above the log\n"
    "  --display-test         test patterns on the displays (a grey ramp on the back,\n"
    "                         colour bars on the front)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 restarted after a successful update, 1 update failed, 2 usage or\n"
    "set-up error or device state that could not be saved, 3 firmware crash, 4 device\n"
    "stalled (deadlock or --max-time), 5 power cut (--power-cut-at) before the end.\n";

bool sim_parse_size(const std::string& text, uint64_t& bytes) {
    if(text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if(errno) return false;
    std::string unit(end);
    uint64_t mult = 1;
    if(unit == "K" || unit == "KiB" || unit == "k") mult = 1ull << 10;
    else if(unit == "M" || unit == "MiB") mult = 1ull << 20;
    else if(unit == "G" || unit == "GiB") mult = 1ull << 30;
    else if(!unit.empty()) return false;
    if(v == 0 || v > (UINT64_MAX / mult)) return false;
    bytes = v * mult;
    return true;
}

bool sim_options_parse(int argc, const char* const* argv, SimOptions& o, std::string& error) {
    for(int i = 1; i < argc; i++) {
        std::string k = argv[i];
        auto value = [&](std::string& out) {
            if(i + 1 >= argc) {
                error = k + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if(k == "--help" || k == "-h") {
            o.help = true;
        } else if(k == "--version") {
            o.version = true;
        } else if(k == "--quiet") {
            o.quiet = true;
        } else if(k == "--view") {
            o.view = true;
        } else if(k == "--display-test") {
            o.display_test = true;
        } else if(k == "--screens") {
            if(!value(o.screens)) return false;
        } else if(k == "--realtime") {
            o.realtime = true;
        } else if(k == "--otp-empty") {
            o.otp_empty = true;
        } else if(k == "--card") {
            if(!value(o.card)) return false;
        } else if(k == "--state") {
            if(!value(o.state)) return false;
        } else if(k == "--report") {
            if(!value(o.report)) return false;
        } else if(k == "--hw-target") {
            if(!value(v)) return false;
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(v.c_str(), &end, 0);
            if(v.empty() || *end || errno || n < 0 || n > 255) {
                error = "--hw-target must be a number from 0 to 255";
                return false;
            }
            o.hw_target = uint8_t(n);
        } else if(k == "--coproc-fault") {
            if(!value(o.coproc_fault)) return false;
            pendrix::coproc::Fault fault;
            if(!pendrix::coproc::coproc_fault_parse(o.coproc_fault, fault)) {
                error = "--coproc-fault must be silent, no-verdict, fail, garble-above=BAUD, nak=N or terse";
                return false;
            }
        } else if(k == "--battery") {
            if(!value(v)) return false;
            if(!sim_battery_parse(v, o.battery, error)) return false;
        } else if(sim_usb_is_option(k)) {
            if(!value(v) || !sim_usb_option(k, v, o.usb, error)) return false;
        } else if(k == "--card-size") {
            if(!value(v)) return false;
            uint64_t bytes = 0;
            if(!sim_parse_size(v, bytes)) {
                error = "--card-size must be a size such as 8G or 512M";
                return false;
            }
            o.card_size = bytes;
        } else if(k == "--max-time" || k == "--power-cut-at") {
            if(!value(v)) return false;
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            if(v.empty() || *end || !(s > 0) || !std::isfinite(s) || s > 1e9) {
                error = k + " must be a positive number of seconds";
                return false;
            }
            // The virtual clock counts microseconds.
            if(s < 1e-6) {
                error = k + " must be at least 0.000001 s, the resolution of the device's clock";
                return false;
            }
            (k == "--max-time" ? o.max_time_s : o.power_cut_s.emplace()) = s;
        } else {
            error = "unknown argument " + k;
            return false;
        }
    }
    if(!o.help && !o.version && o.card.empty()) {
        error = "--card DIR is required";
        return false;
    }
    if(!sim_usb_check(o.usb, error)) return false;
    if(o.otp_empty && o.hw_target) {
        error = "--otp-empty and --hw-target exclude each other";
        return false;
    }
    return true;
}
