/*
 * Drives the charger through three register helpers that supply the fixed bus address and timeout;
 * a read of several bytes fetches consecutive registers from the given one. Settings that share a
 * register with other fields go through update_reg, read then written, so the other bits keep
 * their values, while whole-register writes replace every bit. Measurements arrive as big-endian
 * 16-bit pairs, interrupt flags as one little-endian word.
 */
#include "drivers/bq25798/bq25798.h"

#include "kivo/core/check.h"
#include "kivo/core/log.h"

#define TAG "bq25798"

static bool read_regs(KivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    kivo_check(handle);
    return kivo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, size, BQ25798_TIMEOUT_MS);
}

static bool write_reg_8(KivoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    kivo_check(handle);
    return kivo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

static bool write_reg_16(KivoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    kivo_check(handle);
    return kivo_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

// Read-modify-write of one register: bits in `clear` cleared, then bits in `set` set.
static bool update_reg(KivoHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    // If the read fails nothing is written, so the register keeps its value.
    uint8_t value = 0;
    if(!read_regs(handle, reg, &value, 1)) return false;
    value = static_cast<uint8_t>((value & ~clear) | set);
    return write_reg_8(handle, reg, value);
}

// High byte first: bytes 0x0F, 0xA0 give 4000.
static uint16_t be16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

bool bq25798_init(KivoHalI2cBusHandle* handle) {
    uint8_t info = 0;
    const bool ret = read_regs(handle, BQ25798_REG_PART_INFORMATION, &info, 1);
    // Bits 5:3 hold the part number and bits 2:0 the revision; a failed read leaves info at 0, so
    // pn is 0 and the part check fails as well.
    const unsigned pn = (info >> 3) & 0x07;
    const unsigned rev = info & 0x07;
    KIVO_LOG_I(TAG, "ret: %u pn: %u rev: %u", ret ? 1u : 0u, pn, rev);
    return ret && pn == BQ25798_PART_NUMBER;
}

bool bq25798_reset(KivoHalI2cBusHandle* handle) {
    // A full write, so the register's other bits become 0 along with the reset bit.
    return write_reg_8(handle, BQ25798_REG_TERMINATION_CONTROL, BQ25798_REG_RST);
}

bool bq25798_set_cfg(KivoHalI2cBusHandle* handle) {
    // Each step runs even after one fails; &= only records that something failed, so the
    // configuration gets as far as the bus allows.
    bool ok = true;
    // Watchdog reset, watchdog off.
    ok &= update_reg(handle, BQ25798_REG_CHARGER_CONTROL_1, 0x07, 0x08);
    // Of the status interrupts only VBUS present stays enabled.
    ok &= write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0, 0xFE);
    ok &= write_reg_8(handle, BQ25798_REG_CHARGER_MASK_1, 0xFF);
    ok &= write_reg_8(handle, BQ25798_REG_CHARGER_MASK_2, 0xFF);
    ok &= write_reg_8(handle, BQ25798_REG_CHARGER_MASK_3, 0xFF);
    ok &= write_reg_8(handle, BQ25798_REG_ADC_CONTROL, BQ25798_ADC_EN);
    ok &= write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, 0x00);
    // These bit changes keep the other fields of their registers; the NTC registers below are
    // written whole.
    ok &= update_reg(handle, BQ25798_REG_CHARGER_CONTROL_3, 0x00, 1u << 4);
    ok &= update_reg(handle, BQ25798_REG_CHARGER_CONTROL_5, 1u << 1, (1u << 5) | (1u << 7));
    ok &= write_reg_8(handle, BQ25798_REG_NTC_CONTROL_0, 0x72);
    ok &= write_reg_8(handle, BQ25798_REG_NTC_CONTROL_1, 0x34);
    // Written as 50, in 10 mA steps.
    ok &= bq25798_set_input_current_limit(handle, 500);
    if(!ok) KIVO_LOG_E(TAG, "Configuration incomplete");
    return ok;
}

bool bq25798_adc_enable(KivoHalI2cBusHandle* handle, bool enabled) {
    return write_reg_8(handle, BQ25798_REG_ADC_CONTROL, enabled ? BQ25798_ADC_EN : 0x00);
}

bool bq25798_get_charger_status(KivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    kivo_check(status);
    uint8_t bytes[5];
    if(!read_regs(handle, BQ25798_REG_CHARGER_STATUS_0, bytes, sizeof(bytes))) return false;
    status->status_0 = bytes[0];
    status->status_1 = bytes[1];
    status->status_2 = bytes[2];
    status->status_3 = bytes[3];
    status->status_4 = bytes[4];
    return true;
}

bool bq25798_get_charger_fault(KivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    kivo_check(fault);
    uint8_t bytes[2];
    if(!read_regs(handle, BQ25798_REG_FAULT_STATUS_0, bytes, sizeof(bytes))) return false;
    fault->fault_0 = bytes[0];
    fault->fault_1 = bytes[1];
    return true;
}

bool bq25798_get_charger_irq_flags(KivoHalI2cBusHandle* handle, uint32_t* flags) {
    kivo_check(flags);
    uint8_t bytes[4];
    // Register 0x22 fills the low byte, so bit n of register 0x22 + k becomes bit 8k + n, the
    // layout of Bq25798ChargerFlag.
    if(!read_regs(handle, BQ25798_REG_CHARGER_FLAG_0, bytes, sizeof(bytes))) return false;
    *flags = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
    return true;
}

bool bq25798_get_adc_values(KivoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    kivo_check(values);
    uint8_t currents[6]; // IBUS, IBAT, VBUS
    // Two bursts, 0x31 to 0x36 and 0x3B to 0x42; the registers between are not read.
    uint8_t rest[8]; // VBAT, VSYS, TS, TDIE
    if(!read_regs(handle, BQ25798_REG_IBUS_ADC, currents, sizeof(currents))) return false;
    if(!read_regs(handle, BQ25798_REG_VBAT_ADC, rest, sizeof(rest))) return false;
    values->usb_i = be16(&currents[0]);
    // IBAT is two's complement, so 0xFF9C reads as -100.
    values->bat_i = static_cast<int16_t>(be16(&currents[2]));
    values->usb_v = be16(&currents[4]);
    values->bat_v = be16(&rest[0]);
    values->sys_v = be16(&rest[2]);
    // 0.0976563 percent per count: raw 512 gives 50.0; the die temperature is signed at 0.5 degree
    // per count, so 0xFFFE gives -1.0.
    values->temp_bat_pct = float(be16(&rest[4])) * 0.0976563f;
    values->temp_charger = float(static_cast<int16_t>(be16(&rest[6]))) * 0.5f;
    return true;
}

bool bq25798_set_input_current_limit(KivoHalI2cBusHandle* handle, uint32_t current_ma) {
    kivo_check(current_ma <= 3300);
    // Integer division truncates to 10 mA steps: 505 mA is written as 50, that is 500 mA.
    return write_reg_16(handle, BQ25798_REG_INPUT_CURRENT_LIMIT, static_cast<uint16_t>(current_ma / 10));
}

bool bq25798_set_charge_current_limit(KivoHalI2cBusHandle* handle, uint32_t current_ma) {
    kivo_check(current_ma <= 5000);
    return write_reg_16(handle, BQ25798_REG_CHARGE_CURRENT_LIMIT, static_cast<uint16_t>((current_ma / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(KivoHalI2cBusHandle* handle, uint32_t voltage_mv) {
    kivo_check(voltage_mv <= 4200);
    // 4200 mV gives 420 within the 11-bit field; 4199 truncates to 419, that is 4190 mV.
    return write_reg_16(handle, BQ25798_REG_CHARGE_VOLTAGE_LIMIT, static_cast<uint16_t>((voltage_mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(KivoHalI2cBusHandle* handle, bool enabled) {
    // EN_CHG is cleared, then set again only when enabling; the register's other bits stay.
    return update_reg(handle, BQ25798_REG_CHARGER_CONTROL_0, BQ25798_EN_CHG, enabled ? BQ25798_EN_CHG : 0);
}

bool bq25798_power_switch(KivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    kivo_check(mode <= Bq25798PowerReset);
    // Bits 2:0 are replaced by bit 0 set and the mode in bits 2:1, so Bq25798PowerOff (2) gives
    // 0x05 and Bq25798PowerReset (3) gives 0x07.
    return update_reg(handle, BQ25798_REG_CHARGER_CONTROL_2, 0x07, static_cast<uint8_t>(0x01 | (mode << 1)));
}
