// Requests to the power service, handled in its thread.
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo_hal/kivo_hal.h"
#include "kivo_hal/kivo_hal_cortex.h"
#include "kivo_hal/kivo_hal_i2c.h"
#include "kivo_hal/kivo_hal_power.h"
#include "services/power/power_service/power_i.h"
#include "services/storage/storage.h"

// The time the charger gets to cut power; if execution continues past it, the reset did not take
// effect and the service crashes.
#define POWER_HARDWARE_RESET_WAIT_MS 100

// Called before the charger cuts power or the MCU resets, so storage is shut down first.
static void shutdown_storage(void) {
    Storage* storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    storage_common_shutdown(storage);
    kivo_record_close(RECORD_STORAGE);
}

// I2C bus 1 is held for the charger command, as it is for every bq25798 call in this file.
static void power_switch(Bq25798PowerSwitch mode) {
    kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
    bq25798_power_switch(&kivo_hal_i2c_handle_1, mode);
    kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
}

// full_shutdown picks Bq25798PowerShutdown over Bq25798PowerOff; the Off request passes false.
void power_handle_shutdown(Power* power, bool full_shutdown) {
    kivo_check(power);
    shutdown_storage();
    power_switch(full_shutdown ? Bq25798PowerShutdown : Bq25798PowerOff);
}

static void power_handle_reboot(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware:
        // The charger cuts the system's power and brings it back.
        shutdown_storage();
        power_switch(Bq25798PowerReset);
        kivo_delay_ms(POWER_HARDWARE_RESET_WAIT_MS);
        kivo_crash("Should never happen");
    case PowerRebootNormal:
        kivo_hal_power_reset_917(false);
        shutdown_storage();
        kivo_hal_power_reset();
    case PowerRebootNormalU5:
        shutdown_storage();
        kivo_hal_power_reset();
    // Resets only the 917, without a storage shutdown, and then returns, so the waiting caller is
    // released.
    case PowerRebootNormal917:
        kivo_hal_power_reset_917(false);
        break;
    // The HAL is de-initialised before the jump to DFU.
    case PowerRebootDfuU5:
        shutdown_storage();
        kivo_hal_deinit_early();
        kivo_hal_cortex_jump(KivoHalCortexJumpDFU);
    case PowerRebootDfu917:
        kivo_hal_power_reset_917(true);
        break;
    default:
        kivo_check(false);
    }
}

static void apply_input_current_limit(Power* power) {
    kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
    bq25798_set_input_current_limit(&kivo_hal_i2c_handle_1, power->input_current_limit);
    kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
}

// Takes a new contract: logs the source's capabilities, rebuilds pd_info from them, may ask for a
// higher voltage and sets the charger's input current limit to the contract's current.
void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    KIVO_LOG_I(POWER_TAG, "USB PD Mode: %.3fV %.3fA", double(voltage) / 1000.0, double(current) / 1000.0);
    PowerUsbPdCapability caps;
    memset(&caps, 0, sizeof(caps));
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    KIVO_LOG_I(POWER_TAG, "PD Capabilities: %u (default %.3fA)", (unsigned)caps.cap_number,
               double(caps.passive_mode_current) / 1000.0);
    // Bounded by POWER_PD_CAP_MAX so the copy fits into info->cap and the log loop reads no
    // further.
    const size_t count = caps.cap_number < POWER_PD_CAP_MAX ? caps.cap_number : POWER_PD_CAP_MAX;
    for(size_t i = 0; i < count; i++) {
        const PowerUsbPdCapabilityEntry* cap = &caps.cap[i];
        if(cap->is_fixed) {
            KIVO_LOG_I(POWER_TAG, "[%u] fixed %.3fV %.3fA", (unsigned)cap->pdo_id, double(cap->voltage_max) / 1000.0,
                       double(cap->current_max) / 1000.0);
        } else {
            KIVO_LOG_I(POWER_TAG, "[%u] PPS %.3f-%.3fV %.3fA", (unsigned)cap->pdo_id, double(cap->voltage_min) / 1000.0,
                       double(cap->voltage_max) / 1000.0, double(cap->current_max) / 1000.0);
        }
    }

    PowerPdInfo* info = &power->pd_info;
    // Cleared first so that entries past count, and fields not copied, read as zero.
    memset(info, 0, sizeof(*info));
    info->voltage_set = voltage;
    info->current_max = current;
    info->cc_line = caps.cc_line;
    info->cap_id = caps.cap_id_current;
    info->passive_mode_current = caps.passive_mode_current;
    info->cap_number = static_cast<uint8_t>(count);
    for(size_t i = 0; i < count; i++) {
        info->cap[i].voltage_min = caps.cap[i].voltage_min;
        info->cap[i].voltage_max = caps.cap[i].voltage_max;
        info->cap[i].current_max = caps.cap[i].current_max;
        info->cap[i].pdo_id = caps.cap[i].pdo_id;
        info->cap[i].is_fixed = caps.cap[i].is_fixed;
    }

    // A 5 V contract from a source with more than one capability leads to a 9 V request. For
    // example, 5000 mV with three capabilities sends the request, and the 9000 mV contract that
    // follows requests nothing more.
    if(voltage == POWER_PD_VOLTAGE_DEFAULT_MV && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, POWER_PD_VOLTAGE_HIGH_MV, 0);
    }
    // The limit follows the current contract even while a 9 V request is pending.
    power->input_current_limit = current;
    apply_input_current_limit(power);
}

// Reads one message per call with zero timeout and asserts that it is there, handles it, and then
// answers through its lock.
void power_message_callback(KivoEventLoopObject* object, void* context) {
    kivo_check(context);
    Power* power = static_cast<Power*>(context);
    kivo_check(object == power->message_queue);
    PowerMessage msg;
    kivo_assert(kivo_message_queue_get(power->message_queue, &msg, 0) == KivoStatusOk);

    switch(msg.type) {
    case PowerMessageTypeOff:
        power_handle_shutdown(power, false);
        break;
    case PowerMessageTypeReboot:
        power_handle_reboot(msg.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        // The caller receives a copy of the current info, taken in this thread.
        kivo_check(msg.power_info);
        *msg.power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        kivo_check(msg.param_bool);
        *msg.param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        kivo_check(msg.param_bool);
        *msg.param_bool = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        kivo_check(msg.param_bool);
        power->charger_enabled = *msg.param_bool;
        kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
        bq25798_charge_enable(&kivo_hal_i2c_handle_1, power->charger_enabled);
        kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
        break;
    case PowerMessageTypeSetChargeCurrent:
        kivo_check(msg.param_int);
        // Negative currents fail the check instead of wrapping to a large unsigned limit.
        kivo_check(*msg.param_int >= 0);
        power->charger_current_limit = static_cast<uint32_t>(*msg.param_int);
        kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
        bq25798_set_charge_current_limit(&kivo_hal_i2c_handle_1, power->charger_current_limit);
        kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
        break;
    case PowerMessageTypePdGetInfo:
        kivo_check(msg.pd_info);
        *msg.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        kivo_check(msg.param_int);
        // Otherwise the request is dropped; the caller is still released below but receives no
        // result.
        if(power->state.battery_ready && power->state.pd_initialized && *msg.param_int > 0) {
            power_usb_pd_request_power(power->usb_pd, static_cast<uint32_t>(*msg.param_int), 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_handle_pd_update(power, msg.pd_mode.voltage, msg.pd_mode.current);
        break;
    default:
        kivo_crash(nullptr);
    }

    // Signalled last so that results are written before the caller resumes and frees the flag; PD
    // updates carry no lock and get no answer.
    if(msg.lock) kivo_event_flag_set(msg.lock, POWER_API_LOCK_DONE);
}
