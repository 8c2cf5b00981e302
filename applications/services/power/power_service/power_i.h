#pragma once
// Internals of the power service, shared by its sources.
#include "drivers/bq25798/bq25798.h"
#include "kivo/core/event_flag.h"
#include "kivo/core/event_loop.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/pubsub.h"
#include "kivo/core/semaphore.h"
#include "services/power/power_service/power.h"
#include "services/power/power_service/power_usb_pd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_TAG "Power"
#define POWER_MESSAGE_QUEUE_SIZE 4
#define POWER_TICK_INTERVAL 1000
#define POWER_API_LOCK_DONE (1u << 0)
#define POWER_INPUT_CURRENT_LIMIT_DEFAULT 500
#define POWER_CHARGE_CURRENT_LIMIT_DEFAULT 1500
#define POWER_CHARGE_VOLTAGE_LIMIT 4200
// Below this the stored battery voltage counts as not yet measured.
#define POWER_BATTERY_VOLTAGE_VALID_MV 2500.0f
#define POWER_PD_VOLTAGE_DEFAULT_MV 5000
#define POWER_PD_VOLTAGE_HIGH_MV 9000

// A per-request event flag on which the caller waits for the answer.
typedef KivoEventFlag* KivoApiLock;

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

// 16 bytes on the device (32-bit pointers).
typedef struct {
    PowerMessageType type;
    KivoApiLock lock; // null: nobody waits
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage; // mV
            uint32_t current; // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

typedef struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
} PowerState;

struct Power {
    KivoEventLoop* event_loop;
    KivoMessageQueue* message_queue;
    KivoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    KivoPubSub* event_pubsub;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
};

Power* power_alloc(void);
void power_run(Power* power);

void power_publish(Power* power, PowerEventType type);
void power_message_callback(KivoEventLoopObject* object, void* context);
void power_handle_shutdown(Power* power, bool full_shutdown);
void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current);
void power_update_info(Power* power);

// Charge estimate in percent from the battery voltage (mV), its current (mA, positive
// while charging) and whether the charger charges.
uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging);
// Moves the battery state (Normal, Low, Critical) for the voltage (mV).
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool is_charging);
const char* power_battery_state_name(PowerBatteryState state);

#ifdef __cplusplus
}
#endif
