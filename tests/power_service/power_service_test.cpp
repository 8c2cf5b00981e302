// The power service running in its thread on the simulated board, driven through
// the charger, battery and USB-C source models.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "card/card.h"
#include "firmware_run.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "models/board/board.h"
#include "models/charger/battery_model.h"
#include "models/charger/charger_model.h"
#include "models/usb_source/usb_source.h"
#include "services/power/power_service/power.h"
#include "services/power/power_service/power_i.h"
#include "tests/hal/hal_test_support.h"

using pendrix::power::BatteryConfig;
using pendrix::power::BatteryModel;
using pendrix::power::ChargerConfig;
using pendrix::power::ChargerModel;
using pendrix::usb::UsbSourceConfig;
using pendrix::usb::UsbSourceKind;
using pendrix::usb::UsbSourceModel;

namespace fs = std::filesystem;

namespace {

// The power side of the board for one run.
struct Rig {
    // Must stay declared before charger: members initialise in declaration order, and the
    // charger's constructor takes the battery.
    BatteryModel battery;
    ChargerModel charger;
    std::unique_ptr<UsbSourceModel> usb; // null: VBUS as the charger's config says
    // The type of each event the service published, with its simulated time in event_times_us;
    // on_power_event fills both.
    std::vector<PowerEventType> events;
    std::vector<uint64_t> event_times_us;

    explicit Rig(const BatteryConfig& cell = {}, const ChargerConfig& charger_config = {})
        : battery(cell), charger(battery, charger_config) {}

    void with_usb(const UsbSourceConfig& config) {
        usb = std::make_unique<UsbSourceModel>(config);
        // The source model drives the charger's VBUS, so PD voltage changes reach the charger. The
        // lambda captures this, so a Rig must not be moved after with_usb.
        usb->on_vbus = [this](uint32_t mv) { charger.set_vbus(mv); };
    }

    // How many published events had the given type.
    size_t count(PowerEventType type) const { return size_t(std::count(events.begin(), events.end(), type)); }
};

// Pubsub callback. context is the Rig passed at subscription, and message is a PowerEvent.
void on_power_event(const void* message, void* context) {
    auto* rig = static_cast<Rig*>(context);
    rig->events.push_back(static_cast<const PowerEvent*>(message)->type);
    rig->event_times_us.push_back(sim_kernel_now_us());
}

// Starts "PowerSrv" on the board with the rig's models and runs body(power) once the
// record "power" exists. The run ends when the body returns.
HalRunResult run_power(Rig& rig, const std::function<void(Power*)>& body, uint64_t limit_s = 600) {
    HalRunOptions options;
    options.full_init = true;
    // Seconds to simulated microseconds: the default 600 s becomes 600000000 us.
    options.run_limit_us = limit_s * 1000000ull;
    return hal_run(
        [&] {
            // Debug level, so the log holds the lines the tests search for with log_has.
            kivo_log_set_level(KivoLogLevelDebug);
            // The models attach before the service thread starts, so the charger answers the
            // service's first configuration writes.
            rig.charger.attach();
            if(rig.usb) rig.usb->attach();
            KivoThread* thread = kivo_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
            kivo_thread_start(thread);
            // Opening the record yields the service's Power object. Subscription comes after it,
            // so events published before this point never reach the rig.
            Power* power = static_cast<Power*>(kivo_record_open(RECORD_POWER));
            kivo_pubsub_subscribe(power_get_pubsub(power), on_power_event, &rig);
            body(power);
            // The models detach only after the body returns, at the end of the run.
            if(rig.usb) rig.usb->detach();
            rig.charger.detach();
        },
        options);
}

// Plain substring search over the whole captured log.
bool log_has(const HalRunResult& run, const std::string& text) {
    return run.log.find(text) != std::string::npos;
}

// Sets the battery so that the charger measures `mv` at its terminals under the
// system load (no charger input).
void battery_reads(Rig& rig, double mv) {
    // The service measures under a 300 mA system load, so the resting voltage must be 300 mA × R
    // higher. With 0.1 Ω, a reading of 3710 mV needs a rest voltage of 3740 mV.
    rig.battery.set_rest_voltage(mv + 300 * rig.battery.resistance_ohm());
}

class PowerServiceTest : public ::testing::Test {
protected:
    // Resets board-wide settings, so nothing set by an earlier test carries over.
    void SetUp() override { board_settings_reset(); }
};

// ---------------------------------------------------------------------------
// Charge estimate
// ---------------------------------------------------------------------------
TEST_F(PowerServiceTest, ChargeEstimateInterpolatesBetweenTablesByCurrent) {
    struct Case {
        float mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    };
    // Between the current tables the result is interpolated by the current's magnitude, (|ma| -
    // 300)/2200, and truncated. Charging at 1000 mA: 52.67 + 700/2200 × (40.11 - 52.67) = 48.67,
    // giving 48. On load: 60.14 + 0.318 × 15.04 = 64.93, giving 64.
    const Case cases[] = {
        // Charge tables, 3.8 V: 52.67 % (low) and 40.11 % (high), 700/2200 of the way.
        {3800, 1000, true, 48},
        // Load tables: 60.14 % and 75.18 %.
        {3800, 1000, false, 64},
        {3800, -1000, false, 64},
        // A negative current while charging uses the load tables.
        {3800, -1000, true, 64},
        // At 300 mA the low table alone; at 2500 mA the high table alone.
        {3800, 300, true, 52},
        {3800, 2500, true, 40},
        // Ends of the tables.
        {2600, -300, false, 0},
        {2500, -2000, false, 0},
        {4300, 300, false, 100},
        // Above 100 % is limited: 4250 mV charging low current (100 %) and high (84.8 %),
        // extrapolated below 300 mA beyond 100.
        {4250, 10, true, 100},
        // Below the low table's current the interpolation runs past the low table:
        // 5.94 % and 9.90 %, -300/2200 of the way.
        {3000, 0, false, 5},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mv << " mV " << c.ma << " mA " << (c.charging ? "charging" : "load"));
        // Called directly, with no service thread or board running.
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent);
    }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
TEST_F(PowerServiceTest, StartConfiguresTheChargerInOrderBeforePublishing) {
    Rig rig;
    bool battery_ready = false;
    size_t writes_at_record = 0;
    const auto run = run_power(rig, [&](Power* power) {
        // Counted the moment the record opens, to show the whole configuration came before
        // publishing.
        writes_at_record = rig.charger.writes().size();
        battery_ready = power_is_battery_ready(power);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(battery_ready);
    // The expected charger writes in order, each compared by register and by bytes.
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> expected = {
        {0x09, {0x40}},
        {0x10, {0x88}},
        {0x28, {0xFE}},
        {0x29, {0xFF}},
        {0x2A, {0xFF}},
        {0x2B, {0xFF}},
        {0x2E, {0x80}},
        {0x11, {0x00}},
        {0x12, {0x10}},
        {0x14, {0xB4}},
        {0x17, {0x72}},
        {0x18, {0x34}},
        {0x06, {0x00, 0x32}}, // input 500 mA
        {0x03, {0x00, 0x96}}, // charge 1500 mA
        {0x01, {0x01, 0xA4}}, // charge voltage 4200 mV
    };
    // Everything was written before the record appeared.
    ASSERT_EQ(writes_at_record, expected.size());
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(rig.charger.writes()[i].reg, expected[i].first) << i;
        EXPECT_EQ(rig.charger.writes()[i].bytes, expected[i].second) << i;
    }
    // The charger model records protocol problems; none are allowed during start-up.
    EXPECT_TRUE(rig.charger.problems().empty());
    // Each log line carries the tag, then an ANSI reset escape before the text, so the searched
    // strings include it.
    for(const char* line : {"[Power] \033[0mConfiguring interrupt source", "[Power] \033[0mInitializing charger",
                            "[Power] \033[0mCharger is ready", "[Power] \033[0mBattery is present",
                            "[Power] \033[0mRunning event loop"}) {
        EXPECT_TRUE(log_has(run, line)) << line << "\n" << run.log;
    }
    // The presence event went out before anyone could subscribe (before the record).
    EXPECT_EQ(rig.count(PowerEventBatteryPresent), 0u);
}

TEST_F(PowerServiceTest, AbsentBatteryIsReportedAndNoPdStarts) {
    BatteryConfig cell;
    // With present false, the battery model reports no cell.
    cell.present = false;
    Rig rig(cell);
    bool battery_ready = true;
    PowerInfo info{};
    const auto run = run_power(rig, [&](Power* power) {
        // Three seconds cover several periodic updates, giving the service time to start PD if it
        // were going to.
        kivo_delay_ms(3000);
        battery_ready = power_is_battery_ready(power);
        power_get_info(power, &info);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_FALSE(battery_ready);
    EXPECT_TRUE(log_has(run, "Battery is not present")) << run.log;
    EXPECT_FALSE(info.is_charging);
    // Without a battery the PD stack is never initialised.
    EXPECT_FALSE(log_has(run, "Initializing USB PD"));
}

TEST_F(PowerServiceTest, AbsentChargerStopsTheServiceAtTheFirstUpdate) {
    // The charger model is created but never attached, so the service finds no charger. Its first
    // update ends in the assertion.
    BatteryModel battery;
    ChargerModel charger(battery);
    const auto run = hal_run(
        [&] {
            KivoThread* thread = kivo_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
            kivo_thread_start(thread);
            kivo_record_open(RECORD_POWER);
            // Two seconds give the first update time to run. The run must end in a crash rather
            // than at the end of the body.
            kivo_delay_ms(2000);
        },
        HalRunOptions{.full_init = true});
    EXPECT_EQ(run.status, SIM_KERNEL_EXIT_CRASH) << run.log;
    EXPECT_TRUE(log_has(run, "[Power] \033[0mCharger is absent")) << run.log;
    EXPECT_TRUE(log_has(run, "kivo_assert failed")) << run.log;
}

// ---------------------------------------------------------------------------
// Periodic update: filter, battery state
// ---------------------------------------------------------------------------
TEST_F(PowerServiceTest, FirstReadingIsTakenAsItIsThenTenPercentSteps) {
    ChargerConfig unplugged;
    // With VBUS at zero nothing charges, so the battery reads its terminal voltage under the
    // system load.
    unplugged.vbus_mv = 0;
    Rig rig({}, unplugged);
    battery_reads(rig, 3710);
    PowerInfo first{}, second{}, third{};
    const auto run = run_power(rig, [&](Power* power) {
        // 1.5 s covers the first update, which takes the reading as it is.
        kivo_delay_ms(1500); // one update
        power_get_info(power, &first);
        // From here each 1 s update moves the filtered value 10 % toward 3500. So 0.9 × 3710 + 0.1
        // × 3500 = 3689, then 0.9 × 3689 + 0.1 × 3500 ≈ 3670.
        battery_reads(rig, 3500);
        kivo_delay_ms(1000);
        power_get_info(power, &second);
        kivo_delay_ms(1000);
        power_get_info(power, &third);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NEAR(first.voltage_battery, 3710, 1.5);
    EXPECT_NEAR(second.voltage_battery, 0.9 * first.voltage_battery + 0.1 * 3500, 1.5);
    EXPECT_NEAR(third.voltage_battery, 0.9 * second.voltage_battery + 0.1 * 3500, 1.5);
    // A negative current is discharge: the 300 mA system load.
    EXPECT_EQ(first.current_battery, -300);
    EXPECT_FALSE(first.is_charging);
}

TEST_F(PowerServiceTest, BatteryStateFollowsTheVoltageWithHysteresis) {
    ChargerConfig unplugged;
    unplugged.vbus_mv = 0;
    Rig rig({}, unplugged);
    battery_reads(rig, 3700);
    // Between 3300 and 3500 mV the state depends on where it came from. After Low, 3400 keeps Low,
    // and 3520 is needed to return to Normal.
    struct Phase {
        double mv;
        uint32_t seconds;
        PowerBatteryState expected;
    };
    // The filtered voltage needs about 25 s to cross a threshold 10 % at a time.
    const Phase phases[] = {
        {3250, 40, PowerBatteryStateLow}, // Normal -> Low below 3300
        {3400, 40, PowerBatteryStateLow}, // 3400 stays Low
        {3520, 60, PowerBatteryStateNormal}, // above 3500 back to Normal
        {3000, 60, PowerBatteryStateCritical}, // through Low to Critical below 3100
        {3400, 60, PowerBatteryStateLow}, // Critical -> Low above 3300
        {3600, 60, PowerBatteryStateNormal},
    };
    std::vector<PowerBatteryState> seen;
    const auto run = run_power(
        rig,
        [&](Power* power) {
            for(const Phase& phase : phases) {
                battery_reads(rig, phase.mv);
                kivo_delay_ms(phase.seconds * 1000);
                PowerInfo info{};
                power_get_info(power, &info);
                // The state is read straight from the Power struct's field.
                seen.push_back(power->battery_state);
            }
        },
        900);
    ASSERT_EQ(run.status, 0) << run.log;
    for(size_t i = 0; i < std::size(phases); i++) EXPECT_EQ(seen[i], phases[i].expected) << i;
    // Every transition: the old state's stop event, then the new state's start event.
    std::vector<PowerEventType> state_events;
    for(PowerEventType e : rig.events) {
        // Relies on the battery-state event types being the lowest enum values, with CriticalStop
        // last among them. All other events, such as charging updates, are dropped.
        if(e <= PowerEventBatteryCriticalStop) state_events.push_back(e);
    }
    EXPECT_EQ(state_events, (std::vector<PowerEventType>{
                                PowerEventBatteryNormalStop, PowerEventBatteryLowStart, // Normal -> Low
                                PowerEventBatteryLowStop, PowerEventBatteryNormalStart, // Low -> Normal
                                PowerEventBatteryNormalStop, PowerEventBatteryLowStart, // Normal -> Low
                                PowerEventBatteryLowStop, PowerEventBatteryCriticalStart, // Low -> Critical
                                PowerEventBatteryCriticalStop, PowerEventBatteryLowStart, // Critical -> Low
                                PowerEventBatteryLowStop, PowerEventBatteryNormalStart, // Low -> Normal
                            }));
    EXPECT_TRUE(log_has(run, "Battery state transition: Normal -> Low")) << run.log;
    EXPECT_TRUE(log_has(run, "Battery state transition: Low -> Critical"));
    EXPECT_TRUE(log_has(run, "Battery state transition: Critical -> Low"));
}

TEST_F(PowerServiceTest, ChargingKeepsTheBatteryNormal) {
    // A low battery on a charger: charging wins over the voltage.
    Rig rig;
    // A 3200 mV rest is below the 3300 mV Low threshold. Yet with the default charger config the
    // battery charges, and the state must stay Normal.
    rig.battery.set_rest_voltage(3200);
    PowerInfo info{};
    const auto run = run_power(rig, [&](Power* power) {
        // 30 s is longer than the roughly 25 s the filter needs to cross a threshold.
        kivo_delay_ms(30000);
        power_get_info(power, &info);
        EXPECT_EQ(power->battery_state, PowerBatteryStateNormal);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(info.is_charging);
    EXPECT_GT(info.current_battery, 0);
    EXPECT_EQ(rig.count(PowerEventBatteryLowStart), 0u);
    // Exactly one charging-state update, while charge-amount updates may repeat.
    EXPECT_EQ(rig.count(PowerEventChargingStateUpdate), 1u);
    EXPECT_GE(rig.count(PowerEventChargeAmountUpdate), 1u);
}

// ---------------------------------------------------------------------------
// Charger interrupt
// ---------------------------------------------------------------------------
TEST_F(PowerServiceTest, ChargerInterruptFollowsVbusAndReappliesTheInputLimit) {
    Rig rig;
    bool connected_before = false, connected_unplugged = true, connected_again = false;
    size_t limit_writes_before = 0;
    const auto run = run_power(rig, [&](Power* power) {
        kivo_delay_ms(1500);
        connected_before = power_is_usb_connected(power);
        // Counts writes to register 0x06, the input-limit register in the start-up sequence.
        auto limit_writes = [&] {
            return size_t(std::count_if(rig.charger.writes().begin(), rig.charger.writes().end(),
                                        [](const ChargerModel::Write& w) { return w.reg == 0x06; }));
        };
        limit_writes_before = limit_writes();
        // Unplugging raises the charger interrupt, and the service must have handled it within 10
        // ms.
        rig.charger.set_vbus(0);
        kivo_delay_ms(10);
        connected_unplugged = power_is_usb_connected(power);
        EXPECT_EQ(limit_writes(), limit_writes_before); // no VBUS: the limit stays
        // Replugging must re-write the input limit exactly once.
        rig.charger.set_vbus(5000);
        kivo_delay_ms(10);
        connected_again = power_is_usb_connected(power);
        EXPECT_EQ(limit_writes(), limit_writes_before + 1);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(connected_before);
    EXPECT_FALSE(connected_unplugged);
    EXPECT_TRUE(connected_again);
    // Exactly two connection events: one for unplugging and one for replugging.
    EXPECT_EQ(rig.count(PowerEventUsbConnectionStateUpdate), 2u);
    EXPECT_TRUE(log_has(run, "Charger Interrupt flags: 00")) << run.log;
    EXPECT_TRUE(log_has(run, "\tVbus present"));
    // The ADC is switched on again after every interrupt.
    EXPECT_EQ(rig.charger.writes().back().reg, 0x2E);
    EXPECT_TRUE(rig.charger.problems().empty());
}

// ---------------------------------------------------------------------------
// USB PD
// ---------------------------------------------------------------------------
struct PdCase {
    // pdos is the source's offer. contract_mv, contract_ma and position are the final contract.
    // requests counts the contracts the source made: 2 when the service takes 5 V first and then 9
    // V, and 1 when 5 V is all there is.
    const char* name;
    std::vector<pendrix::usb::UsbSourcePdo> pdos;
    uint32_t contract_mv;
    uint32_t contract_ma;
    uint8_t position;
    unsigned requests;
};

TEST_F(PowerServiceTest, PdStartsWhenChargingAndMovesFrom5To9Volts) {
    const PdCase cases[] = {
        {"5 V and 9 V", {{false, 5000, 5000, 3000}, {false, 9000, 9000, 2000}}, 9000, 2000, 2, 2},
        {"9 V stays", {{false, 5000, 5000, 3000}, {false, 9000, 9000, 3000}, {false, 12000, 12000, 1500}}, 9000, 3000,
         2, 2},
        {"5 V only", {{false, 5000, 5000, 3000}}, 5000, 3000, 1, 1},
    };
    for(const PdCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, because SetUp runs only once for the whole loop.
        board_settings_reset();
        Rig rig;
        UsbSourceConfig usb;
        usb.kind = UsbSourceKind::Pd;
        usb.pdos = c.pdos;
        // The source is configured not to ask for sink capabilities.
        usb.get_sink_cap = false;
        rig.with_usb(usb);
        PowerPdInfo pd{};
        const auto run = run_power(rig, [&](Power* power) {
            // 15 s lets PD start, settle at 5 V and then move up.
            kivo_delay_ms(15000);
            power_get_pd_info(power, &pd);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_TRUE(log_has(run, "[Power] \033[0mInitializing USB PD")) << run.log;
        // Every case's first contract is 5 V at 3 A, logged before any move.
        EXPECT_TRUE(log_has(run, "USB PD Mode: 5.000V 3.000A"));
        const auto contract = rig.usb->contract();
        EXPECT_TRUE(contract.active);
        EXPECT_EQ(contract.mv, c.contract_mv);
        EXPECT_EQ(contract.position, c.position);
        EXPECT_EQ(rig.usb->contracts(), c.requests);
        EXPECT_EQ(pd.voltage_set, c.contract_mv);
        EXPECT_EQ(pd.current_max, c.contract_ma);
        // cap_id matches the source's object position, and cap_number the number of offered
        // objects.
        EXPECT_EQ(pd.cap_id, c.position);
        EXPECT_EQ(pd.cap_number, c.pdos.size());
        // The contract's current is the charger's input limit, and VBUS follows it.
        EXPECT_EQ(rig.charger.input_current_limit_ma(), c.contract_ma);
        EXPECT_EQ(rig.charger.vbus_mv(), c.contract_mv);
        // gtest evaluates the streamed message only when the expectation fails, so front() is
        // reached only when findings is non-empty.
        EXPECT_TRUE(rig.usb->findings().empty()) << rig.usb->findings().front().text;
        EXPECT_TRUE(rig.charger.problems().empty());
    }
}

// ---------------------------------------------------------------------------
// Reboot: the charger's system power reset, after the storage service shut down
// ---------------------------------------------------------------------------
class PowerRebootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A per-process temporary directory, so parallel test processes don't share a card.
        root = fs::temp_directory_path() / ("power_reboot_test_" + std::to_string(getpid()));
        // Clears leftovers from an earlier run with the same pid before creating the card's ext
        // and bkp directories.
        fs::remove_all(root);
        fs::create_directories(root / "card" / "ext");
        fs::create_directories(root / "card" / "bkp");
        board_settings_reset();
    }
    void TearDown() override {
        // Reset again after the test, because the settings were given a handler that captures this
        // test's locals.
        board_settings_reset();
        fs::remove_all(root);
    }
    fs::path root;
};

TEST_F(PowerRebootTest, HardwareRebootShutsStorageDownAndTheChargerResetsTheBoard) {
    BatteryModel battery;
    ChargerModel charger(battery);
    bool restarted = false;
    // The board's restart ends the simulation with status 77, which run_firmware returns. 77 tells
    // this path apart from a normal exit or a crash.
    board_settings().restart_handler = [&] {
        restarted = true;
        sim_kernel_exit(77);
    };
    // The board's own log output is discarded; the text checked below comes from run_firmware's
    // log argument.
    board_settings().log_sink = [](const uint8_t*, size_t) {};
    board_power_on();
    PendrixCardSettings card;
    card.root = (root / "card").string();
    // The card's storage lives under the temporary root created in SetUp.
    pendrix_card_configure(card);
    std::string log;
    test_support::FirmwareRunOptions options;
    options.hal_init = true;
    const int status = test_support::run_firmware(
        [&] {
            charger.attach();
            KivoThread* thread = kivo_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
            kivo_thread_start(thread);
            Power* power = static_cast<Power*>(kivo_record_open(RECORD_POWER));
            kivo_delay_ms(1500);
            // A hardware reboot must not return, because the restart handler exits the simulation
            // first.
            power_reboot(power, PowerRebootHardware);
            ADD_FAILURE() << "the reboot returned";
        },
        &log, options);
    // Detached after the run, from outside the firmware.
    charger.detach();
    EXPECT_EQ(status, 77) << log;
    EXPECT_TRUE(restarted);
    // Exactly one system-power reset from the charger model.
    EXPECT_EQ(charger.system_resets(), 1u);
    EXPECT_EQ(log.find("Should never happen"), std::string::npos) << log;
    // The storage service shut down before the charger was told to reset.
    EXPECT_NE(log.find("Storage shutdown done"), std::string::npos) << log;
    // The reset is the last write to the charger, at register 0x11.
    EXPECT_EQ(charger.writes().back().reg, 0x11);
}

} // namespace
