/*
 * Defines the pendrix-sim command line: the help text, a size parser and the option parser that
 * fills SimOptions. sim_options_parse walks argv once and checks each value as it is read,
 * stopping at the first error with a one-line message. After the walk it checks the rules between
 * options, such as card against card image, or image-only card options. Those card rules are
 * skipped for --help and --version, while the USB and OTP checks always run.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "models/coproc/coproc_model.h"
#include "sim_usb.h"

// The defaults named here for --max-time (600 s) and --stall-guard (30 s) match the defaults of
// max_time_s and stall_guard_s in SimDeviceSettings.
const char* const kSimUsage =
    "usage: pendrix-sim --card DIR | --card-image FILE [options]\n"
    "Boots the Pendrix updater firmware on the simulated device and runs it until the\n"
    "device restarts, the update fails, the firmware crashes or the device stalls.\n"
    "\n"
    "  --card DIR             the SD card as a folder: DIR/bkp and DIR/ext\n"
    "  --card-image FILE      the SD card as an image (an MBR with the two exFAT\n"
    "                         partitions), read through the SD card model\n"
    "  --format SIZE          with --card-image: first make FILE a blank card of SIZE\n"
    "                         (e.g. 1G), partitioned and formatted as the device does\n"
    "  --card-type T          the card in the slot: sdhc (default; SDXC above 32G),\n"
    "                         sdsc, sdsc-v1 (no CMD8) or emmc\n"
    "  --card-fault F         write-protect | silent-after=N (the card answers N\n"
    "                         commands, then nothing)\n"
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
    "  --hard-fault-at SECONDS a HardFault at this virtual instant (as a failing part\n"
    "                         would raise): the firmware's crash path (exit 3)\n"
    "  --stall-guard SECONDS  end the run (status 4, naming the task) when virtual time\n"
    "                         stands still for this long in host time: a task spinning\n"
    "                         without letting time pass (default 30, 0 off); the host\n"
    "                         time is the simulation's processor time\n"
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
    "stalled (deadlock, --max-time or --stall-guard), 5 power cut (--power-cut-at) before\n"
    "the end.\n";

// Accepts decimal digits followed by an optional binary unit: K, KiB or k for 1024, M or MiB for
// 2^20, G or GiB for 2^30. Lower case is accepted only for k. For example, "512M" gives 512 *
// 1048576 = 536870912 bytes, while "1.5G" fails because its unit reads ".5G".
bool sim_parse_size(const std::string& text, uint64_t& bytes) {
    // strtoull would skip leading spaces and take a sign, so the first character must already be a
    // digit.
    if(text.empty() || text[0] < '0' || text[0] > '9') return false;
    // errno is cleared so that a nonzero value afterwards can only be strtoull's own range error.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if(errno) return false;
    // Everything after the digits must be exactly one of the units, or nothing at all.
    std::string unit(end);
    uint64_t mult = 1;
    if(unit == "K" || unit == "KiB" || unit == "k") mult = 1ull << 10;
    else if(unit == "M" || unit == "MiB") mult = 1ull << 20;
    else if(unit == "G" || unit == "GiB") mult = 1ull << 30;
    else if(!unit.empty()) return false;
    // Zero is refused. v above UINT64_MAX / mult would wrap when multiplied; with G, for example,
    // 2^34 is the first count refused.
    if(v == 0 || v > (UINT64_MAX / mult)) return false;
    bytes = v * mult;
    return true;
}

bool sim_options_parse(int argc, const char* const* argv, SimOptions& o, std::string& error) {
    for(int i = 1; i < argc; i++) {
        std::string k = argv[i];
        // Takes the next argument as the option's value and advances i, so the loop does not read
        // that value as an option. When the value is missing, the error names the option.
        auto value = [&](std::string& out) {
            if(i + 1 >= argc) {
                error = k + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // Scratch text for options whose value is converted or checked before it is stored.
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
        } else if(k == "--card-image") {
            if(!value(o.card_image)) return false;
        } else if(k == "--format") {
            if(!value(v)) return false;
            uint64_t bytes = 0;
            if(!sim_parse_size(v, bytes)) {
                error = "--format must be a size such as 1G or 512M";
                return false;
            }
            o.format = bytes;
        } else if(k == "--card-type") {
            if(!value(o.card_type)) return false;
            // The card type is kept as text. Any value other than "sdhc" counts as an image-only
            // setting in the check after the loop.
            if(o.card_type != "sdhc" && o.card_type != "sdsc" && o.card_type != "sdsc-v1" && o.card_type != "emmc") {
                error = "--card-type must be sdhc, sdsc, sdsc-v1 or emmc";
                return false;
            }
        } else if(k == "--card-fault") {
            if(!value(v)) return false;
            // Each --card-fault sets one field only, so giving both write-protect and
            // silent-after=N turns both faults on.
            if(v == "write-protect") {
                o.card_write_protect = true;
            } else if(v.rfind("silent-after=", 0) == 0) {
                // 13 is the length of "silent-after=". The *end test refuses trailing text, and
                // zero is refused because a card_answer_limit of 0 means no limit.
                const std::string n = v.substr(13);
                char* end = nullptr;
                errno = 0;
                unsigned long long count = std::strtoull(n.c_str(), &end, 10);
                if(n.empty() || *end || errno || count == 0) {
                    error = "--card-fault silent-after=N needs a positive count";
                    return false;
                }
                o.card_answer_limit = count;
            } else {
                error = "--card-fault must be write-protect or silent-after=N";
                return false;
            }
        } else if(k == "--state") {
            if(!value(o.state)) return false;
        } else if(k == "--report") {
            if(!value(o.report)) return false;
        } else if(k == "--hw-target") {
            if(!value(v)) return false;
            char* end = nullptr;
            errno = 0;
            // Base 0 also accepts hex and octal forms: "0x10" gives 16, and "010" gives 8. The
            // range 0 to 255 fits the uint8_t it is stored in.
            long n = std::strtol(v.c_str(), &end, 0);
            if(v.empty() || *end || errno || n < 0 || n > 255) {
                error = "--hw-target must be a number from 0 to 255";
                return false;
            }
            o.hw_target = uint8_t(n);
        } else if(k == "--coproc-fault") {
            if(!value(o.coproc_fault)) return false;
            // The fault is parsed here only to reject bad text early. The option keeps the
            // original string.
            pendrix::coproc::Fault fault;
            if(!pendrix::coproc::coproc_fault_parse(o.coproc_fault, fault)) {
                error = "--coproc-fault must be silent, no-verdict, fail, garble-above=BAUD, nak=N or terse";
                return false;
            }
        } else if(k == "--battery") {
            if(!value(v)) return false;
            if(!sim_battery_parse(v, o.battery, error)) return false;
        } else if(sim_usb_is_option(k)) {
            // value() consumes the argument first. If it fails, sim_usb_option is not called and
            // error already names the option.
            if(!value(v) || !sim_usb_option(k, v, o.usb, error)) return false;
        } else if(k == "--card-size") {
            if(!value(v)) return false;
            uint64_t bytes = 0;
            if(!sim_parse_size(v, bytes)) {
                error = "--card-size must be a size such as 8G or 512M";
                return false;
            }
            o.card_size = bytes;
        } else if(k == "--max-time" || k == "--power-cut-at" || k == "--hard-fault-at") {
            if(!value(v)) return false;
            char* end = nullptr;
            // The three time options share one check. !(s > 0) also refuses NaN, and the upper
            // limit is 1e9 seconds.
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
            (k == "--max-time" ? o.max_time_s : k == "--power-cut-at" ? o.power_cut_s.emplace() : o.hard_fault_s.emplace()) = s;
        } else if(k == "--stall-guard") {
            if(!value(v)) return false;
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            // Zero is allowed and turns the guard off. The upper limit is one day.
            if(v.empty() || *end || !(s >= 0) || !std::isfinite(s) || s > 86400) {
                error = "--stall-guard must be a number of seconds from 0 to 86400";
                return false;
            }
            // The guard is converted to whole milliseconds, so for example 0.0004 s would become 0
            // and switch the guard off. Small nonzero values are therefore raised to 1 ms.
            if(s > 0 && s < 0.001) s = 0.001;
            o.stall_guard_s = s;
        } else {
            error = "unknown argument " + k;
            return false;
        }
    }
    // With --help or --version, no card is required, so "pendrix-sim --help" alone parses.
    if(!o.help && !o.version) {
        // Equal emptiness means both were given or neither, and the message tells the two cases
        // apart.
        if(o.card.empty() == o.card_image.empty()) {
            error = o.card.empty() ? "--card DIR or --card-image FILE is required"
                                   : "--card and --card-image exclude each other";
            return false;
        }
        if(o.format && o.card_image.empty()) {
            error = "--format needs --card-image";
            return false;
        }
        // A card type, write protection or answer limit only has an effect through the SD card
        // model over an image.
        const bool image_only = o.card_type != "sdhc" || o.card_write_protect || o.card_answer_limit;
        if(image_only && o.card_image.empty()) {
            error = "--card-type and --card-fault need --card-image";
            return false;
        }
        if(o.card_size && !o.card_image.empty()) {
            error = "--card-size is for --card; an image's size is its file's";
            return false;
        }
    }
    // These two checks run even with --help or --version.
    if(!sim_usb_check(o.usb, error)) return false;
    if(o.otp_empty && o.hw_target) {
        error = "--otp-empty and --hw-target exclude each other";
        return false;
    }
    return true;
}
