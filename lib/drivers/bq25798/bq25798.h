#pragma once
// BQ25798 buck-boost battery charger on I2C (8-bit address 0xD6). Every operation
// takes the bus handle, which the caller has acquired; a transfer that the charger
// does not acknowledge within 50 ms makes the operation return false.
#include <stdbool.h>
#include <stdint.h>

#include "kivo_hal/kivo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6
#define BQ25798_TIMEOUT_MS 50

// Register addresses.
#define BQ25798_REG_CHARGE_VOLTAGE_LIMIT 0x01
#define BQ25798_REG_CHARGE_CURRENT_LIMIT 0x03
#define BQ25798_REG_INPUT_CURRENT_LIMIT 0x06
#define BQ25798_REG_TERMINATION_CONTROL 0x09
#define BQ25798_REG_CHARGER_CONTROL_0 0x0F
#define BQ25798_REG_CHARGER_CONTROL_1 0x10
#define BQ25798_REG_CHARGER_CONTROL_2 0x11
#define BQ25798_REG_CHARGER_CONTROL_3 0x12
#define BQ25798_REG_CHARGER_CONTROL_5 0x14
#define BQ25798_REG_NTC_CONTROL_0 0x17
#define BQ25798_REG_NTC_CONTROL_1 0x18
#define BQ25798_REG_CHARGER_STATUS_0 0x1B
#define BQ25798_REG_CHARGER_STATUS_1 0x1C
#define BQ25798_REG_CHARGER_STATUS_2 0x1D
#define BQ25798_REG_FAULT_STATUS_0 0x20
#define BQ25798_REG_CHARGER_FLAG_0 0x22
#define BQ25798_REG_CHARGER_MASK_0 0x28
#define BQ25798_REG_CHARGER_MASK_1 0x29
#define BQ25798_REG_CHARGER_MASK_2 0x2A
#define BQ25798_REG_CHARGER_MASK_3 0x2B
#define BQ25798_REG_ADC_CONTROL 0x2E
#define BQ25798_REG_IBUS_ADC 0x31
#define BQ25798_REG_VBAT_ADC 0x3B
#define BQ25798_REG_PART_INFORMATION 0x48

#define BQ25798_REG_RST 0x40 // register 0x09: reset every register to its default
#define BQ25798_EN_CHG (1u << 5) // register 0x0F
#define BQ25798_ADC_EN 0x80 // register 0x2E, continuous conversion
#define BQ25798_PART_NUMBER 3

// Registers 0x1B to 0x1F.
typedef struct {
    uint8_t status_0; // bit 0 VBUS present, bit 3 power good
    uint8_t status_1; // bits 7:5 CHG_STAT, bits 4:1 VBUS_STAT, bit 0 BC1.2 done
    uint8_t status_2; // bit 0 battery present
    uint8_t status_3;
    uint8_t status_4;
} Bq25798ChargerStatus;

// Registers 0x20 and 0x21.
typedef struct {
    uint8_t fault_0;
    uint8_t fault_1;
} Bq25798ChargerFault;

// Charge state, CHG_STAT (register 0x1C bits 7:5).
typedef enum : uint8_t {
    Bq25798ChargeStateNotCharging = 0,
    Bq25798ChargeStateTrickle = 1,
    Bq25798ChargeStatePreCharge = 2,
    Bq25798ChargeStateFastCharge = 3,
    Bq25798ChargeStateTaper = 4,
    Bq25798ChargeStateTopOff = 6,
    Bq25798ChargeStateDone = 7,
} Bq25798ChargeState;

static inline bool bq25798_status_vbus_present(const Bq25798ChargerStatus* status) {
    return status->status_0 & 0x01;
}
static inline bool bq25798_status_battery_present(const Bq25798ChargerStatus* status) {
    return status->status_2 & 0x01;
}
static inline uint8_t bq25798_status_charge_state(const Bq25798ChargerStatus* status) {
    return status->status_1 >> 5;
}

typedef struct {
    uint16_t bat_v; // mV
    int16_t bat_i; // mA, positive while charging
    uint16_t usb_v; // mV
    uint16_t usb_i; // mA
    uint16_t sys_v; // mV
    float temp_bat_pct; // thermistor, percent of the reference
    float temp_charger; // die, degrees Celsius
} Bq25798AdcValues;

// Interrupt flags, registers 0x22 to 0x25 as one little-endian word.
typedef enum : uint32_t {
    Bq25798ChargerFlagVbusPresent = 1u << 0,
    Bq25798ChargerFlagAc1Present = 1u << 1,
    Bq25798ChargerFlagAc2Present = 1u << 2,
    Bq25798ChargerFlagPowerGood = 1u << 3,
    Bq25798ChargerFlagPoorSource = 1u << 4,
    Bq25798ChargerFlagWatchdog = 1u << 5,
    Bq25798ChargerFlagVindpm = 1u << 6,
    Bq25798ChargerFlagIindpm = 1u << 7,
    Bq25798ChargerFlagBc12Done = 1u << 8,
    Bq25798ChargerFlagVbatPresent = 1u << 9,
    Bq25798ChargerFlagThermalRegulation = 1u << 10,
    Bq25798ChargerFlagVbusStatus = 1u << 12,
    Bq25798ChargerFlagIcoStatus = 1u << 14,
    Bq25798ChargerFlagChargeStatus = 1u << 15,
    Bq25798ChargerFlagTopOffTimer = 1u << 16,
    Bq25798ChargerFlagPreChargeTimer = 1u << 17,
    Bq25798ChargerFlagTrickleChargeTimer = 1u << 18,
    Bq25798ChargerFlagFastChargeTimer = 1u << 19,
    Bq25798ChargerFlagVsysMinRegulation = 1u << 20,
    Bq25798ChargerFlagAdcDone = 1u << 21,
    Bq25798ChargerFlagDpDmDone = 1u << 22,
    Bq25798ChargerFlagThermalShutdown = 1u << 24,
    Bq25798ChargerFlagThermalWarm = 1u << 25,
    Bq25798ChargerFlagThermalCool = 1u << 26,
    Bq25798ChargerFlagThermalCold = 1u << 27,
    Bq25798ChargerFlagVbatOtgLow = 1u << 28,
} Bq25798ChargerFlag;

typedef enum : uint8_t {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,
    Bq25798PowerReset = 3,
} Bq25798PowerSwitch;

// Reads the part information; true when the charger answered with part number 3.
bool bq25798_init(KivoHalI2cBusHandle* handle);
// Resets every register to its default.
bool bq25798_reset(KivoHalI2cBusHandle* handle);
// The board's configuration: watchdog off, interrupt masks, ADC, converter, NTC,
// input current limit 500 mA.
bool bq25798_set_cfg(KivoHalI2cBusHandle* handle);
bool bq25798_adc_enable(KivoHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(KivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(KivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Reads (and so clears) the interrupt flags.
bool bq25798_get_charger_irq_flags(KivoHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(KivoHalI2cBusHandle* handle, Bq25798AdcValues* values);
// mA, at most 3300.
bool bq25798_set_input_current_limit(KivoHalI2cBusHandle* handle, uint32_t current_ma);
// mA, at most 5000.
bool bq25798_set_charge_current_limit(KivoHalI2cBusHandle* handle, uint32_t current_ma);
// mV, at most 4200.
bool bq25798_set_charge_voltage_limit(KivoHalI2cBusHandle* handle, uint32_t voltage_mv);
bool bq25798_charge_enable(KivoHalI2cBusHandle* handle, bool enabled);
bool bq25798_power_switch(KivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
