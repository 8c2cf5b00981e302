/*
 * Reads the text form of a simulated USB power source into a UsbSourceConfig and prints a config
 * back in that form. usb_source_parse accepts "none", one of three Type-C levels, or "pd:"
 * followed by a comma-separated list. parse_pdo turns each list item into a capability object, and
 * parse_milli reads each number in thousandths. A PD list is checked for count, first object and
 * order before config is touched, so a rejected list leaves config as it was.
 */
#include <cmath>
#include <cstdlib>

#include "models/usb_source/usb_source.h"

namespace pendrix::usb {

namespace {

// A decimal number of volts or amperes in thousandths ("3.3" -> 3300).
bool parse_milli(const std::string& text, uint32_t& value) {
    // Zero, negative values and values above 100 are refused. A tiny positive value such as
    // "0.0001" still rounds to 0.
    if(text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if(*end != '\0' || !(number > 0) || number > 100) return false;
    // strtod also takes forms such as "1e2", so this check leaves digits and dots only. A second
    // dot has already failed the end check.
    if(text.find_first_not_of("0123456789.") != std::string::npos) return false;
    // Rounding keeps "3.3" at 3300 even if the double product falls just below it.
    value = static_cast<uint32_t>(std::lround(number * 1000));
    return true;
}

// One capability: "9V2A" (fixed) or "pps3.3-11V3A".
bool parse_pdo(const std::string& item, UsbSourcePdo& pdo, std::string& error) {
    std::string text = item;
    pdo = UsbSourcePdo{};
    if(text.rfind("pps", 0) == 0) {
        pdo.pps = true;
        text = text.substr(3);
    }
    // The first 'V' splits volts from current, and the text must end in 'A'. "9V2A" gives "9" and
    // "2"; "pps3.3-11V3A", once its prefix is stripped, gives "3.3-11" and "3".
    const size_t v = text.find('V');
    if(v == std::string::npos || text.empty() || text.back() != 'A') {
        error = "bad capability '" + item + "' (like 9V2A or pps3.3-11V3A)";
        return false;
    }
    const std::string volts = text.substr(0, v);
    const std::string amps = text.substr(v + 1, text.size() - v - 2);
    if(!parse_milli(amps, pdo.ma)) {
        error = "bad current in capability '" + item + "'";
        return false;
    }
    if(pdo.pps) {
        const size_t dash = volts.find('-');
        // The range must rise strictly, so "pps5-5V3A" is refused.
        if(dash == std::string::npos || !parse_milli(volts.substr(0, dash), pdo.mv_min) ||
           !parse_milli(volts.substr(dash + 1), pdo.mv_max) || pdo.mv_min >= pdo.mv_max) {
            error = "bad voltage range in capability '" + item + "'";
            return false;
        }
        // The object's fields: 100 mV steps up to 25.5 V, 50 mA steps up to 6.35 A.
        if(pdo.mv_max > 25500 || pdo.mv_min % 100 || pdo.mv_max % 100 || pdo.ma > 6350 || pdo.ma % 50) {
            error = "capability '" + item + "' does not fit a PPS object (100 mV and 50 mA steps)";
            return false;
        }
    } else {
        if(!parse_milli(volts, pdo.mv_min)) {
            error = "bad voltage in capability '" + item + "'";
            return false;
        }
        pdo.mv_max = pdo.mv_min;
        // 50 mV steps up to 51.15 V, 10 mA steps up to 10.23 A.
        if(pdo.mv_min > 51150 || pdo.mv_min % 50 || pdo.ma > 10230 || pdo.ma % 10) {
            error = "capability '" + item + "' does not fit a fixed object (50 mV and 10 mA steps)";
            return false;
        }
    }
    return true;
}

// Prints as few decimals as keep the value exact: 5000 gives "5", 3300 gives "3.3", and 1050 gives
// "1.050".
std::string milli_text(uint32_t value) {
    char buffer[32];
    if(value % 1000 == 0) std::snprintf(buffer, sizeof(buffer), "%u", value / 1000);
    else if(value % 100 == 0) std::snprintf(buffer, sizeof(buffer), "%u.%u", value / 1000, value % 1000 / 100);
    else std::snprintf(buffer, sizeof(buffer), "%u.%03u", value / 1000, value % 1000);
    return buffer;
}

} // namespace

bool usb_source_parse(const std::string& text, UsbSourceConfig& config, std::string& error) {
    if(text == "none") {
        config.kind = UsbSourceKind::None;
        return true;
    }
    if(text == "typec-default" || text == "typec-1.5A" || text == "typec-3A") {
        config.kind = UsbSourceKind::TypeC;
        config.typec_level = text == "typec-default" ? 1 : text == "typec-1.5A" ? 2 : 3;
        return true;
    }
    if(text.rfind("pd:", 0) != 0) {
        error = "bad USB source '" + text + "' (none, typec-default, typec-1.5A, typec-3A or pd:LIST)";
        return false;
    }
    std::vector<UsbSourcePdo> pdos;
    size_t start = 3;
    // Using start <= size hands an empty last item to parse_pdo, so "pd:" and "pd:5V3A," both fail
    // as a bad capability. The final item moves start past size, which ends the loop.
    while(start <= text.size()) {
        size_t comma = text.find(',', start);
        if(comma == std::string::npos) comma = text.size();
        UsbSourcePdo pdo;
        if(!parse_pdo(text.substr(start, comma - start), pdo, error)) return false;
        pdos.push_back(pdo);
        start = comma + 1;
    }
    if(pdos.empty() || pdos.size() > 7) {
        error = "a PD source offers 1 to 7 capabilities";
        return false;
    }
    if(pdos[0].pps || pdos[0].mv_min != 5000) {
        error = "a PD source's first capability is fixed 5V";
        return false;
    }
    // Fixed objects first in ascending voltage, then the programmable ones.
    for(size_t i = 1; i < pdos.size(); i++) {
        if(!pdos[i].pps && (pdos[i - 1].pps || pdos[i].mv_min <= pdos[i - 1].mv_min)) {
            error = "fixed capabilities come first, in ascending voltage";
            return false;
        }
    }
    config.kind = UsbSourceKind::Pd;
    config.pdos = pdos;
    return true;
}

std::string usb_source_describe(const UsbSourceConfig& config) {
    switch(config.kind) {
    case UsbSourceKind::None: return "none";
    case UsbSourceKind::TypeC:
        // Any level other than 1 or 2 prints as "typec-3A".
        return config.typec_level == 1 ? "typec-default" : config.typec_level == 2 ? "typec-1.5A" : "typec-3A";
    case UsbSourceKind::Pd: break;
    }
    std::string text = "pd:";
    for(size_t i = 0; i < config.pdos.size(); i++) {
        const UsbSourcePdo& pdo = config.pdos[i];
        if(i) text += ",";
        if(pdo.pps) text += "pps" + milli_text(pdo.mv_min) + "-";
        text += milli_text(pdo.pps ? pdo.mv_max : pdo.mv_min) + "V" + milli_text(pdo.ma) + "A";
    }
    return text;
}

} // namespace pendrix::usb
