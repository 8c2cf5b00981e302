// The power service thread: start-up, the charger interrupt and the periodic update.
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_i2c.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "services/power/power_service/power_i.h"

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    kivo_pubsub_publish(power->event_pubsub, &event);
}

static void power_tick_callback(void* context) {
    // Runs on each event-loop tick set in power_alloc, on the service thread.
    kivo_check(context);
    power_update_info(static_cast<Power*>(context));
}

// Pin interrupt of the charger's INT line: the service thread does the work.
static void power_gpio_isr(void* context) {
    Power* power = static_cast<Power*>(context);
    // Only signals the semaphore. The I2C work happens on the service thread in
    // power_on_interrupt, which the event loop runs once it sees the semaphore.
    kivo_semaphore_release(power->gpio_semaphore);
}

// Indexed by bit position in the charger's interrupt flags. Null entries are bits that are not
// logged by name.
static const char* const charger_flag_names[32] = {
    "\tVbus present",
    "\tAC1 present",
    "\tAC2 present",
    "\tPower good",
    "\tPoor source",
    "\tWatchdog",
    "\tVindpm Votg",
    "\tIindpm Iotg",
    "\tBC1.2 done",
    "\tVbat present",
    "\tThermal regulation",
    nullptr,
    "\tVbus status",
    nullptr,
    "\tICO status",
    "\tCharge status",
    "\tTop off timer",
    "\tPre charge timer",
    "\tTrickle charge timer",
    "\tFast charge timer",
    "\tVsys min regulation",
    "\tADC done",
    "\tDP DM done",
    nullptr,
    "\tThermal shutdown",
    "\tThermal warm",
    "\tThermal cool",
    "\tThermal cold",
    "\tVbat OTG low",
    nullptr,
    nullptr,
    nullptr,
};

static void power_on_interrupt(KivoEventLoopObject* object, void* context) {
    kivo_check(context);
    Power* power = static_cast<Power*>(context);
    kivo_check(object == power->gpio_semaphore);
    // Takes the signal back without waiting, so the event loop does not report the same release
    // again.
    kivo_assert(kivo_semaphore_acquire(power->gpio_semaphore, 0) == KivoStatusOk);

    // The bus stays held for the whole read-and-react sequence, and is released only after the ADC
    // call.
    kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
    uint32_t flags = 0;
    bq25798_get_charger_irq_flags(&kivo_hal_i2c_handle_1, &flags);
    KIVO_LOG_I(POWER_TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for(uint32_t bit = 0; bit < 32; bit++) {
        if((flags & (1u << bit)) && charger_flag_names[bit]) KIVO_LOG_D(POWER_TAG, "%s", charger_flag_names[bit]);
    }
    Bq25798ChargerStatus status = {};
    const bool status_ok = bq25798_get_charger_status(&kivo_hal_i2c_handle_1, &status);
    // USB state is re-examined only when the interrupt flags include VbusPresent and the status
    // read succeeded. The input current limit is rewritten on every such interrupt while Vbus is
    // present.
    if(status_ok && (flags & Bq25798ChargerFlagVbusPresent)) {
        const bool vbus = bq25798_status_vbus_present(&status);
        if(vbus) bq25798_set_input_current_limit(&kivo_hal_i2c_handle_1, power->input_current_limit);
        // The event is published only on a change, not on every interrupt.
        if(vbus != power->state.usb_connected) {
            power->state.usb_connected = vbus;
            power_publish(power, PowerEventUsbConnectionStateUpdate);
        }
    }
    bq25798_adc_enable(&kivo_hal_i2c_handle_1, true);
    kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
}

void power_update_info(Power* power) {
    Bq25798ChargerStatus status = {};
    Bq25798ChargerFault fault = {};
    Bq25798AdcValues adc = {};
    kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
    // A failed register read fails the assert instead of leaving the snapshot partly filled. The
    // bus is released before any processing or publishing.
    kivo_assert(bq25798_get_charger_status(&kivo_hal_i2c_handle_1, &status));
    kivo_assert(bq25798_get_charger_fault(&kivo_hal_i2c_handle_1, &fault));
    kivo_assert(bq25798_get_adc_values(&kivo_hal_i2c_handle_1, &adc));
    kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);
    // Copies as many bytes as each debug array holds from the front of the status and fault
    // structures.
    memcpy(power->info.debug.charger_status, &status, sizeof(power->info.debug.charger_status));
    memcpy(power->info.debug.charger_fault, &fault, sizeof(power->info.debug.charger_fault));

    // Battery presence.
    const bool battery = bq25798_status_battery_present(&status);
    // Battery events are published only on a transition between present and absent.
    if(!power->state.battery_ready && battery) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        KIVO_LOG_I(POWER_TAG, "Battery is ready");
    } else if(power->state.battery_ready && !battery) {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        KIVO_LOG_I(POWER_TAG, "Battery is not present");
    }

    // The tick path records the USB state without publishing. The change event is published only
    // from the interrupt path.
    power->state.usb_connected = bq25798_status_vbus_present(&status);

    // The first reading is taken as it is; later ones move a tenth of the way.
    if(power->info.voltage_battery < POWER_BATTERY_VOLTAGE_VALID_MV) {
        power->info.voltage_battery = float(adc.bat_v);
    } else {
        power->info.voltage_battery = 0.9f * power->info.voltage_battery + 0.1f * float(adc.bat_v);
    }

    const uint8_t charge_state = bq25798_status_charge_state(&status);
    // Any of these five charge states counts as charging. All other states count as not charging.
    const bool is_charging = charge_state == Bq25798ChargeStateTrickle || charge_state == Bq25798ChargeStatePreCharge ||
                             charge_state == Bq25798ChargeStateFastCharge || charge_state == Bq25798ChargeStateTaper ||
                             charge_state == Bq25798ChargeStateTopOff;
    if(is_charging != power->info.is_charging) {
        power->info.is_charging = is_charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }

    const uint8_t charge = power_get_battery_charge(float(adc.bat_v), adc.bat_i, is_charging);
    if(charge != power->info.charge) {
        power->info.charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
    }
    power->info.is_full_charged = charge_state == Bq25798ChargeStateDone;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = float(adc.usb_v);
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.charge = power_get_battery_charge(power->info.voltage_battery, adc.bat_i, is_charging);
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    // This set includes Done but leaves out trickle and pre-charge. USB PD starts once, on the
    // first tick that sees one of these states, and pd_initialized keeps it from starting again.
    const bool charger_running = charge_state == Bq25798ChargeStateFastCharge || charge_state == Bq25798ChargeStateTaper ||
                                 charge_state == Bq25798ChargeStateTopOff || charge_state == Bq25798ChargeStateDone;
    if(charger_running && !power->state.pd_initialized) {
        KIVO_LOG_I(POWER_TAG, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    // The smoothed voltage is passed truncated to whole millivolts.
    power_process_battery_state(power, static_cast<uint32_t>(power->info.voltage_battery), is_charging);
}

Power* power_alloc(void) {
    Power* power = static_cast<Power*>(malloc(sizeof(Power)));
    power->event_loop = kivo_event_loop_alloc();
    // The semaphore is only subscribed in power_run, just before the interrupt callback is
    // installed.
    power->gpio_semaphore = kivo_semaphore_alloc(1, 0);
    power->message_queue = kivo_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    power->input_current_limit = POWER_INPUT_CURRENT_LIMIT_DEFAULT;
    power->charger_current_limit = POWER_CHARGE_CURRENT_LIMIT_DEFAULT;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    kivo_event_loop_subscribe_message_queue(
        power->event_loop, power->message_queue, KivoEventLoopEventIn, power_message_callback, power);
    KivoMessageQueue* pd_queue = nullptr;
    // The PD sink hands back its own message queue. Its messages are handled on this service
    // thread with the sink as context.
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    kivo_assert(pd_queue);
    kivo_event_loop_subscribe_message_queue(
        power->event_loop, pd_queue, KivoEventLoopEventIn, power_usb_pd_msg_handler, power->usb_pd);
    // The tick drives power_update_info on the service thread only once the event loop runs.
    kivo_event_loop_tick_set(power->event_loop, POWER_TICK_INTERVAL, power_tick_callback, power);
    power->event_pubsub = kivo_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    kivo_check(power);
    KIVO_LOG_I(POWER_TAG, "Configuring interrupt source");
    kivo_event_loop_subscribe_semaphore(
        power->event_loop, power->gpio_semaphore, KivoEventLoopEventIn, power_on_interrupt, power);
    kivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    kivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    KIVO_LOG_I(POWER_TAG, "Initializing charger");
    kivo_hal_i2c_acquire(&kivo_hal_i2c_handle_1);
    // Reset and configuration happen only when the charger answers. The status read below runs in
    // either case.
    power->state.charger_alive = bq25798_init(&kivo_hal_i2c_handle_1);
    if(power->state.charger_alive) {
        KIVO_LOG_I(POWER_TAG, "Charger is ready");
        bq25798_reset(&kivo_hal_i2c_handle_1);
        bq25798_set_cfg(&kivo_hal_i2c_handle_1);
    } else {
        KIVO_LOG_E(POWER_TAG, "Charger is absent");
    }

    // The initial battery state is always published, whether the battery is present or absent.
    // Later ticks publish only when it changes.
    Bq25798ChargerStatus status = {};
    bq25798_get_charger_status(&kivo_hal_i2c_handle_1, &status);
    power->state.usb_connected = bq25798_status_vbus_present(&status);
    if(bq25798_status_battery_present(&status)) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        KIVO_LOG_I(POWER_TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        KIVO_LOG_I(POWER_TAG, "Battery is not present");
    }

    power->state.pd_initialized = false;
    power->info.voltage_battery = 0.0f;
    bq25798_set_charge_current_limit(&kivo_hal_i2c_handle_1, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(&kivo_hal_i2c_handle_1, POWER_CHARGE_VOLTAGE_LIMIT);
    kivo_hal_i2c_release(&kivo_hal_i2c_handle_1);

    // The record is created only after the charger is set up and initial state is known, so other
    // threads can find "power" only from then on.
    kivo_record_create(RECORD_POWER, power);
    KIVO_LOG_I(POWER_TAG, "Running event loop");
    // Blocks on the service thread, and power_run returns only if the event loop stops.
    kivo_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* p) {
    (void)p;
    power_run(power_alloc());
    return 0;
}
