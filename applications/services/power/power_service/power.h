#pragma once
// Public interface of the power service ("PowerSrv", record "power"): the battery
// charger, the battery state and the USB Power Delivery sink. Requests travel as
// messages to the service thread; callers that need an answer wait for it.
#include <stdbool.h>
#include <stdint.h>

#include "kivo/core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

// Published on the service's hub (power_get_pubsub); callbacks run in "PowerSrv".
typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

// Raw charger registers kept for diagnosis: status 0x1B..0x1F and fault 0x20..0x21.
typedef struct {
    uint8_t charger_status[5];
    uint8_t charger_fault[2];
} PowerInfoDebug;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge; // percent
    int32_t current_battery; // mA, positive while charging
    uint32_t current_usb; // mA
    float voltage_battery; // mV
    float voltage_usb; // mV
    float temperature_charger; // degrees Celsius
    float temperature_battery; // thermistor, percent of the charger's reference
    uint32_t charge_ilim_usb; // mA
    uint32_t charge_ilim_battery; // mA
    PowerInfoDebug debug;
} PowerInfo;

#define POWER_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id; // 1-based position in the source's list
    bool is_fixed;
} PowerPdCap;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line; // 0 detached, 1 CC1, 2 CC2
    uint8_t cap_id; // object position of the contract, 0 for none
    uint32_t voltage_set; // mV
    uint32_t current_max; // mA
    uint32_t passive_mode_current; // mA
    PowerPdCap cap[POWER_PD_CAP_MAX];
} PowerPdInfo;

static_assert(sizeof(PowerPdInfo) == 128, "PowerPdInfo is 128 bytes");

// Thread entry of "PowerSrv": allocates the service and runs it for ever.
int32_t power_srv_app(void* p);

// Requests to the service; each waits for the service's answer.
void power_off(Power* power);
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, int32_t current_ma);
void power_get_pd_info(Power* power, PowerPdInfo* pd_info);
// Asks the USB PD sink for a contract at voltage_mv (once PD runs and a battery is present).
void power_set_pd_mode(Power* power, int32_t voltage_mv);
KivoPubSub* power_get_pubsub(Power* power);

// Called by the USB PD sink when a contract or the Type-C current changes: posts
// the new voltage (mV) and current (mA) to the service without waiting for it.
void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current);

#ifdef __cplusplus
}
#endif
