// Client side of the power service: requests posted to its queue.
#include "kivo/core/check.h"
#include "services/power/power_service/power_i.h"

// Posts `msg` with a fresh lock and waits until the service has handled it.
static void power_call(Power* power, PowerMessage* msg) {
    kivo_assert(power);
    // A new event flag per call lets several callers wait at once, each on its own answer; the
    // flag is freed once the service has signalled.
    msg->lock = kivo_event_flag_alloc();
    kivo_assert(kivo_message_queue_put(power->message_queue, msg, KivoWaitForever) == KivoStatusOk);
    // Blocks until the handler sets POWER_API_LOCK_DONE, which it does only after writing any
    // result, so the message's pointers may point into this caller's stack.
    kivo_event_flag_wait(msg->lock, POWER_API_LOCK_DONE, KivoFlagWaitAny, KivoWaitForever);
    kivo_event_flag_free(msg->lock);
}

void power_off(Power* power) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeOff;
    power_call(power, &msg);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeReboot;
    msg.reboot_mode = mode;
    power_call(power, &msg);
}

void power_get_info(Power* power, PowerInfo* info) {
    kivo_check(info);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeGetInfo;
    msg.power_info = info;
    power_call(power, &msg);
}

bool power_is_usb_connected(Power* power) {
    bool result = false;
    PowerMessage msg = {};
    msg.type = PowerMessageTypeIsUsbConnected;
    // The service writes its answer into this local before it releases the caller.
    msg.param_bool = &result;
    power_call(power, &msg);
    return result;
}

bool power_is_battery_ready(Power* power) {
    bool result = false;
    PowerMessage msg = {};
    msg.type = PowerMessageTypeIsBatteryReady;
    msg.param_bool = &result;
    power_call(power, &msg);
    return result;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeChargeEnable;
    msg.param_bool = &enable;
    power_call(power, &msg);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypeSetChargeCurrent;
    // The service's kivo_check rejects a negative current.
    msg.param_int = &current_ma;
    power_call(power, &msg);
}

void power_get_pd_info(Power* power, PowerPdInfo* pd_info) {
    kivo_check(pd_info);
    PowerMessage msg = {};
    msg.type = PowerMessageTypePdGetInfo;
    msg.pd_info = pd_info;
    power_call(power, &msg);
}

void power_set_pd_mode(Power* power, int32_t voltage_mv) {
    PowerMessage msg = {};
    msg.type = PowerMessageTypePdRequest;
    // The service drops this request unless the battery is ready, PD is initialized and the
    // voltage is positive; the caller is released either way.
    msg.param_int = &voltage_mv;
    power_call(power, &msg);
}

KivoPubSub* power_get_pubsub(Power* power) {
    kivo_check(power);
    return power->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    kivo_assert(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeUsbPdUpdate;
    // No lock is set, so the handler signals nothing and this function returns without waiting.
    // That is why voltage and current travel by value in the message, not through pointers to this
    // stack frame.
    msg.lock = nullptr;
    msg.pd_mode.voltage = voltage;
    msg.pd_mode.current = current;
    kivo_assert(kivo_message_queue_put(power->message_queue, &msg, KivoWaitForever) == KivoStatusOk);
}
