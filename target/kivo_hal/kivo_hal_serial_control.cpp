/*
 * Gives clients exclusive use of the serial ports through one thread, and keeps the log on a port
 * that no client holds. Each public call copies a typed message into an eight-slot queue. It then
 * blocks on a freshly allocated event flag until the thread has handled the message and written
 * the answer into the caller's stack output. Only the thread changes the handles' in_use marks and
 * the log state, so acquire, release, busy queries and log changes never race. Acquiring the
 * configured log port takes the log off it, and releasing that port puts the log back. Every call
 * except set_logging_config needs init first; deinit stops the thread once the queue is empty.
 */
#include "kivo_hal_serial_control.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/event_flag.h"
#include "kivo/core/log.h"
#include "kivo/core/message_queue.h"
#include "kivo/core/thread.h"
#include "kivo_hal_internal.h"
#include "kivo_hal_serial.h"

// A caller blocks in the put while eight messages are already waiting.
#define KIVO_HAL_SERIAL_CONTROL_QUEUE_SIZE 8U
// 1 KiB: a failed check while the thread sets up a port writes the crash report on
// this stack, which takes up to 840 bytes with the FP state of the switch frame.
#define KIVO_HAL_SERIAL_CONTROL_STACK_SIZE 1024U
// The one bit the thread sets after handling a message. Each call allocates its own flag, so a
// single bit is enough to wake the right caller.
#define KIVO_HAL_SERIAL_CONTROL_API_LOCK_EVENT 1U
// The log baud rate must lie within these bounds, as checked in set_logging_config. For example,
// 115200 passes and 4800 stops on the check.
#define KIVO_HAL_SERIAL_CONTROL_LOG_MIN_BAUD 9600U
#define KIVO_HAL_SERIAL_CONTROL_LOG_MAX_BAUD 4000000U

// Logging must stay the highest value, because the thread rejects any type greater than it.
typedef enum : uint8_t {
    KivoHalSerialControlMessageTypeStop = 0,
    KivoHalSerialControlMessageTypeAcquire = 1,
    KivoHalSerialControlMessageTypeRelease = 2,
    KivoHalSerialControlMessageTypeIsBusy = 3,
    KivoHalSerialControlMessageTypeLogging = 4,
} KivoHalSerialControlMessageType;

typedef struct {
    KivoHalSerialId id;
    uint32_t baud_rate;
} KivoHalSerialControlMessageInputLogging;

// Only the member the request asks for is written: Acquire writes handle and IsBusy writes busy.
// Other types leave the zeroed output untouched.
typedef union {
    KivoHalSerialHandle* handle;
    bool busy;
} KivoHalSerialControlMessageOutput;

// Copied into the queue; the answer goes to the caller's `output`, which stays valid
// until the caller is woken through `api_lock`.
typedef struct {
    KivoHalSerialControlMessageType type;
    KivoEventFlag* api_lock;
    union {
        KivoHalSerialId id;
        KivoHalSerialHandle* handle;
        KivoHalSerialControlMessageInputLogging logging;
    } input;
    KivoHalSerialControlMessageOutput* output;
} KivoHalSerialControlMessage;

// Every handle's id equals its index in handles, as set in init.
typedef struct {
    KivoHalSerialHandle handles[KivoHalSerialIdMax];
    KivoMessageQueue* queue;
    KivoThread* thread;
    // KivoHalSerialIdMax means no log port.
    KivoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    KivoLogHandler log_handler;
    // Non-null exactly while the log handler is registered and attach has initialised this port.
    KivoHalSerialHandle* log_serial;
} KivoHalSerialControl;

// The single instance. It is null before init and after deinit, and every call checks it.
static KivoHalSerialControl* kivo_hal_serial_control;

void kivo_hal_serial_control_reset_state(void) {
    kivo_hal_serial_control = nullptr;
}

// Runs on whichever thread logs. It writes synchronously with no time-out and skips empty writes
// and the window in which no port is attached.
static void serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    KivoHalSerialControl* control = static_cast<KivoHalSerialControl*>(context);
    if(control->log_serial && size) kivo_hal_serial_tx(control->log_serial, data, size, KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
}

// Takes the log off its port (the port is deinitialised).
static void serial_control_log_detach(KivoHalSerialControl* control) {
    // Does nothing when the log is not attached, so callers may call it unconditionally.
    if(!control->log_serial) return;
    // The handler goes first, so no new log bytes reach the port while it drains and is
    // deinitialised.
    kivo_log_remove_handler(control->log_handler);
    // Bytes already handed to the port finish leaving it first.
    kivo_hal_serial_tx_wait_complete(control->log_serial);
    kivo_hal_serial_deinit(control->log_serial);
    control->log_serial = nullptr;
}

// Puts the log on the configured port when no client holds it.
static void serial_control_log_attach(KivoHalSerialControl* control) {
    const KivoHalSerialId id = control->log_config_serial_id;
    // Stops when no port is configured or the log is already attached, so a port is never
    // initialised twice by attach.
    if(id >= KivoHalSerialIdMax || control->log_serial) return;
    KivoHalSerialHandle* handle = &control->handles[id];
    // A client holds the port, so the log stays off until that client releases it.
    if(handle->in_use) return;
    kivo_hal_serial_init(handle, control->log_config_serial_baud_rate);
    control->log_serial = handle;
    kivo_hal_early_log_detach();
    kivo_log_add_handler(control->log_handler);
}

static void serial_control_handle_acquire(KivoHalSerialControl* control, KivoHalSerialControlMessage* message) {
    const KivoHalSerialId id = message->input.id;
    kivo_check(id < KivoHalSerialIdMax);
    KivoHalSerialHandle* handle = &control->handles[id];
    // Acquiring a held port answers null instead of failing.
    if(handle->in_use) {
        message->output->handle = nullptr;
        return;
    }
    // Detach deinitialises the port, so the client receives it uninitialised, like every other
    // free port.
    if(control->log_serial == handle) serial_control_log_detach(control);
    handle->in_use = true;
    message->output->handle = handle;
}

static void serial_control_handle_release(KivoHalSerialControl* control, KivoHalSerialControlMessage* message) {
    KivoHalSerialHandle* handle = message->input.handle;
    kivo_check(handle);
    // Releasing a free port stops here, even though the caller makes the same check before sending
    // the message.
    kivo_check(handle->in_use);
    // The client's setup is undone before the port is marked free, so attach below can initialise
    // it again at the log baud rate.
    kivo_hal_serial_deinit(handle);
    handle->in_use = false;
    // For example, with the log configured on Usart1 at 115200: a client acquires Usart1 and the
    // log is detached. On release, Usart1 is reinitialised at 115200 and the handler is added
    // again.
    if(handle->id == control->log_config_serial_id) serial_control_log_attach(control);
}

static void serial_control_handle_logging(KivoHalSerialControl* control, KivoHalSerialControlMessage* message) {
    // Detaching first also covers the same id with a new rate: the log on Usart2 at 9600, set to
    // Usart2 at 115200, is deinitialised and then reinitialised at 115200. If a client holds the
    // new port, attach does nothing and the log returns on release.
    serial_control_log_detach(control);
    control->log_config_serial_id = message->input.logging.id;
    control->log_config_serial_baud_rate = message->input.logging.baud_rate;
    serial_control_log_attach(control);
}

static int32_t serial_control_thread(void* context) {
    KivoHalSerialControl* control = static_cast<KivoHalSerialControl*>(context);
    bool stop = false;
    // After Stop, messages already queued are still served until the queue is empty, so their
    // callers wake too.
    while(!stop || kivo_message_queue_get_count(control->queue) > 0) {
        KivoHalSerialControlMessage message;
        // With an unlimited wait, get only returns with a message, and any other status stops on
        // the check.
        kivo_check(kivo_message_queue_get(control->queue, &message, KivoWaitForever) == KivoStatusOk);
        kivo_check(message.type <= KivoHalSerialControlMessageTypeLogging);
        switch(message.type) {
        case KivoHalSerialControlMessageTypeStop:
            stop = true;
            break;
        case KivoHalSerialControlMessageTypeAcquire:
            serial_control_handle_acquire(control, &message);
            break;
        case KivoHalSerialControlMessageTypeRelease:
            serial_control_handle_release(control, &message);
            break;
        case KivoHalSerialControlMessageTypeIsBusy:
            kivo_check(message.input.id < KivoHalSerialIdMax);
            // The answer is the mark as it stands when the thread reaches this message.
            message.output->busy = control->handles[message.input.id].in_use;
            break;
        case KivoHalSerialControlMessageTypeLogging:
            serial_control_handle_logging(control, &message);
            break;
        }
        // Set only after the output is written. Stop is answered as well, so deinit's call returns
        // before it joins the thread.
        kivo_event_flag_set(message.api_lock, KIVO_HAL_SERIAL_CONTROL_API_LOCK_EVENT);
    }
    return 0;
}

void kivo_hal_serial_control_init(void) {
    kivo_check(kivo_hal_serial_control == nullptr);
    // calloc zeroes every field; the fields are still set explicitly below.
    KivoHalSerialControl* control = static_cast<KivoHalSerialControl*>(calloc(1, sizeof(KivoHalSerialControl)));
    for(uint8_t id = 0; id < KivoHalSerialIdMax; id++) {
        control->handles[id].id = static_cast<KivoHalSerialId>(id);
        control->handles[id].in_use = false;
    }
    control->queue = kivo_message_queue_alloc(KIVO_HAL_SERIAL_CONTROL_QUEUE_SIZE, sizeof(KivoHalSerialControlMessage));
    // No log port until set_logging_config names one.
    control->log_config_serial_id = KivoHalSerialIdMax;
    control->log_handler.callback = serial_control_log_callback;
    control->log_handler.context = control;
    control->log_serial = nullptr;
    control->thread = kivo_thread_alloc_ex(
        "SerialControlDriver", KIVO_HAL_SERIAL_CONTROL_STACK_SIZE, serial_control_thread, control);
    kivo_thread_set_priority(control->thread, KivoThreadPriorityHighest);
    // Published before the thread starts, so a call made right after init finds the instance; its
    // message waits in the queue until the thread runs.
    kivo_hal_serial_control = control;
    kivo_thread_start(control->thread);
}

// Sends a message to the control thread and waits until it has been handled.
static KivoHalSerialControlMessageOutput serial_control_call(KivoHalSerialControlMessage* message) {
    KivoHalSerialControl* control = kivo_hal_serial_control;
    kivo_check(control);
    KivoHalSerialControlMessageOutput output;
    // Zeroed, so message types that write no answer (Release, Logging, Stop) return all zero.
    memset(&output, 0, sizeof(output));
    message->output = &output;
    // Each call has its own flag, so concurrent callers each wait for their own wakeup.
    message->api_lock = kivo_event_flag_alloc();
    // The queue copies the message, and its output pointer refers to this frame. That stays valid
    // because this call blocks below until the thread is done with it.
    kivo_check(kivo_message_queue_put(control->queue, message, KivoWaitForever) == KivoStatusOk);
    kivo_event_flag_wait(message->api_lock, KIVO_HAL_SERIAL_CONTROL_API_LOCK_EVENT, KivoFlagWaitAny, KivoWaitForever);
    kivo_event_flag_free(message->api_lock);
    return output;
}

KivoHalSerialHandle* kivo_hal_serial_control_acquire(KivoHalSerialId id) {
    KivoHalSerialControlMessage message;
    // Zeroed, so the union bytes the request does not use are defined in the copy placed in the
    // queue.
    memset(&message, 0, sizeof(message));
    message.type = KivoHalSerialControlMessageTypeAcquire;
    message.input.id = id;
    return serial_control_call(&message).handle;
}

void kivo_hal_serial_control_release(KivoHalSerialHandle* handle) {
    // These checks catch a null or unheld handle before any queue round trip.
    kivo_check(handle);
    kivo_check(handle->in_use);
    KivoHalSerialControlMessage message;
    memset(&message, 0, sizeof(message));
    message.type = KivoHalSerialControlMessageTypeRelease;
    message.input.handle = handle;
    serial_control_call(&message);
}

bool kivo_hal_serial_control_is_busy(KivoHalSerialId id) {
    KivoHalSerialControlMessage message;
    memset(&message, 0, sizeof(message));
    message.type = KivoHalSerialControlMessageTypeIsBusy;
    message.input.id = id;
    return serial_control_call(&message).busy;
}

void kivo_hal_serial_control_set_logging_config(KivoHalSerialId id, uint32_t baud_rate) {
    // KivoHalSerialIdMax is accepted and means no log port.
    kivo_check(id <= KivoHalSerialIdMax);
    kivo_check(baud_rate >= KIVO_HAL_SERIAL_CONTROL_LOG_MIN_BAUD && baud_rate <= KIVO_HAL_SERIAL_CONTROL_LOG_MAX_BAUD);
    // Before init the configuration is dropped, not stored.
    if(!kivo_hal_serial_control) return;
    KivoHalSerialControlMessage message;
    memset(&message, 0, sizeof(message));
    message.type = KivoHalSerialControlMessageTypeLogging;
    message.input.logging.id = id;
    message.input.logging.baud_rate = baud_rate;
    serial_control_call(&message);
}

void kivo_hal_serial_control_deinit(void) {
    KivoHalSerialControl* control = kivo_hal_serial_control;
    kivo_check(control);
    KivoHalSerialControlMessage message;
    memset(&message, 0, sizeof(message));
    message.type = KivoHalSerialControlMessageTypeStop;
    serial_control_call(&message);
    kivo_thread_join(control->thread);
    kivo_thread_free(control->thread);
    // The thread has already returned, so detach runs here on the caller. It removes the handler
    // and deinitialises the log port.
    serial_control_log_detach(control);
    kivo_message_queue_free(control->queue);
    // Cleared, so init's check allows it to run again.
    kivo_hal_serial_control = nullptr;
    free(control);
}
