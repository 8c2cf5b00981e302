#include "sl_updater.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/event_loop.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo/core/string.h"
#include "kivo_hal/kivo_hal_power.h"
#include "kivo_hal/kivo_hal_serial.h"
#include "kivo_hal/kivo_hal_serial_control.h"
#include "services/storage/storage.h"
#include "system/updater/helpers/fkermit.h"
#include "system/updater/sl_updater/sl_updater_dialogue.h"

#define TAG "SlUpdater"

#define SL_UPDATER_RX_BUFFER_SIZE 512
#define SL_UPDATER_BOOT_BAUD_RATE 115200
#define SL_UPDATER_IDLE_TIMEOUT_MS 3000
#define SL_UPDATER_TICK_MS 100
#define SL_UPDATER_AUTO_BAUD_TIMEOUT_MS 13000

struct SlUpdater {
    KivoEventLoop* event_loop;
    KivoStreamBuffer* rx_buffer;
    KivoHalSerialHandle* serial_handle;
    KivoEventLoopTimer* idle_timer;
    uint8_t install_timeout_seconds;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    // The boot loader dialogue: its state, the image kind, the rate and the received
    // text not yet matched.
    SlUpdaterDialogue* dialogue;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    uint64_t firmware_size;
    // The watchdog's interval: the idle time-out, then the install time-out. Kept here
    // because a restart must not take the interval from a start not yet applied.
    uint32_t idle_interval_ms;
    uint32_t last_activity_tick; // last burst received or packet sent
    // Bytes the receive interrupt found no room for since the last look.
    uint32_t rx_dropped; // atomic access only
};

static int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length);
static int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length);

static const kermit_io_t kermit_io = {
    .src_file_read = kermit_src_file_read,
    .comms_send = kermit_comms_send,
};

static void sl_updater_report(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
    updater->progress_callback(phase, percent, updater->progress_callback_context);
}

static int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* updater = (SlUpdater*)context;
    uint32_t read = storage_file_read(updater->firmware_file, buffer, (uint32_t)length);
    if(read < length && storage_file_get_error(updater->firmware_file) != FSE_OK) {
        // A read error is not the end of the file: the image must not go out cut short.
        KIVO_LOG_E(TAG, "Firmware read failed: %s", storage_file_get_error_desc(updater->firmware_file));
        return -1;
    }
    if(read > 0) {
        uint64_t position = storage_file_tell(updater->firmware_file);
        sl_updater_report(
            updater, SL_UPDATER_PROGRESS_PHASE_UPLOADING, (uint8_t)(position * 100 / (updater->firmware_size + 1)));
    }
    return (int32_t)read;
}

static int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    SlUpdater* updater = (SlUpdater*)context;
    KIVO_LOG_T(TAG, "Sending %d bytes", (int)length);
    kivo_hal_serial_tx(updater->serial_handle, buffer, length, KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
    // Sending is no idleness: a long packet at a low rate may take longer than the
    // watchdog's interval.
    updater->last_activity_tick = kivo_get_tick();
    return (int32_t)length;
}

static void sl_updater_send(SlUpdater* updater, const char* text) {
    kivo_hal_serial_tx(updater->serial_handle, (const uint8_t*)text, strlen(text), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
}

static void sl_updater_send_char(SlUpdater* updater, char c) {
    kivo_hal_serial_tx(updater->serial_handle, (const uint8_t*)&c, 1, KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
}

static void sl_updater_stop(SlUpdater* updater) {
    KIVO_LOG_I(TAG, "Stopping event loop, state: %d", sl_updater_get_state(updater));
    kivo_event_loop_stop(updater->event_loop);
}

static void sl_updater_change_baud_rate(SlUpdater* updater) {
    const SlUpdaterBaudeRate* rate = &sl_updater_baudrate[updater->dialogue->baud_throttle];
    sl_updater_send(updater, rate->choice);
    KIVO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", rate->choice);
    // The choice must leave the wire at the old rate before the port changes.
    kivo_hal_serial_tx_wait_complete(updater->serial_handle);
    kivo_hal_serial_set_baud_rate(updater->serial_handle, rate->baudrate);
    KIVO_LOG_I(TAG, "Reference baud set %ld", (long)kivo_hal_serial_get_baud_rate(updater->serial_handle));
    sl_updater_send_char(updater, 'U');
    if(kivo_hal_serial_set_auto_baud_rate(
           updater->serial_handle, KivoHalSerialAutoBaudRateMode0x55Frame, SL_UPDATER_AUTO_BAUD_TIMEOUT_MS)) {
        KIVO_LOG_I(TAG, "Baud rate auto set %ld", (long)kivo_hal_serial_get_baud_rate(updater->serial_handle));
    } else {
        KIVO_LOG_E(TAG, "Baud rate auto set failed");
    }
}

static void sl_updater_perform(SlUpdater* updater, const SlUpdaterAction* action) {
    switch(action->type) {
    case SlUpdaterActionSend:
        if(action->pause_ms) kivo_delay_ms(action->pause_ms);
        sl_updater_send_char(updater, action->character);
        KIVO_LOG_I(TAG, "%s: %c", action->label, action->character);
        break;
    case SlUpdaterActionChangeBaudRate:
        sl_updater_change_baud_rate(updater);
        break;
    case SlUpdaterActionUploadComplete:
        sl_updater_report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
        break;
    case SlUpdaterActionStop:
        sl_updater_stop(updater);
        break;
    }
}

// The dialogue on what has been received: steps, each followed by its actions, for as
// long as a step asks to look at the text left over at once.
static void sl_updater_handle_rx(SlUpdater* updater) {
    SlUpdaterStep step;
    do {
        sl_updater_dialogue_step(updater->dialogue, &step);
        for(uint8_t i = 0; i < step.count; i++) sl_updater_perform(updater, &step.actions[i]);
    } while(step.again);
}

static void sl_updater_rx_store(SlUpdater* updater, const uint8_t* bytes, size_t count) {
    size_t stored = kivo_stream_buffer_send(updater->rx_buffer, bytes, count, 0);
    if(stored < count) __atomic_fetch_add(&updater->rx_dropped, (uint32_t)(count - stored), __ATOMIC_SEQ_CST);
}

// Receive interrupt: moves the waiting bytes into the stream buffer, never waiting.
static void sl_updater_serial_irq_callback(KivoHalSerialHandle* handle, KivoHalSerialRxEvent event, void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    if(!(event & KivoHalSerialRxEventData)) return;
    uint8_t bytes[16];
    size_t count = 0;
    while(kivo_hal_serial_rx_available(handle)) {
        bytes[count++] = kivo_hal_serial_rx(handle);
        if(count == sizeof(bytes)) {
            sl_updater_rx_store(updater, bytes, count);
            count = 0;
        }
    }
    if(count) sl_updater_rx_store(updater, bytes, count);
}

static void sl_updater_rx_buffer_callback(KivoEventLoopObject* object, void* context) {
    (void)object;
    SlUpdater* updater = (SlUpdater*)context;
    // A restart keeping the interval. The first burst usually comes before the loop
    // has applied the run's start request, and a plain restart would then take the
    // timer's old interval (0 at first) and let the watchdog expire at once.
    kivo_event_loop_timer_start(updater->idle_timer, updater->idle_interval_ms);
    updater->last_activity_tick = kivo_get_tick();

    uint8_t chunk[64];
    size_t received;
    while((received = kivo_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0)) > 0) {
        sl_updater_dialogue_receive(updater->dialogue, chunk, received);
    }

    // Bytes lost to a full buffer leave the dialogue or the Kermit packet in an
    // unknown place: the attempt ends here, loudly, and the stage tries again.
    uint32_t dropped = __atomic_exchange_n(&updater->rx_dropped, 0, __ATOMIC_SEQ_CST);
    if(dropped) {
        KIVO_LOG_E(TAG, "Receive buffer overflow, %lu bytes lost", (unsigned long)dropped);
        sl_updater_stop(updater);
        return;
    }

    sl_updater_handle_rx(updater);
}

static void sl_update_idle_timer_callback(void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    if(kivo_get_tick() - updater->last_activity_tick < updater->idle_interval_ms) {
        // The timer ran out while the client was busy sending: not idle, start over.
        kivo_event_loop_timer_start(updater->idle_timer, updater->idle_interval_ms);
        return;
    }
    uint32_t install_interval = (uint32_t)updater->install_timeout_seconds * 1000;
    if(sl_updater_get_state(updater) == Si917BootloaderStateWaitInstall && updater->idle_interval_ms != install_interval) {
        updater->idle_interval_ms = install_interval;
        kivo_event_loop_timer_start(updater->idle_timer, install_interval);
        KIVO_LOG_I(TAG, "Setting install timeout to %d seconds", updater->install_timeout_seconds);
        return;
    }
    KIVO_LOG_W(TAG, "Watchdog expired");
    kivo_event_loop_stop(updater->event_loop);
}

static void sl_updater_tick(void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    if(sl_updater_get_state(updater) != Si917BootloaderStateWaitInstall) return;
    uint32_t interval = (uint32_t)updater->install_timeout_seconds * 1000;
    if(updater->idle_interval_ms != interval) return;
    if(kivo_event_loop_timer_get_interval(updater->idle_timer) != interval) return; // not applied yet
    uint32_t remaining = kivo_event_loop_timer_get_remaining_time(updater->idle_timer);
    if(remaining > interval) remaining = interval;
    sl_updater_report(
        updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, (uint8_t)((uint64_t)(interval - remaining) * 100 / interval));
}

SlUpdater* sl_updater_alloc(void) {
    KIVO_LOG_I(TAG, "Starting");
    SlUpdater* updater = (SlUpdater*)calloc(1, sizeof(SlUpdater));
    updater->event_loop = kivo_event_loop_alloc();
    updater->rx_buffer = kivo_stream_buffer_alloc(SL_UPDATER_RX_BUFFER_SIZE, 1);
    updater->kermit = kermit_alloc(&kermit_io, updater);
    updater->dialogue = sl_updater_dialogue_alloc(updater->kermit);
    updater->storage = (Storage*)kivo_record_open(RECORD_STORAGE);
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->install_timeout_seconds = 1;
    updater->idle_timer = kivo_event_loop_timer_alloc(
        updater->event_loop, sl_update_idle_timer_callback, KivoEventLoopTimerTypePeriodic, updater);
    kivo_event_loop_subscribe_stream_buffer(
        updater->event_loop, updater->rx_buffer, KivoEventLoopEventIn, sl_updater_rx_buffer_callback, updater);
    kivo_event_loop_tick_set(updater->event_loop, SL_UPDATER_TICK_MS, sl_updater_tick, updater);
    return updater;
}

void sl_updater_free(SlUpdater* updater) {
    kivo_check(updater);
    kivo_check(!updater->serial_handle);
    kivo_event_loop_timer_free(updater->idle_timer);
    kivo_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    sl_updater_dialogue_free(updater->dialogue);
    kivo_stream_buffer_free(updater->rx_buffer);
    kivo_event_loop_free(updater->event_loop);
    kermit_free(updater->kermit);
    storage_file_free(updater->firmware_file);
    kivo_record_close(RECORD_STORAGE);
    free(updater);
    KIVO_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    kivo_check(updater);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

Si917BootloaderState sl_updater_get_state(const SlUpdater* updater) {
    kivo_check(updater);
    return updater->dialogue->state;
}

// Forgets whatever an earlier run left behind: received text and bytes, lost-byte count.
static void sl_updater_discard_input(SlUpdater* updater) {
    uint8_t chunk[64];
    while(kivo_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0) > 0) {
    }
    __atomic_store_n(&updater->rx_dropped, 0, __ATOMIC_SEQ_CST);
}

static bool sl_update_inner_run(SlUpdater* updater, bool is_stack_image, uint8_t baud_throttle) {
    sl_updater_dialogue_reset(updater->dialogue, is_stack_image, baud_throttle);
    sl_updater_discard_input(updater);

    updater->serial_handle = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
    if(!updater->serial_handle) {
        KIVO_LOG_E(TAG, "Serial port busy");
        return false;
    }
    updater->idle_interval_ms = SL_UPDATER_IDLE_TIMEOUT_MS;
    updater->last_activity_tick = kivo_get_tick();
    kivo_event_loop_timer_start(updater->idle_timer, updater->idle_interval_ms);

    kivo_hal_serial_init(updater->serial_handle, SL_UPDATER_BOOT_BAUD_RATE);
    kivo_hal_serial_set_rx_callback(updater->serial_handle, sl_updater_serial_irq_callback, updater);
    kivo_hal_serial_async_rx_start(updater->serial_handle, false);

    kivo_hal_power_reset_917(true);
    sl_updater_send_char(updater, 0x00);

    kivo_event_loop_run(updater->event_loop);

    bool result = sl_updater_get_state(updater) == Si917BootloaderStateInstallSuccess;
    kivo_hal_power_reset_917(false);
    kivo_hal_serial_async_rx_stop(updater->serial_handle);
    kivo_hal_serial_set_rx_callback(updater->serial_handle, NULL, NULL);
    kivo_hal_serial_control_release(updater->serial_handle);
    updater->serial_handle = NULL;
    // The watchdog belongs to a run; the next run starts it afresh.
    kivo_event_loop_timer_stop(updater->idle_timer);
    return result;
}

bool sl_updater_run(
    SlUpdater* updater,
    const char* firmware_path,
    bool is_stack_image,
    uint8_t install_timeout_seconds,
    uint8_t baud_throttle) {
    kivo_check(updater);
    kivo_check(firmware_path);
    kivo_check(!updater->serial_handle);
    kivo_check(baud_throttle < SL_UPDATER_BAUD_RATE_COUNT);
    kivo_check(updater->progress_callback);

    updater->install_timeout_seconds = install_timeout_seconds;

    if(!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KIVO_LOG_E(TAG, "Failed to open firmware file");
        if(storage_file_is_open(updater->firmware_file)) storage_file_close(updater->firmware_file);
        return false;
    }
    updater->firmware_size = storage_file_size(updater->firmware_file);

    bool result = sl_update_inner_run(updater, is_stack_image, baud_throttle);
    storage_file_close(updater->firmware_file);
    return result;
}
