/*
 * Drives the USB PD sink from one event queue: the public calls and both timers post PdMessage
 * events, and power_usb_pd_msg_handler serves them one at a time, passing CC changes, received SOP
 * frames, hard resets, power requests and keep-alives to the internal operations. The sink must be
 * allocated and then started exactly once through a PdEventIdStart event. After that, each tick of
 * the periodic CC poll timer switches line detection back on. The caps field is read and changed
 * under cap_mutex, and each new contract reaches the power service through pd_report.
 */
#include "services/power/power_service/power_usb_pd.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/record.h"
#include "kivo_hal/kivo_hal_dma.h"
#include "services/power/power_service/power.h"
#include "services/power/power_service/power_usb_pd_i.h"

// Waits without limit for room in the queue; both timer callbacks post through it.
static void pd_post_wait(PowerUsbPd* pd, const PdMessage* msg) {
    kivo_assert(kivo_message_queue_put(pd->message_queue, msg, KivoWaitForever) == KivoStatusOk);
}

// Periodic: every PD_CC_POLL_PERIOD_MS tick turns CC detection back on.
static void pd_cc_poll_callback(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage msg{};
    msg.event = PdEventIdCCPoll;
    pd_post_wait(pd, &msg);
}

static void pd_pps_keep_alive_callback(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage msg{};
    msg.event = PdEventIdPpsKeepAlive;
    pd_post_wait(pd, &msg);
}

// calloc leaves every other field zero: detached (cc_line 0), not started, no capabilities, no
// keep-alive and no hard resets counted.
PowerUsbPd* power_usb_pd_alloc(KivoMessageQueue** pd_queue) {
    kivo_check(pd_queue);
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
    // The queue is also handed back through pd_queue, so the caller's event loop can serve it with
    // power_usb_pd_msg_handler.
    pd->message_queue = kivo_message_queue_alloc(PD_QUEUE_SIZE, sizeof(PdMessage));
    pd->cc_poll_timer = kivo_timer_alloc(pd_cc_poll_callback, KivoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = kivo_timer_alloc(pd_pps_keep_alive_callback, KivoTimerTypeOnce, pd);
    // Created available, with a count of 1 out of 1.
    pd->tx_idle_sem = kivo_semaphore_alloc(1, 1);
    pd->cap_mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
    pd->req_voltage = PD_DEFAULT_VOLTAGE_MV;
    pd->req_current = 0;
    pd->src_rev_id = PdRevision30;
    *pd_queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    kivo_check(pd);
    PdMessage msg{};
    msg.event = PdEventIdStart;
    kivo_assert(kivo_message_queue_put(pd->message_queue, &msg, KivoWaitForever) == KivoStatusOk);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    kivo_check(pd);
    PdMessage msg{};
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = voltage_mv;
    msg.request_power.current_ma = current_ma;
    kivo_assert(kivo_message_queue_put(pd->message_queue, &msg, KivoWaitForever) == KivoStatusOk);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    kivo_check(pd);
    kivo_check(caps);
    // Copied under cap_mutex so that a hard reset clearing cap_id_current cannot land in the
    // middle of the copy.
    kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
    memcpy(caps, &pd->caps, sizeof(PowerUsbPdCapability));
    kivo_mutex_release(pd->cap_mutex);
}

// Opens the power record only for this call; the update is queued and not waited on.
void pd_report(uint32_t voltage_mv, uint32_t current_ma) {
    Power* power = static_cast<Power*>(kivo_record_open(RECORD_POWER));
    power_on_usb_pd_update(power, voltage_mv, current_ma);
    kivo_record_close(RECORD_POWER);
}

static void pd_reset_request(PowerUsbPd* pd) {
    pd->req_voltage = PD_DEFAULT_VOLTAGE_MV;
    pd->req_current = 0;
}

static void pd_handle_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line = 0;
    uint8_t level = PdCClineLevelNC;
    if(cc1 != 0 && cc2 == 0) {
        line = 1;
        level = cc1;
    } else if(cc2 != 0 && cc1 == 0) {
        line = 2;
        level = cc2;
    }
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    KIVO_LOG_D(PD_TAG, "CC change line:%u level:%u", line, level);
    // A new line starts from scratch: no keep-alive, no hard resets counted and the default 5000
    // mV request.
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    pd_reset_request(pd);
    pd_cc_line_change(pd);
    if(pd->cc_line != 0) pd_rx_enable(pd);
}

// Every hard reset drops the request and the keep-alive and clears the accepted position. The
// count runs from the last line change or fall-back, and the third reset (PD_HARD_RESET_FALLBACK)
// falls back to passive mode.
static void pd_handle_hard_reset(PowerUsbPd* pd) {
    pd_reset_request(pd);
    pd->pps_keep_alive = false;
    kivo_timer_stop(pd->pps_keep_alive_timer);
    kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
    pd->caps.cap_id_current = 0;
    kivo_mutex_release(pd->cap_mutex);
    KIVO_LOG_W(PD_TAG, "HRST");
    pd->hrst_count++;
    if(pd->hrst_count >= PD_HARD_RESET_FALLBACK) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        KIVO_LOG_W(PD_TAG, "Fallback to passive mode");
    }
}

static void pd_handle_start(PowerUsbPd* pd) {
    // Starting the sink a second time fails this assert.
    kivo_assert(!pd->started);
    ucpd_init(pd);
    pd_reset_source(pd);
    // The first poll, 500 ms from now, switches the detection back on.
    pd_cc_detection_enable(false);
    kivo_assert(kivo_timer_start(pd->cc_poll_timer, PD_CC_POLL_PERIOD_MS) == KivoStatusOk);
    pd_reset_request(pd);
    pd->started = true;
}

void power_usb_pd_msg_handler(KivoEventLoopObject* object, void* context) {
    kivo_check(context);
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    kivo_check(object == pd->message_queue);
    PdMessage msg;
    kivo_assert(kivo_message_queue_get(pd->message_queue, &msg, 0) == KivoStatusOk);

    switch(msg.event) {
    case PdEventIdCCState:
        pd_handle_cc_state(pd, msg.cc_state.cc1, msg.cc_state.cc2);
        break;
    case PdEventIdRxDone:
        // Frames received while detached are dropped.
        if(pd->cc_line == 0) break;
        if(msg.rx_done.ord_set_type != PdOrdSetSOP0) {
            KIVO_LOG_W(PD_TAG, "Unknown Ordered Set type %u", msg.rx_done.ord_set_type);
            break;
        }
        pd_msg_parse_sop0(pd, msg.rx_done.data);
        break;
    case PdEventIdRxError:
        KIVO_LOG_W(PD_TAG, "Rx error");
        break;
    case PdEventIdHrst:
        pd_handle_hard_reset(pd);
        break;
    case PdEventIdCCPoll:
        pd_cc_detection_enable(true);
        break;
    case PdEventIdStart:
        pd_handle_start(pd);
        break;
    case PdEventIdRequest:
        pd_send_request(pd, msg.request_power.voltage_mv, msg.request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        // Re-sends the stored req_voltage and req_current to keep a PPS contract alive.
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    default:
        break;
    }
}
