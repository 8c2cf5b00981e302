/*
 * Emulates the charger as an I2C register file whose accesses drive a charge-cycle simulation on
 * the sim kernel's virtual clock. The bus callbacks move a register pointer, log write
 * transactions and pass each accepted write to after_write, which starts resets, the watchdog,
 * power-switch actions, re-evaluation or ADC scheduling. evaluate is the core: it books into the
 * battery the charge moved since its last call, chooses the next CHG_STAT, splits input power
 * between the system load and the battery, and then rewrites the status registers and raises flags
 * for whatever changed. Steps, ADC rounds, INT release and the watchdog are kernel events whose
 * ids detach cancels.
 */
#include "models/charger/charger_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/board/board.h"
#include "models/board/board_gpio.h"
#include "models/board/board_i2c.h"

namespace pendrix::power {

namespace {

constexpr uint8_t kLastRegister = 0x48;
constexpr uint64_t kIntPulseUs = 256;
constexpr uint64_t kSystemResetDelayUs = 100;
constexpr uint64_t kSystemResetLongDelayUs = 10000000; // SDRV_DLY clear: 10 s
constexpr double kConverterEfficiency = 0.9;
constexpr uint32_t kVbusPresentMv = 3400;
constexpr uint8_t kIntPin = 6; // PC6

// Reset values, one cell.
constexpr uint8_t kResetValues[0x49] = {
    /* 0x00 */ 0x04, 0x01, 0xA4, 0x00, 0x64, 0x24, 0x01, 0x2C,
    /* 0x08 */ 0xC3, 0x05, 0x23, 0x00, 0xDC, 0x4B, 0x3D, 0xA2,
    /* 0x10 */ 0x85, 0x40, 0x00, 0x00, 0x16, 0xAA, 0xC0, 0x7A,
    /* 0x18 */ 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x20 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x28 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,
    /* 0x30 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x38 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x40 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x48 */ 0x19,
};

// Writes to these addresses are reported and dropped by on_write. The range covers 0x1B..0x27 and
// everything from 0x31 up.
bool read_only(uint8_t address) {
    return (address >= 0x1B && address <= 0x27) || address >= 0x31;
}

// Registers that REG_RST and the watchdog put back (the settings).
bool is_setting(uint8_t address) {
    // 0x1B..0x27 and 0x31 and above are never restored, so REG_RST leaves status, flags and ADC
    // results as they are.
    return address <= 0x1A || (address >= 0x28 && address <= 0x30);
}

// Indexed by 0x10 bits 2:0. Entry 0 means no watchdog, and restart_watchdog then schedules
// nothing.
constexpr uint32_t kWatchdogMs[8] = {0, 500, 1000, 2000, 20000, 40000, 80000, 160000};
constexpr uint32_t kTopOffUs[4] = {0, 15u * 60 * 1000000, 30u * 60 * 1000000, 45u * 60 * 1000000};
// Per-channel conversion time in ms, indexed by 0x2E bits 5:4. One round covers all kAdcChannels
// channels.
constexpr uint32_t kAdcChannelMs[4] = {24, 12, 6, 3};
constexpr uint32_t kAdcChannels = 9;

} // namespace

ChargerModel::ChargerModel(BatteryModel& battery, const ChargerConfig& config)
    : battery_(battery), config_(config), vbus_mv_(config.vbus_mv) {
    // The registers start at reset values even before attach, so limits and reg() are meaningful
    // on a detached model.
    std::copy(std::begin(kResetValues), std::end(kResetValues), regs_);
}

ChargerModel::~ChargerModel() {
    detach();
}

void ChargerModel::attach() {
    static_assert(sizeof(kResetValues) == kRegisterCount);
    BoardI2cDevice device{};
    device.on_start = on_start;
    device.on_write = on_write;
    device.on_read = on_read;
    device.on_stop = on_stop;
    device.context = this;
    board_i2c_attach(&board_i2c1, kAddress7, &device);
    board_gpio_set_external_pull(&board_gpio_port_c, kIntPin, BoardGpioPullUp);
    attached_ = true;
    // Starting the evaluation clock at attach keeps the first evaluate(-1) from integrating the
    // time that passed before the model was live.
    last_eval_us_ = sim_kernel_now_us();
    charge_states_.clear();
    // Zero seconds sets the status registers for the initial VBUS and battery without moving
    // charge. The history it appends is then replaced by the single starting state.
    evaluate(0);
    charge_states_.assign(1, charge_state());
    // Nobody has read the power-on flags yet.
    restart_watchdog();
    schedule_step();
}

void ChargerModel::detach() {
    if(!attached_) return;
    board_i2c_attach(&board_i2c1, kAddress7, nullptr);
    // Each id is zeroed so that a later attach or another detach never cancels an event that has
    // already fired.
    for(SimKernelEventId* id : {&step_id_, &adc_id_, &int_id_, &wd_id_}) {
        if(*id) sim_kernel_cancel(*id);
        *id = 0;
    }
    attached_ = false;
}

void ChargerModel::problem(const std::string& text) {
    char head[48];
    // Prefixes the virtual time in seconds with millisecond resolution. For example, 1.5 s gives
    // "1.500 s: ".
    std::snprintf(head, sizeof(head), "%.3f s: ", double(sim_kernel_now_us()) / 1e6);
    problems_.push_back(head + text);
}

// ---- I2C ----

bool ChargerModel::on_start(void* context, bool read) {
    auto* self = static_cast<ChargerModel*>(context);
    self->writing_ = !read;
    // After a write start the first byte is the register address. A read start keeps pointer_ from
    // the previous write, which gives the usual address-write, repeated-start read sequence.
    self->expect_address_ = !read;
    if(!read) self->current_write_ = Write{sim_kernel_now_us(), 0, {}};
    return true;
}

bool ChargerModel::on_write(void* context, uint8_t byte) {
    auto* self = static_cast<ChargerModel*>(context);
    char text[96];
    if(self->expect_address_) {
        self->expect_address_ = false;
        // Rejecting the address also clears writing_, so on_stop logs nothing for this
        // transaction.
        if(byte > kLastRegister) {
            std::snprintf(text, sizeof(text), "register address 0x%02X does not exist (NACK)", byte);
            self->problem(text);
            self->writing_ = false;
            return false;
        }
        self->pointer_ = byte;
        self->current_write_.reg = byte;
        return true;
    }
    // pointer_ is a uint8_t that auto-increments to 0x49 after the last register, and this check
    // stops the data bytes there.
    if(self->pointer_ > kLastRegister) {
        std::snprintf(text, sizeof(text), "write past the last register (NACK)");
        self->problem(text);
        return false;
    }
    // Bytes are logged before the read-only check, so writes() shows what the driver sent even
    // when the model dropped it.
    self->current_write_.bytes.push_back(byte);
    const uint8_t address = self->pointer_++;
    if(read_only(address)) {
        std::snprintf(text, sizeof(text), "write of 0x%02X to read-only register 0x%02X ignored", byte, address);
        self->problem(text);
        return true;
    }
    self->write_register(address, byte);
    return true;
}

uint8_t ChargerModel::on_read(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    if(self->pointer_ > kLastRegister) {
        self->problem("read past the last register");
        return 0;
    }
    const uint8_t address = self->pointer_++;
    // The status registers are refreshed first, so a read sees current values rather than those
    // from the last periodic step.
    if(address == 0x1B || address == 0x1C || address == 0x1D || address == 0x1E) self->evaluate(-1);
    const uint8_t value = self->regs_[address];
    // The value is captured before clearing, so the reader gets the flags once and the next read
    // returns 0.
    if(address >= 0x22 && address <= 0x27) self->regs_[address] = 0; // flags clear on read
    return value;
}

void ChargerModel::on_stop(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    // Only transactions with data bytes are logged. An address-only write that sets the pointer
    // before a read does not appear in writes().
    if(self->writing_ && !self->current_write_.bytes.empty()) self->writes_.push_back(self->current_write_);
    self->writing_ = false;
    self->expect_address_ = false;
}

void ChargerModel::write_register(uint8_t address, uint8_t value) {
    regs_[address] = value;
    after_write(address);
}

void ChargerModel::after_write(uint8_t address) {
    switch(address) {
    case 0x09:
        if(regs_[0x09] & 0x40) {
            register_resets_++;
            // Only setting registers are restored, as is_setting filters them. The watchdog
            // restarts under the restored timer setting and the new limits take effect at once.
            reset_registers(0x00, kLastRegister);
            restart_watchdog();
            evaluate(-1);
        }
        break;
    case 0x10:
        // The bit is cleared after the write, so reading 0x10 never shows it set.
        regs_[0x10] &= ~0x08; // WD_RST clears itself
        restart_watchdog();
        break;
    case 0x11: {
        // Bits 2:1 give the power-switch mode, and 0 leaves the recorded mode alone. For mode 3,
        // bit 0 picks a restart after 100 us instead of 10 s.
        const uint8_t mode = (regs_[0x11] >> 1) & 0x03;
        if(mode != 0) {
            sdrv_mode_ = mode;
            if(mode == 3) {
                const bool now = regs_[0x11] & 0x01;
                sim_kernel_schedule_in(now ? kSystemResetDelayUs : kSystemResetLongDelayUs, system_reset_event, this);
            }
        }
        break;
    }
    case 0x0F:
        evaluate(-1);
        break;
    case 0x2E:
        // Any write to ADC control may start a round. schedule_adc ignores it while one is already
        // pending or the ADC is off.
        schedule_adc();
        break;
    default:
        break;
    }
}

void ChargerModel::reset_registers(uint8_t first, uint8_t last) {
    for(unsigned a = first; a <= last; a++) {
        if(is_setting(uint8_t(a))) regs_[a] = kResetValues[a];
    }
}

// ---- Limits ----

uint32_t ChargerModel::input_current_limit_ma() const {
    // Takes the low 9 bits of the 16-bit register in 10 mA steps. For example, a raw 300 gives
    // 3000 mA, and a raw 5 is raised to 100 mA.
    return std::clamp<uint32_t>((reg16(0x06) & 0x1FF) * 10u, 100u, 3300u);
}

uint32_t ChargerModel::charge_current_limit_ma() const {
    return std::clamp<uint32_t>((reg16(0x03) & 0x1FF) * 10u, 50u, 5000u);
}

uint32_t ChargerModel::charge_voltage_limit_mv() const {
    return std::clamp<uint32_t>((reg16(0x01) & 0x7FF) * 10u, 3000u, 18800u);
}

// ---- Flags and the interrupt line ----

void ChargerModel::raise_flags(uint8_t flag_reg, uint8_t bits) {
    if(!bits) return;
    regs_[flag_reg] |= bits;
    // Each flag register's mask is six addresses later, so 0x22 pairs with 0x28. Only a bit that
    // is set and unmasked pulses INT.
    const uint8_t mask = regs_[flag_reg + 6];
    if(!(bits & ~mask) || !attached_) return;
    interrupt_pulses_++;
    // Pulses are counted even while INT is already low, but only one release event is pending at a
    // time.
    if(int_low_) return; // already pulsing
    int_low_ = true;
    board_gpio_drive(&board_gpio_port_c, kIntPin, BoardGpioDriveLow);
    int_id_ = sim_kernel_schedule_in(kIntPulseUs, int_release_event, this);
}

void ChargerModel::int_release_event(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    self->int_id_ = 0;
    self->int_low_ = false;
    board_gpio_drive(&board_gpio_port_c, kIntPin, BoardGpioDriveRelease);
}

// ---- The charge cycle ----

void ChargerModel::evaluate(double seconds) {
    const uint64_t now = sim_kernel_now_us();
    // A negative argument means the time elapsed since the previous evaluation. The battery is
    // integrated with the current chosen last time before anything changes, so callers evaluate
    // before altering an input.
    if(seconds < 0) seconds = double(now - last_eval_us_) / 1e6;
    last_eval_us_ = now;
    battery_.integrate(ibat_ma_, seconds);

    const bool vbus = vbus_mv_ >= kVbusPresentMv;
    const bool bat = battery_.present();
    const uint8_t ctrl0 = regs_[0x0F];
    // Charging needs VBUS, a battery, EN_CHG set and HIZ clear. Otherwise the current stays 0 and
    // only the load split below applies.
    const bool can_charge = vbus && bat && (ctrl0 & 0x20) && !(ctrl0 & 0x04);
    const double vreg = charge_voltage_limit_mv();
    const double ichg = charge_current_limit_ma();
    const double ocv = battery_.open_circuit_mv();
    const double r = battery_.resistance_ohm();
    // The terminating current is never below 40 mA, even for a register value of 0.
    const double iterm = std::max(40.0, double(regs_[0x09] & 0x1F) * 40.0);
    static constexpr double kLowvPct[4] = {0.15, 0.622, 0.667, 0.714};
    // For example, bits 7:6 = 3 with VREG 4200 mV put the pre-charge threshold at about 2999 mV.
    const double lowv = vreg * kLowvPct[regs_[0x08] >> 6];
    uint8_t chg = charge_state();
    uint8_t next = 0;
    double current = 0;

    if(can_charge) {
        // mV divided by Ω gives mA. For example, VREG 4200, OCV 4100 and 0.1 Ω give 1000 mA, and
        // the taper current falls as the OCV rises.
        const double cv_current = std::max(0.0, (vreg - ocv) / r);
        if(chg == 7) {
            const double vrechg = 50.0 + double(regs_[0x0A] & 0x0F) * 50.0;
            // Done holds until the cell sags by VRECHG. For example, with n = 2 (150 mV) and VREG
            // 4200, fast charge restarts below 4050 mV.
            next = ocv < vreg - vrechg ? 3 : 7;
        } else if(chg == 6) {
            // Top-off ends by time alone, using the deadline set when taper hit ITERM.
            next = now >= topoff_end_us_ ? 7 : 6;
        } else if(ocv < 2200) {
            next = 1;
        } else if(ocv < lowv) {
            next = 2;
        } else {
            // Termination is checked only from taper. With a top-off time of 0 the state goes
            // straight to done.
            next = cv_current > ichg ? 3 : 4;
            if(next == 4 && cv_current <= iterm && (ctrl0 & 0x02)) {
                const uint32_t topoff = kTopOffUs[regs_[0x0E] >> 6];
                if(topoff) {
                    next = 6;
                    topoff_end_us_ = now + topoff;
                } else {
                    next = 7;
                }
            }
        }
        switch(next) {
        case 1: current = 100; break;
        // IPRECHG is 0x08 bits 5:0 in 40 mA steps, with a floor of 40 mA.
        case 2: current = std::max(40.0, double(regs_[0x08] & 0x3F) * 40.0); break;
        case 3: current = ichg; break;
        case 4:
        case 6: current = std::min(ichg, cv_current); break;
        default: current = 0; break;
        }
    }

    // The input's share: the system load first, then the charge current, within IINDPM.
    double vsys = bat ? std::max(battery_.terminal_mv(current), 3500.0) : 3700.0;
    double ibus = 0;
    bool iindpm = false;
    if(vbus) {
        // For example, 5000 mV at a 3000 mA limit and 90 % efficiency gives 13500 mW for the
        // system and the charge together.
        const double available_mw = double(vbus_mv_) * input_current_limit_ma() / 1000.0 * kConverterEfficiency;
        const double sys_mw = config_.system_load_ma * vsys / 1000.0;
        const double charge_mw = current * battery_.terminal_mv(current) / 1000.0;
        if(sys_mw + charge_mw > available_mw) {
            iindpm = true;
            const double room_mw = std::max(0.0, available_mw - sys_mw);
            // When the input cannot cover both, the charge current shrinks to the power left after
            // the system load.
            current = std::min(current, room_mw * 1000.0 / std::max(1.0, battery_.terminal_mv(current)));
            if(room_mw <= 0) {
                // The battery supplements the input.
                current = -(sys_mw - available_mw) * 1000.0 / std::max(1.0, battery_.terminal_mv(0));
            }
        }
        // Input current is the delivered power divided by VBUS and efficiency, capped at IINDPM. A
        // negative battery current contributes nothing here.
        ibus = std::min<double>(input_current_limit_ma(),
                                (sys_mw + std::max(0.0, current) * battery_.terminal_mv(current) / 1000.0) /
                                    (double(vbus_mv_) / 1000.0) / kConverterEfficiency);
    } else if(bat) {
        // Without VBUS the battery carries the whole system load as a discharge.
        current = -config_.system_load_ma;
    }
    if(!bat) current = 0;
    ibat_ma_ = current;
    ibus_ma_ = ibus;

    // Status and flags.
    uint8_t s0 = regs_[0x1B] & 0x20; // WD_STAT stays until read... kept as set by the watchdog
    if(vbus) s0 |= 0x01 | 0x08; // VBUS present, power good
    if(iindpm) s0 |= 0x80;
    // CHG_STAT goes in bits 7:5. With VBUS present, bits 4:1 read 0xB whether or not charging is
    // allowed.
    const uint8_t s1 = uint8_t((next << 5) | (vbus ? (0x0B << 1) : 0));
    uint8_t s2 = regs_[0x1D] & ~0x01;
    if(bat) s2 |= 0x01;
    // Flags come from comparing the old status with the new before it is stored, so this must run
    // before the writes below. Bit 5 (WD_STAT) is excluded because watchdog_event flags it itself.
    const uint8_t f0 = uint8_t((regs_[0x1B] ^ s0) & 0xDF); // VBUS, AC, PG, POORSRC, VINDPM, IINDPM
    uint8_t f1 = 0;
    if((regs_[0x1C] ^ s1) & 0xE0) f1 |= 0x80; // CHG_FLAG
    if((regs_[0x1C] ^ s1) & 0x1E) f1 |= 0x10; // VBUS_FLAG
    if((regs_[0x1D] ^ s2) & 0x01) f1 |= 0x02; // VBAT_PRESENT_FLAG
    regs_[0x1B] = s0;
    regs_[0x1C] = s1;
    regs_[0x1D] = s2;
    // The history gains an entry only when CHG_STAT changes, and only while the model is attached.
    if(attached_ && (charge_states_.empty() || charge_states_.back() != next)) charge_states_.push_back(next);
    raise_flags(0x22, f0);
    raise_flags(0x23, f1);
}

void ChargerModel::schedule_step() {
    // Each step reschedules the next one from the step handler, so there is one step event at a
    // time and its id is what detach cancels.
    step_id_ = sim_kernel_schedule_in(config_.step_us, step_event, this);
}

void ChargerModel::step_event(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    self->step_id_ = 0;
    self->evaluate(-1);
    self->schedule_step();
}

void ChargerModel::set_vbus(uint32_t mv) {
    // Books the time elapsed under the old VBUS, then re-evaluates at once under the new one
    // without moving more charge.
    if(attached_) evaluate(-1);
    vbus_mv_ = mv;
    if(attached_) evaluate(0);
}

void ChargerModel::set_battery_present(bool present) {
    if(attached_) evaluate(-1);
    battery_.set_present(present);
    if(attached_) evaluate(0);
}

void ChargerModel::set_fault(uint8_t fault_0, uint8_t fault_1) {
    // Only bits that go from 0 to 1 raise flags. Clearing a fault bit raises nothing.
    const uint8_t rise_0 = fault_0 & ~regs_[0x20];
    const uint8_t rise_1 = fault_1 & ~regs_[0x21];
    regs_[0x20] = fault_0;
    regs_[0x21] = fault_1;
    raise_flags(0x26, rise_0);
    raise_flags(0x27, rise_1);
}

// ---- ADC ----

void ChargerModel::schedule_adc() {
    if(!attached_ || adc_id_ || !adc_enabled()) return;
    // For example, sample setting 0 takes 24 ms × 9 channels, a 216 ms round.
    const uint64_t round_us = uint64_t(kAdcChannelMs[(regs_[0x2E] >> 4) & 0x03]) * kAdcChannels * 1000;
    adc_id_ = sim_kernel_schedule_in(round_us, adc_event, this);
}

void ChargerModel::adc_event(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    self->adc_id_ = 0;
    if(!self->adc_enabled()) return;
    self->convert();
    // Bit 6 marks a one-shot round, which turns the ADC off, sets ADC_DONE and flags it. A
    // continuous round schedules the next one.
    if(self->regs_[0x2E] & 0x40) {
        // One-shot: done.
        self->regs_[0x2E] &= ~0x80;
        self->regs_[0x1E] |= 0x20;
        self->raise_flags(0x24, 0x20);
        return;
    }
    self->schedule_adc();
}

void ChargerModel::convert() {
    evaluate(-1);
    auto put = [this](uint8_t address, int32_t value) {
        // Stores each value as big-endian 16-bit two's complement, saturated at the int16 range.
        // For example, -300 mA becomes 0xFE then 0xD4.
        const uint16_t v = uint16_t(int16_t(std::clamp<int32_t>(value, -32768, 32767)));
        regs_[address] = uint8_t(v >> 8);
        regs_[address + 1] = uint8_t(v & 0xFF);
    };
    const double vbat = battery_.terminal_mv(ibat_ma_);
    put(0x31, int32_t(std::lround(ibus_ma_)));
    put(0x33, int32_t(std::lround(ibat_ma_)));
    put(0x35, int32_t(vbus_mv_));
    put(0x37, int32_t(vbus_mv_));
    put(0x39, 0);
    put(0x3B, int32_t(std::lround(vbat)));
    // With VBUS present this reports the battery voltage raised to at least 3500 mV, plus 50 mV.
    put(0x3D, int32_t(std::lround(vbus_mv_ >= kVbusPresentMv ? std::max(vbat, 3500.0) + 50 : vbat)));
    put(0x3F, int32_t(std::lround(56.4 / 0.0976563)));
    // The die reading doubles 30 plus the charge current divided by 250. For example, 1000 mA
    // charging gives 68.
    put(0x41, int32_t(std::lround((30.0 + std::max(0.0, ibat_ma_) / 250.0) * 2.0)));
}

// ---- Watchdog and power switch ----

void ChargerModel::restart_watchdog() {
    // Restarting always replaces any pending timeout, so kicking the watchdog postpones expiry by
    // a full period from now.
    if(wd_id_) sim_kernel_cancel(wd_id_);
    wd_id_ = 0;
    const uint32_t ms = kWatchdogMs[regs_[0x10] & 0x07];
    if(attached_ && ms) wd_id_ = sim_kernel_schedule_in(uint64_t(ms) * 1000, watchdog_event, this);
}

void ChargerModel::watchdog_event(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    self->wd_id_ = 0;
    // Only the charge settings 0x00..0x1A return to reset values; the mask and ADC registers are
    // kept. Evaluating afterwards applies the restored limits.
    self->reset_registers(0x00, 0x1A);
    self->regs_[0x1B] |= 0x20;
    self->raise_flags(0x22, 0x20);
    self->evaluate(-1);
    self->restart_watchdog();
}

void ChargerModel::system_reset_event(void* context) {
    auto* self = static_cast<ChargerModel*>(context);
    self->system_resets_++;
    // Clears the mode bits and the recorded mode before the board restarts, so the request is not
    // seen again afterwards.
    self->regs_[0x11] &= ~0x06;
    self->sdrv_mode_ = 0;
    board_restart();
}

} // namespace pendrix::power
