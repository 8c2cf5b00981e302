#pragma once
// Register-level model of the BQ25798 buck-boost charger: 7-bit address 0x6B (8-bit
// 0xD6) on I2C1, interrupt output on PC6, the battery (battery_model.h) behind it
// and VBUS from whatever source is plugged in.
//
// What the model does, where it follows the part:
//  - Registers 0x00 to 0x48 with the part's reset values (one cell, PROG unset);
//    part information 0x48 = 0x19 (part number 3, revision 1). 16-bit registers hold
//    their high byte at the lower address. Writes and reads auto-increment.
//  - A register address above 0x48 is not acknowledged (the part NACKs it and goes
//    idle); a byte written past 0x48 is not acknowledged either.
//  - Status (0x1B..0x1F), fault (0x20, 0x21), flag (0x22..0x27), ADC (0x31..0x47) and
//    part information are read-only: the part ignores writes to them; the model also
//    ignores them and reports each one as a problem, since no sound driver does it.
//  - REG_RST (0x09 bit 6) puts every register back to its reset value and clears
//    itself. WD_RST (0x10 bit 3) restarts the watchdog and clears itself. With the
//    watchdog on (0x10 bits 2:0, 40 s after reset) and not kicked in time, WD_STAT
//    and WD_FLAG are set and the charge settings (0x00..0x1A) return to their reset
//    values, as on the part.
//  - Flags are set when their status changes, are cleared by reading, and a flag
//    whose mask bit (0x28..0x2D) is clear pulls INT (open drain, PC6, board pull-up)
//    low for 256 us.
//  - Charge cycle, evaluated every 100 ms of virtual time and whenever VBUS changes,
//    while VBUS is present, a battery is present, EN_CHG (0x0F bit 5) is set and
//    HIZ (0x0F bit 2) is clear: trickle (CHG_STAT 1, 100 mA) below 2.2 V; pre-charge
//    (2, IPRECHG of 0x08) below VBAT_LOWV (0x08 bits 7:6: 15/62.2/66.7/71.4 % of
//    VREG); fast charge (3, ICHG of 0x03) until the cell's terminal voltage reaches
//    VREG (0x01); taper (4, constant voltage: the current falls as the cell fills)
//    until the current is at or below ITERM (0x09 bits 4:0 x 40 mA) with EN_TERM
//    (0x0F bit 1) set; top-off (6) for the top-off time of 0x0E bits 7:6 (15, 30 or
//    45 min; none at reset); done (7). Done restarts fast charge when the cell's
//    open-circuit voltage falls VRECHG (0x0A bits 3:0: 50 mV + n x 50 mV) below VREG.
//    The charge current is further limited by the input: IINDPM (0x06) at VBUS, a
//    converter efficiency of 90 %, after the system load (IINDPM_STAT when it binds).
//  - Without VBUS (or while not charging) the system load comes from the battery.
//  - ADC (0x2E): enabled by ADC_EN; a conversion round of every channel takes 9 x
//    the conversion time of ADC_SAMPLE (24, 12, 6 or 3 ms); continuous rounds follow
//    each other, a one-shot round (ADC_RATE) clears ADC_EN and sets ADC_DONE. Results
//    keep their last value while the ADC is off. IBUS and IBAT are two's complement.
//  - SDRV_CTRL (0x11 bits 2:1) = system power reset turns the system off and on: the
//    board restarts 100 us later (the board's restart hook). Shutdown and ship mode
//    are recorded but the simulated board keeps running (kinder than the part, which
//    cuts the system off when no adapter is present).
//
// Beyond the part: BC1.2 detection is not modelled (VBUS_STAT reads 0xB, powered
// from VBUS, while VBUS is present); no thermal behaviour (the die reads 30 C plus a
// little with the charge current, the thermistor 56.4 %); no OTG; the fault
// registers stay 0 unless a test sets them. Every problem the model sees (see above)
// is kept in problems() for the tests and the simulator to show.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/charger/battery_model.h"

namespace pendrix::power {

struct ChargerConfig {
    double system_load_ma = 300; // what the device draws from the system rail, at VBAT
    uint64_t step_us = 100000; // the charge cycle's evaluation period
    uint32_t vbus_mv = 5000; // 0: nothing plugged in
};

class ChargerModel {
public:
    static constexpr uint8_t kAddress7 = 0x6B;
    static constexpr uint8_t kRegisterCount = 0x49;

    struct Write {
        uint64_t time_us;
        uint8_t reg; // first register of the transaction
        std::vector<uint8_t> bytes;
    };

    ChargerModel(BatteryModel& battery, const ChargerConfig& config = {});
    ~ChargerModel();
    ChargerModel(const ChargerModel&) = delete;
    ChargerModel& operator=(const ChargerModel&) = delete;

    // Attaches to I2C1 and PC6 (after board_power_on) and starts the clock.
    void attach();
    void detach();

    // The adapter: VBUS in mV (0 unplugged).
    void set_vbus(uint32_t mv);
    uint32_t vbus_mv() const { return vbus_mv_; }
    void set_battery_present(bool present);
    // Sets fault status bits (tests); a fault that appears raises its flag.
    void set_fault(uint8_t fault_0, uint8_t fault_1);

    uint8_t reg(uint8_t address) const { return address < kRegisterCount ? regs_[address] : 0; }
    uint16_t reg16(uint8_t address) const { return uint16_t(reg(address) << 8 | reg(address + 1)); }
    uint8_t charge_state() const { return regs_[0x1C] >> 5; }
    uint32_t input_current_limit_ma() const;
    uint32_t charge_current_limit_ma() const;
    uint32_t charge_voltage_limit_mv() const;
    double battery_current_ma() const { return ibat_ma_; }
    double input_current_ma() const { return ibus_ma_; }
    bool adc_enabled() const { return regs_[0x2E] & 0x80; }

    // Every write transaction, in order.
    const std::vector<Write>& writes() const { return writes_; }
    const std::vector<std::string>& problems() const { return problems_; }
    unsigned interrupt_pulses() const { return interrupt_pulses_; }
    unsigned register_resets() const { return register_resets_; }
    unsigned system_resets() const { return system_resets_; }
    uint8_t power_switch_mode() const { return sdrv_mode_; }
    // Every CHG_STAT seen, in order (starting with the one at attach).
    const std::vector<uint8_t>& charge_states() const { return charge_states_; }

private:
    static bool on_start(void* context, bool read);
    static bool on_write(void* context, uint8_t byte);
    static uint8_t on_read(void* context);
    static void on_stop(void* context);
    static void step_event(void* context);
    static void adc_event(void* context);
    static void int_release_event(void* context);
    static void watchdog_event(void* context);
    static void system_reset_event(void* context);

    void reset_registers(uint8_t first, uint8_t last);
    void write_register(uint8_t address, uint8_t value);
    void after_write(uint8_t address);
    void evaluate(double seconds);
    void raise_flags(uint8_t flag_reg, uint8_t bits);
    void schedule_step();
    void schedule_adc();
    void restart_watchdog();
    void convert();
    void problem(const std::string& text);

    BatteryModel& battery_;
    ChargerConfig config_;
    uint8_t regs_[kRegisterCount]{};
    uint32_t vbus_mv_;
    bool attached_ = false;
    // I2C transaction.
    bool expect_address_ = false;
    bool writing_ = false;
    uint8_t pointer_ = 0;
    Write current_write_{};
    // Charge cycle.
    double ibat_ma_ = 0;
    double ibus_ma_ = 0;
    uint64_t last_eval_us_ = 0;
    uint64_t topoff_end_us_ = 0;
    SimKernelEventId step_id_ = 0;
    SimKernelEventId adc_id_ = 0;
    SimKernelEventId int_id_ = 0;
    SimKernelEventId wd_id_ = 0;
    bool int_low_ = false;
    uint8_t sdrv_mode_ = 0;

    std::vector<Write> writes_;
    std::vector<std::string> problems_;
    std::vector<uint8_t> charge_states_;
    unsigned interrupt_pulses_ = 0;
    unsigned register_resets_ = 0;
    unsigned system_resets_ = 0;
};

} // namespace pendrix::power
