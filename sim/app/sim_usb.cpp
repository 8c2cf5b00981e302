/*
 * Turns the USB-C source command-line options into a UsbSourceConfig and reports what the source
 * model saw during a run, as one summary line and as a JSON object. The caller routes a key here
 * when sim_usb_is_option accepts it, and passes each key and value to sim_usb_option. Once every
 * option is read, sim_usb_check tests the ones that depend on each other. sim_usb_summary and
 * sim_usb_add_json only read the model's config, contract and counters, so they can be called in
 * either order.
 */
#include "sim_usb.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>

#include "models/board/board_ucpd.h"

using pendrix::usb::UsbSourceConfig;
using pendrix::usb::UsbSourceKind;
using pendrix::usb::UsbSourceModel;

bool sim_usb_is_option(const std::string& key) {
    return key == "--usb" || key == "--pd-revision" || key == "--pd-hard-resets";
}

bool sim_usb_option(const std::string& key, const std::string& value, UsbSourceConfig& usb, std::string& error) {
    // The error is cleared first, so a false return with an empty error means the key is not one
    // of these options, and a false return with text means the value was bad.
    error.clear();
    if(key == "--usb") {
        std::string why;
        if(!pendrix::usb::usb_source_parse(value, usb, why)) {
            // The parser's own reason gets the option name in front, so the caller can print one
            // line as it is.
            error = "--usb: " + why;
            return false;
        }
        return true;
    }
    if(key == "--pd-revision") {
        if(value != "2" && value != "3") {
            error = "--pd-revision must be 2 or 3";
            return false;
        }
        // Only "2" and "3" get past the check above, so one digit minus '0' is enough: "3" gives
        // 3.
        usb.revision = static_cast<uint8_t>(value[0] - '0');
        return true;
    }
    if(key == "--pd-hard-resets") {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(value.c_str(), &end, 10);
        // An empty value needs its own test because strtol leaves end at the terminator and
        // returns 0. *end rejects trailing text such as "5x", and errno catches overflow. For
        // example, "12" gives 12, while "-1" and "101" are refused.
        if(value.empty() || *end || errno || n < 0 || n > 100) {
            error = "--pd-hard-resets must be a number from 0 to 100";
            return false;
        }
        usb.hard_resets = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

bool sim_usb_check(const UsbSourceConfig& usb, std::string& error) {
    // This runs after all options are read, so the order of --usb and --pd-revision on the command
    // line does not matter. Only PD below revision 3 can reject a PPS capability.
    if(usb.kind == UsbSourceKind::Pd && usb.revision < 3) {
        for(const auto& pdo : usb.pdos) {
            if(pdo.pps) {
                error = "--usb: PPS capabilities need --pd-revision 3";
                return false;
            }
        }
    }
    return true;
}

std::string sim_usb_summary(const UsbSourceModel& source) {
    const UsbSourceConfig& config = source.config();
    std::string text = "USB source:        " + pendrix::usb::usb_source_describe(config);
    if(config.kind == UsbSourceKind::Pd) text += config.revision >= 3 ? " (PD 3.0)" : " (PD 2.0)";
    const auto contract = source.contract();
    char buffer[160];
    if(contract.active) {
        // Example output: ", contract 9000 mV 3000 mA fixed #2".
        std::snprintf(buffer, sizeof(buffer), ", contract %u mV %u mA %s #%u", contract.mv, contract.ma,
                      contract.pps ? "PPS" : "fixed", contract.position);
        text += buffer;
    } else if(config.kind != UsbSourceKind::None) {
        std::snprintf(buffer, sizeof(buffer), ", no contract (Type-C %u mA)", source.typec_current_ma());
        text += buffer;
    }
    // The hard-reset part appears only when either counter is non-zero.
    if(source.hard_resets_sent() || source.hard_resets_received()) {
        std::snprintf(buffer, sizeof(buffer), ", hard resets %u sent %u received", source.hard_resets_sent(),
                      source.hard_resets_received());
        text += buffer;
    }
    return text;
}

void sim_usb_add_json(const UsbSourceModel& source, cJSON* parent) {
    const UsbSourceConfig& config = source.config();
    cJSON* usb = cJSON_AddObjectToObject(parent, "usb_source");
    cJSON_AddStringToObject(usb, "source", pendrix::usb::usb_source_describe(config).c_str());
    if(config.kind == UsbSourceKind::Pd) cJSON_AddNumberToObject(usb, "pd_revision", config.revision);
    cJSON_AddNumberToObject(usb, "cc", config.cc);
    cJSON_AddNumberToObject(usb, "typec_current_ma", source.typec_current_ma());
    cJSON_AddBoolToObject(usb, "attached", source.attached());
    cJSON_AddNumberToObject(usb, "vbus_mv", source.vbus_mv());
    const auto contract = source.contract();
    if(contract.active) {
        cJSON* c = cJSON_AddObjectToObject(usb, "contract");
        cJSON_AddNumberToObject(c, "mv", contract.mv);
        cJSON_AddNumberToObject(c, "ma", contract.ma);
        cJSON_AddStringToObject(c, "type", contract.pps ? "pps" : "fixed");
        cJSON_AddNumberToObject(c, "position", contract.position);
    } else {
        cJSON_AddNullToObject(usb, "contract");
        // With no contract, a None source reports 0 as its passive current, and any other kind
        // reports its Type-C current.
        cJSON_AddNumberToObject(usb, "passive_current_ma", config.kind == UsbSourceKind::None ? 0 : source.typec_current_ma());
    }
    cJSON_AddNumberToObject(usb, "source_capabilities_sent", source.caps_sent());
    cJSON_AddNumberToObject(usb, "contracts", source.contracts());
    cJSON_AddNumberToObject(usb, "pps_keep_alives", source.pps_keep_alives());
    cJSON_AddNumberToObject(usb, "hard_resets_sent", source.hard_resets_sent());
    cJSON_AddNumberToObject(usb, "hard_resets_received", source.hard_resets_received());
    cJSON* caps = cJSON_AddArrayToObject(usb, "sink_capabilities");
    for(uint32_t pdo : source.sink_caps()) {
        char hex[16];
        // Each sink PDO is written as "0x" and eight upper-case hex digits, so the full 32 bits
        // stay exact in the JSON.
        std::snprintf(hex, sizeof(hex), "0x%08X", pdo);
        cJSON_AddItemToArray(caps, cJSON_CreateString(hex));
    }
    // The findings themselves are the power section's "usb_findings".
    cJSON_AddNumberToObject(usb, "finding_count", static_cast<double>(source.findings().size()));
    // Register accesses of the firmware that the UCPD refused.
    cJSON* ucpd = cJSON_AddArrayToObject(usb, "ucpd_findings");
    // The UCPD findings come from the board model, not from this source, and are listed in the
    // order the board returns them.
    for(size_t i = 0; i < board_ucpd_finding_count(); i++)
        cJSON_AddItemToArray(ucpd, cJSON_CreateString(board_ucpd_finding(i)));
}
