// The BQ25798 driver talking to the charger model over the I2C bus model, and the
// charger's own behaviour: registers, reset, watchdog, interrupt line, charge cycle.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/bq25798/bq25798.h"
#include "tests/hal/hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_i2c.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "models/board/board_i2c.h"
#include "models/charger/charger_model.h"

using pendrix::power::BatteryConfig;
using pendrix::power::BatteryModel;
using pendrix::power::ChargerConfig;
using pendrix::power::ChargerModel;

namespace {

KivoHalI2cBusHandle* const bus = &kivo_hal_i2c_handle_1;

class ChargerModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        board_settings_reset();
    }
};

// Runs body with the charger and battery attached to the board and the bus taken.
template<typename Body>
HalRunResult with_charger(ChargerModel& charger, Body body, const HalRunOptions& options = {}) {
    return hal_run(
        [&] {
        charger.attach();
        kivo_hal_i2c_acquire(bus);
        body();
        kivo_hal_i2c_release(bus);
        charger.detach();
        },
        options);
}

struct ExpectedWrite {
    uint8_t reg;
    std::vector<uint8_t> bytes;
};

TEST_F(ChargerModelTest, InitReadsPartNumberAndConfigurationWritesInOrder) {
    BatteryModel battery;
    ChargerModel charger(battery);
    bool alive = false;
    bool configured = false;
    const auto run = with_charger(charger, [&] {
        alive = bq25798_init(bus);
        EXPECT_TRUE(bq25798_reset(bus));
        configured = bq25798_set_cfg(bus);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(alive);
    EXPECT_TRUE(configured);
    EXPECT_NE(run.log.find("[bq25798] \033[0mret: 1 pn: 3 rev: 1"), std::string::npos) << run.log;
    const std::vector<ExpectedWrite> expected = {
        {0x09, {0x40}}, // register reset
        {0x10, {0x88}}, // watchdog reset, watchdog off (0x85 after reset)
        {0x28, {0xFE}},
        {0x29, {0xFF}},
        {0x2A, {0xFF}},
        {0x2B, {0xFF}},
        {0x2E, {0x80}},
        {0x11, {0x00}},
        {0x12, {0x10}},
        {0x14, {0xB4}}, // 0x16: EXTILIM cleared, IBAT and SFET set
        {0x17, {0x72}},
        {0x18, {0x34}},
        {0x06, {0x00, 0x32}}, // 500 mA, high byte first
    };
    ASSERT_EQ(charger.writes().size(), expected.size());
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(charger.writes()[i].reg, expected[i].reg) << i;
        EXPECT_EQ(charger.writes()[i].bytes, expected[i].bytes) << i;
    }
    EXPECT_EQ(charger.register_resets(), 1u);
    EXPECT_EQ(charger.reg(0x10), 0x80); // WD_RST clears itself
    EXPECT_EQ(charger.input_current_limit_ma(), 500u);
    EXPECT_TRUE(charger.adc_enabled());
    EXPECT_TRUE(charger.problems().empty());
}

TEST_F(ChargerModelTest, AbsentChargerAndWrongPartAreNotAlive) {
    BatteryModel battery;
    ChargerModel charger(battery);
    bool alive = true;
    const auto run = hal_run([&] {
        kivo_hal_i2c_acquire(bus);
        alive = bq25798_init(bus); // nothing on the bus
        kivo_hal_i2c_release(bus);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_FALSE(alive);
    EXPECT_NE(run.log.find("ret: 0 pn: 0 rev: 0"), std::string::npos) << run.log;
}

TEST_F(ChargerModelTest, LimitsAreWrittenInTheirRegisterFormats) {
    BatteryModel battery;
    ChargerModel charger(battery);
    const auto run = with_charger(charger, [&] {
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 1500));
        EXPECT_TRUE(bq25798_set_charge_voltage_limit(bus, 4200));
        EXPECT_TRUE(bq25798_set_input_current_limit(bus, 3000));
        EXPECT_TRUE(bq25798_charge_enable(bus, false));
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(charger.reg16(0x03), 150);
    EXPECT_EQ(charger.reg16(0x01), 420);
    EXPECT_EQ(charger.reg16(0x06), 300);
    EXPECT_EQ(charger.reg(0x0F), 0xA2 & ~0x20);
    EXPECT_EQ(charger.charge_current_limit_ma(), 1500u);
    EXPECT_TRUE(charger.problems().empty());
}

TEST_F(ChargerModelTest, LimitsBeyondTheChargerAreFatal) {
    struct Case {
        const char* name;
        bool (*call)(KivoHalI2cBusHandle*);
    };
    const Case cases[] = {
        {"input", [](KivoHalI2cBusHandle* h) { return bq25798_set_input_current_limit(h, 3310); }},
        {"charge current", [](KivoHalI2cBusHandle* h) { return bq25798_set_charge_current_limit(h, 5010); }},
        {"charge voltage", [](KivoHalI2cBusHandle* h) { return bq25798_set_charge_voltage_limit(h, 4210); }},
        {"switch mode", [](KivoHalI2cBusHandle* h) { return bq25798_power_switch(h, Bq25798PowerSwitch(4)); }},
        {"null handle", [](KivoHalI2cBusHandle*) { return bq25798_adc_enable(nullptr, true); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            hal_run_and_exit(
                [&] {
                    kivo_hal_i2c_acquire(bus);
                    c.call(bus);
                },
                HalRunOptions{.echo_stderr = true}),
            ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH), "kivo_check failed");
    }
}

TEST_F(ChargerModelTest, TransfersTakeTheBusTimeOfTheirBytes) {
    BatteryModel battery;
    ChargerModel charger(battery);
    uint64_t elapsed_ns = 0;
    uint64_t bit_ns = 0;
    const auto run = with_charger(charger, [&] {
        bit_ns = board_i2c_bit_ns(&board_i2c1);
        Bq25798ChargerStatus status;
        const uint64_t start = sim_kernel_now_ns();
        EXPECT_TRUE(bq25798_get_charger_status(bus, &status));
        elapsed_ns = sim_kernel_now_ns() - start;
    });
    ASSERT_EQ(run.status, 0) << run.log;
    // 400 kHz fast mode from the timing word at 160 MHz.
    EXPECT_EQ(bit_ns, 2262u);
    // Register write (start+address, register, stop) then a 5-byte read.
    const uint64_t bits = (10 + 9 + 1) + (10 + 5 * 9 + 1);
    EXPECT_GE(elapsed_ns, bits * bit_ns);
    EXPECT_LT(elapsed_ns, bits * bit_ns + 40000); // the driver's own polling adds little
}

TEST_F(ChargerModelTest, TheModelRefusesWhatThePartRefuses) {
    BatteryModel battery;
    ChargerModel charger(battery);
    bool beyond = true;
    bool read_only = false;
    const auto run = with_charger(charger, [&] {
        beyond = kivo_hal_i2c_write_reg_8(bus, BQ25798_ADDRESS, 0x49, 0x00, 50);
        read_only = kivo_hal_i2c_write_reg_8(bus, BQ25798_ADDRESS, 0x1B, 0xFF, 50);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_FALSE(beyond); // address NACKed
    EXPECT_TRUE(read_only); // acknowledged and ignored, as on the part
    ASSERT_EQ(charger.problems().size(), 2u);
    EXPECT_NE(charger.problems()[0].find("0x49 does not exist"), std::string::npos);
    EXPECT_NE(charger.problems()[1].find("read-only register 0x1B"), std::string::npos);
    EXPECT_NE(charger.reg(0x1B), 0xFF);
}

TEST_F(ChargerModelTest, RegisterResetAndWatchdogRestoreDefaults) {
    BatteryModel battery;
    ChargerModel charger(battery);
    uint16_t after_reset = 0;
    uint16_t before_watchdog = 0;
    uint32_t flags = 0;
    const auto run = with_charger(charger, [&] {
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 2000));
        EXPECT_TRUE(bq25798_reset(bus));
        after_reset = charger.reg16(0x03);
        // The watchdog runs after a reset (40 s): settings written then are lost when
        // nobody kicks it.
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 2000));
        kivo_hal_i2c_release(bus);
        kivo_delay_ms(39000);
        before_watchdog = charger.reg16(0x03);
        kivo_delay_ms(2000);
        kivo_hal_i2c_acquire(bus);
        EXPECT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(after_reset, 100); // 1 A
    EXPECT_EQ(before_watchdog, 200);
    EXPECT_EQ(charger.reg16(0x03), 100);
    EXPECT_TRUE(flags & Bq25798ChargerFlagWatchdog);
}

TEST_F(ChargerModelTest, AdcReportsTheBatteryAndInput) {
    BatteryConfig cell;
    cell.state_of_charge = 0.5;
    BatteryModel battery(cell);
    ChargerModel charger(battery);
    Bq25798AdcValues before{};
    Bq25798AdcValues values{};
    const auto run = with_charger(charger, [&] {
        EXPECT_TRUE(bq25798_reset(bus));
        EXPECT_TRUE(bq25798_set_cfg(bus));
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 1000));
        EXPECT_TRUE(bq25798_get_adc_values(bus, &before)); // no round finished yet
        kivo_hal_i2c_release(bus);
        kivo_delay_ms(500);
        kivo_hal_i2c_acquire(bus);
        EXPECT_TRUE(bq25798_get_adc_values(bus, &values));
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(before.bat_v, 0);
    // Half charged (3740 mV at rest), charging at 1 A through 100 mOhm; input limited to
    // 500 mA at 5 V: the charge current is what is left after the system's 300 mA.
    EXPECT_GT(values.bat_i, 0);
    EXPECT_LT(values.bat_i, 1000);
    EXPECT_NEAR(values.bat_v, 3740 + values.bat_i / 10, 3);
    EXPECT_EQ(values.usb_v, 5000);
    EXPECT_LE(values.usb_i, 500);
    EXPECT_NEAR(values.temp_bat_pct, 56.4, 0.1);
    EXPECT_GT(values.temp_charger, 29.9f);
}

// Counts falling edges of the charger's INT line through the pin interrupt.
void count_int(void* context) {
    ++*static_cast<int*>(context);
}

TEST_F(ChargerModelTest, UnmaskedFlagsPulseTheInterruptLine) {
    BatteryModel battery;
    ChargerModel charger(battery);
    int edges = 0;
    int edges_after_unplug = 0;
    int edges_after_charge_change = 0;
    uint32_t flags = 0;
    const auto run = with_charger(charger, [&] {
        kivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        kivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_int, &edges);
        EXPECT_TRUE(bq25798_reset(bus));
        EXPECT_TRUE(bq25798_set_cfg(bus));
        EXPECT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
        edges = 0;
        kivo_hal_i2c_release(bus);
        // Only VBUS present is unmasked: the unplug pulses INT, and the charge state
        // change that comes with it (CHG_STAT to 0) does not add another pulse later.
        charger.set_vbus(0);
        kivo_delay_ms(1);
        edges_after_unplug = edges;
        EXPECT_TRUE(kivo_hal_gpio_read(&gpio_bq25798_irq)); // released after the pulse
        kivo_hal_i2c_acquire(bus);
        EXPECT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
        EXPECT_TRUE(bq25798_charge_enable(bus, false));
        EXPECT_TRUE(bq25798_charge_enable(bus, true));
        kivo_hal_i2c_release(bus);
        kivo_delay_ms(300);
        edges_after_charge_change = edges;
        kivo_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
        kivo_hal_i2c_acquire(bus);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(edges_after_unplug, 1);
    EXPECT_TRUE(flags & Bq25798ChargerFlagVbusPresent);
    EXPECT_TRUE(flags & Bq25798ChargerFlagChargeStatus); // flagged though masked
    EXPECT_EQ(edges_after_charge_change, 1);
}

TEST_F(ChargerModelTest, ChargeCycleFollowsTheConfiguredLimits) {
    // A small cell from nearly empty: pre-charge, fast charge, taper, top-off, done.
    BatteryConfig cell;
    cell.capacity_mah = 20;
    cell.state_of_charge = 0.0;
    BatteryModel battery(cell);
    ChargerConfig config;
    config.system_load_ma = 100;
    ChargerModel charger(battery, config);
    Bq25798ChargerStatus status{};
    const auto run = with_charger(charger, [&] {
        EXPECT_TRUE(bq25798_reset(bus));
        EXPECT_TRUE(bq25798_set_cfg(bus));
        EXPECT_TRUE(bq25798_set_input_current_limit(bus, 3000));
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 1000));
        EXPECT_TRUE(bq25798_set_charge_voltage_limit(bus, 4100));
        // Top-off timer 15 min (0x0E bits 7:6 = 01).
        EXPECT_TRUE(kivo_hal_i2c_write_reg_8(bus, BQ25798_ADDRESS, 0x0E, 0x7D, 50));
        kivo_hal_i2c_release(bus);
        kivo_delay_ms(3600 * 1000);
        kivo_hal_i2c_acquire(bus);
        EXPECT_TRUE(bq25798_get_charger_status(bus, &status));
    }, HalRunOptions{.run_limit_us = 4000ull * 1000 * 1000});
    ASSERT_EQ(run.status, 0) << run.log;
    // Pre-charge while the cell is below 71.4 % of VREG, then fast charge, taper,
    // top-off and done.
    EXPECT_EQ(charger.charge_states(), (std::vector<uint8_t>{2, 3, 4, 6, 7}));
    EXPECT_EQ(bq25798_status_charge_state(&status), Bq25798ChargeStateDone);
    // The cell stops at VREG, not at the end of its curve.
    EXPECT_NEAR(battery.open_circuit_mv(), 4100, 45);
    EXPECT_EQ(charger.battery_current_ma(), 0);
    EXPECT_TRUE(charger.problems().empty());
}

TEST_F(ChargerModelTest, SystemPowerResetRestartsTheBoard) {
    BatteryModel battery;
    ChargerModel charger(battery);
    bool restarted = false;
    hal_test_settings().restart_handler = [&] { restarted = true; };
    const auto run = hal_run([&] {
        charger.attach();
        kivo_hal_i2c_acquire(bus);
        EXPECT_TRUE(bq25798_power_switch(bus, Bq25798PowerReset));
        kivo_hal_i2c_release(bus);
        kivo_delay_ms(100);
        ADD_FAILURE() << "the board did not restart";
    });
    EXPECT_TRUE(restarted);
    EXPECT_EQ(charger.system_resets(), 1u);
    EXPECT_EQ(charger.writes().back().reg, 0x11);
    EXPECT_EQ(charger.writes().back().bytes, std::vector<uint8_t>{0x47}); // 0x40 | reset | no delay
    (void)run;
}

} // namespace
