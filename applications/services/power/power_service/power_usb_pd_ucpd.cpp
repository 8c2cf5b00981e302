// The sink's side of the UCPD: set-up, the interrupt handler (which moves received
// frames, posts events and acknowledges messages), and the reaction to line changes.
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/log.h"
#include "kivo_hal/kivo_hal_bus.h"
#include "kivo_hal/kivo_hal_cortex.h"
#include "kivo_hal/kivo_hal_dma.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_interrupt.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "kivo_hal/kivo_hal_ucpd.h"
#include "services/power/power_service/power_usb_pd_i.h"

// How long the set-up waits for the detectors' first Type-C event: with nothing on
// the CC lines no event comes.
#define PD_UCPD_FIRST_EVENT_TIMEOUT_US 10000U

// These interrupts are enabled only while a CC line is attached (pd_cc_line_change), and
// pd_rx_disable masks them again. The Type-C and hard-reset interrupts enabled in ucpd_init stay
// on.
#define PD_RX_INTERRUPTS \
    (KivoHalUcpdFlagRxMsgEnd | KivoHalUcpdFlagRxOrdDet | KivoHalUcpdFlagTxMsgSent | KivoHalUcpdFlagTxMsgDisc)

// Maps the detected CC level to the Type-C current. Any other level, including not connected,
// gives 500 mA.
uint32_t pd_passive_current(uint8_t cc_line_level) {
    switch(cc_line_level) {
    case PdCClineLevel1500ma: return 1500;
    case PdCClineLevel3000ma: return 3000;
    default: return 500;
    }
}

// The frame lands directly in rx_msg, the message the interrupt handler posts to the queue. The
// channel must be armed again after each frame.
static void pd_rx_dma_arm(PowerUsbPd* pd) {
    kivo_hal_dma_gpdma_start(
        static_cast<uint8_t>(pd->rx_dma_ch), KivoHalDmaRequestUcpd1Rx, pd->rx_msg.rx_done.data, PD_RX_BUF_SIZE);
}

// Only SOP0 frames of 1 to PD_TX_BUF_SIZE bytes pass the checks. The DMA channel is set up before
// the send command, which takes the frame through it.
void pd_transmit(PowerUsbPd* pd, const uint8_t* frame, uint8_t len, uint8_t ord_set) {
    kivo_check(ord_set == PdOrdSetSOP0);
    kivo_check(len > 0 && len <= PD_TX_BUF_SIZE);
    // The interrupt handler transmits too (GoodCRC): one set-up at a time.
    KIVO_CRITICAL_ENTER();
    kivo_hal_dma_gpdma_start(
        static_cast<uint8_t>(pd->tx_dma_ch), KivoHalDmaRequestUcpd1Tx, const_cast<uint8_t*>(frame), len);
    kivo_hal_ucpd_send(KIVO_HAL_UCPD_TX_ORDSET_SOP, len);
    KIVO_CRITICAL_EXIT();
}

void pd_rx_enable(PowerUsbPd*) {
    kivo_hal_ucpd_set_receiver(true);
}

void pd_cc_detection_enable(bool enabled) {
    kivo_hal_ucpd_set_cc_detection(enabled);
}

// The receiver is switched off before its DMA channel is stopped and its interrupts are masked.
static void pd_rx_disable(PowerUsbPd* pd) {
    kivo_hal_ucpd_set_receiver(false);
    kivo_hal_dma_gpdma_stop(static_cast<uint8_t>(pd->rx_dma_ch));
    kivo_hal_ucpd_interrupt_disable(PD_RX_INTERRUPTS);
}

// Clears the capability list and the current contract under cap_mutex. It then reports the default
// voltage with the passive Type-C current.
static void pd_caps_reset(PowerUsbPd* pd, uint32_t passive_current) {
    kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive_current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    kivo_mutex_release(pd->cap_mutex);
    pd_report(PD_DEFAULT_VOLTAGE_MV, passive_current);
}

// On attach, the message id restarts at 0 and revision 3.0 is assumed until a source header says
// otherwise. On detach, receiving stops and the passive current falls to 500 mA.
void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t passive_current = 500;
    if(pd->cc_line != 0) {
        kivo_hal_ucpd_select_cc(pd->cc_line);
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        pd_rx_dma_arm(pd);
        kivo_hal_ucpd_interrupt_enable(PD_RX_INTERRUPTS);
        passive_current = pd_passive_current(pd->cc_line_level);
    } else {
        pd_rx_disable(pd);
    }
    pd_caps_reset(pd, passive_current);
}

// Stops PD receiving but keeps the Type-C current of the attached line's level.
void pd_fallback(PowerUsbPd* pd) {
    pd_rx_disable(pd);
    pd_caps_reset(pd, pd_passive_current(pd->cc_line_level));
}

// Only one line with a level counts as attached. Both lines or neither leave cc_line at 0.
void pd_reset_source(PowerUsbPd* pd) {
    uint8_t cc1 = 0;
    uint8_t cc2 = 0;
    kivo_hal_ucpd_get_cc_levels(&cc1, &cc2);
    // The interrupt compares later states with this one: a detach right after the
    // start must count as a change.
    pd->cc_irq_last = static_cast<uint8_t>((cc1 << 2) | cc2);
    if(cc2 != 0 && cc1 == 0) {
        pd->cc_line = 2;
        pd->cc_line_level = cc2;
    } else if(cc1 != 0 && cc2 == 0) {
        pd->cc_line = 1;
        pd->cc_line_level = cc1;
    } else {
        pd->cc_line = 0;
        pd->cc_line_level = PdCClineLevelNC;
    }
    pd_cc_line_change(pd);
    if(pd->cc_line != 0) {
        // The source starts its negotiation afresh.
        kivo_hal_ucpd_send_hard_reset();
        pd_rx_enable(pd);
    }
}

// Only SOP0 frames from a source acting as DFP qualify, and each such header updates src_rev_id.
// Control types 2 to 24 are acknowledged, so GoodCRC (1) and unknown types are not. Data types 1
// to 12 and 15 are acknowledged too.
bool pd_is_ack_required(PowerUsbPd* pd, const uint8_t* frame, uint8_t ord_set) {
    if(ord_set != PdOrdSetSOP0) return false;
    PdHeaderSop0 header;
    header.raw = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    if(header.power_role != PD_POWER_ROLE_SOURCE || header.data_role != PD_DATA_ROLE_DFP) return false;
    // Answers use the source's revision, at most the newest this sink speaks.
    pd->src_rev_id = header.revision > PdRevision30 ? static_cast<uint8_t>(PdRevision30) : static_cast<uint8_t>(header.revision);
    if(header.extended) return true;
    if(header.nb_objects == 0) return header.msg_type >= PdMsgGotoMin && header.msg_type <= PdMsgGetRevision;
    return (header.msg_type >= PdMsgSourceCaps && header.msg_type <= PdMsgRevision) || header.msg_type == PdMsgVendor;
}

// The ordered-set flag is handled before the end-of-message flag, so a frame whose two flags
// arrive in one pass already carries its ordered set.
void ucpd_irq_handler(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    const uint32_t status = kivo_hal_ucpd_get_status();

    if(status & (KivoHalUcpdFlagTypeCEvt1 | KivoHalUcpdFlagTypeCEvt2)) {
        kivo_hal_ucpd_clear_flags(status & (KivoHalUcpdFlagTypeCEvt1 | KivoHalUcpdFlagTypeCEvt2));
        uint8_t cc1 = 0;
        uint8_t cc2 = 0;
        kivo_hal_ucpd_get_cc_levels(&cc1, &cc2);
        // Detection stays off after each Type-C event until pd_cc_detection_enable turns it back
        // on.
        kivo_hal_ucpd_set_cc_detection(false);
        const uint8_t state = static_cast<uint8_t>((cc1 << 2) | cc2);
        // Only changed states are posted. The put does not wait, so a full queue drops the event.
        if(state != pd->cc_irq_last) {
            pd->cc_irq_last = state;
            PdMessage msg{};
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = cc1;
            msg.cc_state.cc2 = cc2;
            kivo_message_queue_put(pd->message_queue, &msg, 0);
        }
    }
    if(status & KivoHalUcpdFlagTxMsgSent) {
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagTxMsgSent);
        kivo_semaphore_release(pd->tx_idle_sem);
    }
    if(status & KivoHalUcpdFlagTxMsgDisc) {
        // A discarded message never completes: the transmitter is free again.
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagTxMsgDisc);
        kivo_semaphore_release(pd->tx_idle_sem);
    }
    if(status & KivoHalUcpdFlagRxOrdDet) {
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagRxOrdDet);
        pd->rx_irq_ord_set = kivo_hal_ucpd_get_rx_ordered_set();
    }
    if(status & KivoHalUcpdFlagRxMsgEnd) {
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagRxMsgEnd);
        // DMA is stopped before the frame is read, and an error posts an event without data.
        kivo_hal_dma_gpdma_stop(static_cast<uint8_t>(pd->rx_dma_ch));
        if(status & KivoHalUcpdFlagRxErr) {
            PdMessage msg{};
            msg.event = PdEventIdRxError;
            kivo_message_queue_put(pd->message_queue, &msg, 0);
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            // The whole rx_msg is copied into the queue. A frame dropped because the queue is full
            // gets no GoodCRC.
            if(kivo_message_queue_put(pd->message_queue, &pd->rx_msg, 0) == KivoStatusOk) {
                const uint8_t* frame = pd->rx_msg.rx_done.data;
                // The acknowledgement takes the transmitter without waiting: its
                // message-sent flag frees it again, so a message the thread sends
                // next waits until the GoodCRC is out instead of colliding with it.
                if(pd_is_ack_required(pd, frame, pd->rx_irq_ord_set) &&
                   kivo_semaphore_acquire(pd->tx_idle_sem, 0) == KivoStatusOk) {
                    PdHeaderSop0 header;
                    header.raw = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
                    pd_send_good_crc(pd, header.msg_id);
                }
            }
        }
        // Armed again after every end of message, with or without error.
        pd_rx_dma_arm(pd);
    }
    if(status & KivoHalUcpdFlagRxHrstDet) {
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagRxHrstDet);
        PdMessage msg{};
        msg.event = PdEventIdHrst;
        kivo_message_queue_put(pd->message_queue, &msg, 0);
    }
    if(status & KivoHalUcpdFlagHrstSent) {
        kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagHrstSent);
    }
}

// The receive DMA is armed before the interrupts and the peripheral are enabled. Afterwards a
// busy-wait of at most 10 ms watches for the first Type-C event. Its flags are cleared before the
// handler is installed, so that event never reaches ucpd_irq_handler.
void ucpd_init(PowerUsbPd* pd) {
    kivo_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    kivo_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    kivo_hal_ucpd_clock_enable();
    kivo_hal_bus_enable(KivoHalBusCRC);

    KivoHalUcpdConfig config{};
    config.psc_usbpdclk = 1;
    config.transwin = 9;
    config.ifrgap = 14;
    config.hbitclkdiv = 13;
    config.rx_ordset = KivoHalUcpdRxOrdSetSop | KivoHalUcpdRxOrdSetHardReset;
    kivo_hal_ucpd_configure(&config);

    uint8_t channel = 0;
    // The first channel allocated receives and the second transmits; each allocation must succeed.
    kivo_assert(kivo_hal_dma_allocate_gpdma_channel(&channel));
    pd->rx_dma_ch = channel;
    kivo_assert(kivo_hal_dma_allocate_gpdma_channel(&channel));
    pd->tx_dma_ch = channel;
    kivo_hal_ucpd_set_dma(true, true);
    pd_rx_dma_arm(pd);

    kivo_hal_ucpd_interrupt_enable(KivoHalUcpdFlagTypeCEvt1 | KivoHalUcpdFlagTypeCEvt2 | KivoHalUcpdFlagRxHrstDet);
    kivo_hal_ucpd_release_dead_battery();
    kivo_hal_ucpd_enable();
    kivo_hal_ucpd_set_sink_both_cc();

    const KivoHalCortexTimer timer = kivo_hal_cortex_timer_get(PD_UCPD_FIRST_EVENT_TIMEOUT_US);
    while(!(kivo_hal_ucpd_get_status() & (KivoHalUcpdFlagTypeCEvt1 | KivoHalUcpdFlagTypeCEvt2))) {
        if(kivo_hal_cortex_timer_is_expired(timer)) break;
    }
    kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagTypeCEvt1 | KivoHalUcpdFlagTypeCEvt2);
    kivo_hal_interrupt_set_isr_ex(KivoHalInterruptIdUCPD1, KivoHalInterruptPriorityHighest, ucpd_irq_handler, pd);
}
