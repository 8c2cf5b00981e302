/*
 * Builds the board's power models for a simulator run and reports what the firmware's power
 * service made of them. SimPower owns an Impl holding the battery model, a charger built over it,
 * and the USB-C source model, whose VBUS callback feeds the charger; attach and detach connect the
 * models in opposite orders. sample, called from a firmware thread, opens the power record on its
 * first call, subscribes to the record's events and copies the service's figures. The event
 * handler collects battery-state transitions stamped with virtual time. summary and add_json
 * format all of this, and fall back to the models' own figures when the service never reported.
 */
#include "sim_power.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kernel/sim_kernel.h"
#include "kivo/core/record.h"
#include "models/charger/battery_model.h"
#include "models/charger/charger_model.h"
#include "services/power/power_service/power.h"

using pendrix::power::BatteryConfig;
using pendrix::power::BatteryModel;
using pendrix::power::ChargerModel;

namespace {

// The accepted --battery range in mV; the error text below repeats these bounds.
constexpr uint32_t kBatteryMinMv = 2800;
constexpr uint32_t kBatteryMaxMv = 4200;

// The event handler uses this too; a value outside the three known states prints Unknown.
const char* battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

} // namespace

// On failure `battery` is left untouched. "absent" also clears the rest voltage, so no earlier
// value survives.
bool sim_battery_parse(const std::string& text, SimBatteryOption& battery, std::string& error) {
    if(text == "absent") {
        battery.present = false;
        battery.rest_mv.reset();
        return true;
    }
    // Examples: "3700" gives a present battery at rest at 3700 mV; "3700x", "2799" and a number
    // too large for long (errno set) fail. strtol accepts leading whitespace and a sign.
    char* end = nullptr;
    errno = 0;
    const long mv = std::strtol(text.c_str(), &end, 10);
    // An empty string would otherwise parse as 0 with nothing left over; the *end check catches
    // trailing characters.
    if(text.empty() || *end || errno || mv < long(kBatteryMinMv) || mv > long(kBatteryMaxMv)) {
        error = "--battery must be absent or a voltage in mV from 2800 to 4200";
        return false;
    }
    battery.present = true;
    battery.rest_mv = uint32_t(mv);
    return true;
}

// Members are built in declaration order, so battery exists before the charger is constructed from
// it.
struct SimPower::Impl {
    BatteryModel battery;
    ChargerModel charger;
    pendrix::usb::UsbSourceModel usb;
    // Null until the first sample opens the power record.
    Power* power = nullptr;
    bool have_info = false;
    PowerInfo info{};
    PowerPdInfo pd_info{};
    bool usb_connected = false;
    // The last battery state seen in the service's events; it starts at Normal, so the first
    // transition always reads from Normal.
    PowerBatteryState state = PowerBatteryStateNormal;
    std::vector<SimPowerTransition> transitions;

    Impl(const BatteryConfig& config, const pendrix::usb::UsbSourceConfig& usb_config)
        : battery(config), charger(battery, charger_config()), usb(usb_config) {
        // The charger sees VBUS only through this callback. Its configured VBUS is 0 mV, so it
        // sees no supply until the source model reports one.
        usb.on_vbus = [this](uint32_t mv) { charger.set_vbus(mv); };
    }

    // VBUS comes from the USB-C source once it has attached.
    static pendrix::power::ChargerConfig charger_config() {
        pendrix::power::ChargerConfig config;
        config.vbus_mv = 0;
        return config;
    }

    // Runs in the power service's thread, for every event it publishes.
    static void on_event(const void* message, void* context) {
        auto* self = static_cast<Impl*>(context);
        const auto* event = static_cast<const PowerEvent*>(message);
        // Events other than the three battery-state starts return without a record. A start for
        // the state already held is still recorded, with from and to equal.
        PowerBatteryState next = self->state;
        switch(event->type) {
        case PowerEventBatteryNormalStart: next = PowerBatteryStateNormal; break;
        case PowerEventBatteryLowStart: next = PowerBatteryStateLow; break;
        case PowerEventBatteryCriticalStart: next = PowerBatteryStateCritical; break;
        default: return;
        }
        // Stamped with the kernel's virtual time, not host time.
        self->transitions.push_back({battery_state_name(self->state), battery_state_name(next), sim_kernel_now_us()});
        self->state = next;
    }
};

static BatteryConfig battery_config(const SimBatteryOption& option) {
    BatteryConfig config;
    config.present = option.present;
    // Without a rest voltage the model's default state of charge stands; otherwise the state of
    // charge is derived from the open-circuit voltage.
    if(option.rest_mv) config.state_of_charge = BatteryModel::soc_for_ocv(*option.rest_mv);
    return config;
}

SimPower::SimPower(const SimBatteryOption& battery, const pendrix::usb::UsbSourceConfig& usb)
    : impl_(std::make_unique<Impl>(battery_config(battery), usb)) {
}

SimPower::~SimPower() = default;

// detach undoes these in reverse: the USB source first, then the charger.
void SimPower::attach() {
    impl_->charger.attach();
    impl_->usb.attach();
}

void SimPower::detach() {
    impl_->usb.detach();
    impl_->charger.detach();
}

void SimPower::sample() {
    // The record is opened and the subscription made only once, with impl_ as the handler's
    // context.
    if(!impl_->power) {
        impl_->power = static_cast<Power*>(kivo_record_open(RECORD_POWER));
        kivo_pubsub_subscribe(power_get_pubsub(impl_->power), Impl::on_event, impl_.get());
    }
    power_get_info(impl_->power, &impl_->info);
    power_get_pd_info(impl_->power, &impl_->pd_info);
    impl_->usb_connected = power_is_usb_connected(impl_->power);
    // From here on, summary and add_json use the service's figures instead of the models'.
    impl_->have_info = true;
}

static std::string contract_text(const PowerPdInfo& pd) {
    char text[160];
    // cap_id 0 means no PD contract. The contract counts as PPS when any listed capability with
    // that object id is not fixed; only the first cap_number entries, capped at POWER_PD_CAP_MAX,
    // are searched. Example: 9000 mV and 2000 mA on fixed object 2 print "9000 mV 2000 mA, fixed,
    // object 2".
    if(pd.cap_id != 0) {
        const char* kind = "fixed";
        for(unsigned i = 0; i < pd.cap_number && i < POWER_PD_CAP_MAX; i++) {
            if(pd.cap[i].pdo_id == pd.cap_id && !pd.cap[i].is_fixed) kind = "PPS";
        }
        std::snprintf(text, sizeof(text), "%u mV %u mA, %s, object %u", unsigned(pd.voltage_set),
                      unsigned(pd.current_max), kind, unsigned(pd.cap_id));
    } else if(pd.passive_mode_current != 0) {
        std::snprintf(text, sizeof(text), "none, Type-C current %u mA", unsigned(pd.passive_mode_current));
    } else {
        std::snprintf(text, sizeof(text), "none");
    }
    return text;
}

std::string SimPower::summary() const {
    const Impl& p = *impl_;
    char line[256];
    std::string s;
    // Before any sample, this line shows the charger model's VBUS and the battery model's presence
    // instead.
    if(!p.have_info) {
        std::snprintf(line, sizeof(line), "power:             no report from the power service (VBUS %u mV, battery %s)\n",
                      unsigned(p.charger.vbus_mv()), p.battery.present() ? "present" : "absent");
        s += line;
    } else {
        std::snprintf(line, sizeof(line), "power:             USB %s, contract %s\n",
                      p.usb_connected ? "connected" : "not connected", contract_text(p.pd_info).c_str());
        s += line;
        std::string transitions;
        // Transitions are joined with commas; a drop to Low at 12,500,000 us reads "Normal -> Low
        // at 12.500 s".
        for(const auto& t : p.transitions) {
            char one[96];
            std::snprintf(one, sizeof(one), "%s%s -> %s at %.3f s", transitions.empty() ? "" : ", ", t.from.c_str(),
                          t.to.c_str(), double(t.virtual_us) / 1e6);
            transitions += one;
        }
        // The battery voltage prints with no decimals; the transitions follow a semicolon only
        // when there are any.
        std::snprintf(line, sizeof(line), "battery:           %s, %.0f mV, %u %%, %s%s%s%s\n",
                      p.battery.present() ? "present" : "absent", double(p.info.voltage_battery),
                      unsigned(p.info.charge), battery_state_name(p.state), p.info.is_charging ? ", charging" : "",
                      transitions.empty() ? "" : "; ", transitions.c_str());
        s += line;
    }
    // Only the count and the first USB finding or charger problem go into the summary; add_json
    // lists them all.
    if(!p.usb.findings().empty()) {
        char head[64];
        std::snprintf(head, sizeof(head), "%.3f s: ", double(p.usb.findings().front().time_us) / 1e6);
        s += "USB source model:  " + std::to_string(p.usb.findings().size()) + " finding(s), first: " + head +
             p.usb.findings().front().text + "\n";
    }
    if(!p.charger.problems().empty()) {
        s += "charger model:     " + std::to_string(p.charger.problems().size()) + " problem(s), first: " +
             p.charger.problems().front() + "\n";
    }
    return s;
}

void SimPower::add_json(cJSON* report) const {
    const Impl& p = *impl_;
    cJSON* power = cJSON_AddObjectToObject(report, "power");
    cJSON_AddBoolToObject(power, "reported", p.have_info);
    // Without a service report, USB counts as connected when the charger model sees any VBUS.
    cJSON_AddBoolToObject(power, "usb_connected", p.have_info ? p.usb_connected : p.charger.vbus_mv() > 0);
    if(p.have_info && p.pd_info.cap_id != 0) {
        cJSON* contract = cJSON_AddObjectToObject(power, "contract");
        bool fixed = true;
        // The last capability with the contract's object id decides the type; with no match it
        // stays fixed.
        for(unsigned i = 0; i < p.pd_info.cap_number && i < POWER_PD_CAP_MAX; i++) {
            if(p.pd_info.cap[i].pdo_id == p.pd_info.cap_id) fixed = p.pd_info.cap[i].is_fixed;
        }
        cJSON_AddNumberToObject(contract, "voltage_mv", p.pd_info.voltage_set);
        cJSON_AddNumberToObject(contract, "current_ma", p.pd_info.current_max);
        cJSON_AddStringToObject(contract, "type", fixed ? "fixed" : "pps");
        cJSON_AddNumberToObject(contract, "object_position", p.pd_info.cap_id);
    } else {
        cJSON_AddNullToObject(power, "contract");
    }
    // passive_current_ma is filled only when the service reported and there is no PD contract. The
    // key is always written, as null otherwise, like the other report fields.
    if(p.have_info && p.pd_info.cap_id == 0 && p.pd_info.passive_mode_current != 0) {
        cJSON_AddNumberToObject(power, "passive_current_ma", p.pd_info.passive_mode_current);
    } else {
        cJSON_AddNullToObject(power, "passive_current_ma");
    }
    cJSON_AddBoolToObject(power, "battery_present", p.battery.present());
    if(p.have_info) {
        // Rounded to the nearest whole mV by adding 0.5 before truncation: 3712.6 gives 3713.
        cJSON_AddNumberToObject(power, "battery_voltage_mv", double(int(p.info.voltage_battery + 0.5f)));
        cJSON_AddNumberToObject(power, "charge_percent", p.info.charge);
        cJSON_AddBoolToObject(power, "charging", p.info.is_charging);
    } else {
        cJSON_AddNullToObject(power, "battery_voltage_mv");
        cJSON_AddNullToObject(power, "charge_percent");
        cJSON_AddNullToObject(power, "charging");
    }
    cJSON_AddStringToObject(power, "battery_state", battery_state_name(p.state));
    cJSON* transitions = cJSON_AddArrayToObject(power, "battery_transitions");
    for(const auto& t : p.transitions) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "from", t.from.c_str());
        cJSON_AddStringToObject(o, "to", t.to.c_str());
        // Integer division drops the sub-millisecond part: 12,500,999 us gives 12500.
        cJSON_AddNumberToObject(o, "virtual_ms", double(t.virtual_us / 1000));
        cJSON_AddItemToArray(transitions, o);
    }
    cJSON* charger = cJSON_AddObjectToObject(power, "charger");
    cJSON_AddNumberToObject(charger, "vbus_mv", p.charger.vbus_mv());
    cJSON_AddNumberToObject(charger, "input_current_limit_ma", p.charger.input_current_limit_ma());
    cJSON_AddNumberToObject(charger, "charge_state", p.charger.charge_state());
    cJSON* problems = cJSON_AddArrayToObject(charger, "problems");
    for(const auto& text : p.charger.problems()) cJSON_AddItemToArray(problems, cJSON_CreateString(text.c_str()));
    cJSON* findings = cJSON_AddArrayToObject(power, "usb_findings");
    for(const auto& f : p.usb.findings()) {
        char head[64];
        std::snprintf(head, sizeof(head), "%.3f s: ", double(f.time_us) / 1e6);
        cJSON_AddItemToArray(findings, cJSON_CreateString((head + f.text).c_str()));
    }
}
