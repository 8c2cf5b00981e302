#pragma once
// The USB PD sink's state and its internal operations, shared by its sources:
// power_usb_pd.cpp (interface and event handling), power_usb_pd_proto.cpp (messages)
// and power_usb_pd_ucpd.cpp (the UCPD, its interrupt and the line changes).
#include "kivo/core/message_queue.h"
#include "kivo/core/mutex.h"
#include "kivo/core/semaphore.h"
#include "kivo/core/timer.h"
#include "services/power/power_service/power_usb_pd.h"
#include "services/power/power_service/power_usb_pd_msg.h"

#define PD_TAG "UsbPD"

#define PD_QUEUE_SIZE 16U
#define PD_RX_BUF_SIZE 32U
#define PD_TX_BUF_SIZE 32U
#define PD_CC_POLL_PERIOD_MS 500U
#define PD_PPS_KEEP_ALIVE_MS 10000U
#define PD_HARD_RESET_FALLBACK 3U
#define PD_DEFAULT_VOLTAGE_MV 5000U

typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

typedef enum : uint32_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

// One event of the sink's queue.
typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[PD_RX_BUF_SIZE];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;
static_assert(sizeof(PdMessage) == 40, "a PD event is 40 bytes");

struct PowerUsbPd {
    KivoMessageQueue* message_queue;
    KivoTimer* cc_poll_timer;
    KivoTimer* pps_keep_alive_timer;
    KivoSemaphore* tx_idle_sem;
    KivoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_line;
    uint8_t cc_line_level;
    volatile uint8_t cc_irq_last;
    PdMessage rx_msg;
    volatile uint8_t rx_irq_ord_set;
    uint8_t tx_buf[PD_TX_BUF_SIZE];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    // GoodCRC frames are built by the interrupt handler in a buffer of their own, so
    // that they never overwrite a message the thread is preparing in tx_buf.
    uint8_t tx_ack_buf[2];
    volatile uint8_t tx_msg_id;
    volatile uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
};

// UCPD and line handling (power_usb_pd_ucpd.cpp).
void ucpd_init(PowerUsbPd* pd);
void ucpd_irq_handler(void* context);
void pd_cc_line_change(PowerUsbPd* pd);
void pd_reset_source(PowerUsbPd* pd);
void pd_fallback(PowerUsbPd* pd);
void pd_rx_enable(PowerUsbPd* pd);
void pd_cc_detection_enable(bool enabled);
bool pd_is_ack_required(PowerUsbPd* pd, const uint8_t* frame, uint8_t ord_set);
uint32_t pd_passive_current(uint8_t cc_line_level);
// Starts the transmit DMA on `frame` and sends it on SOP.
void pd_transmit(PowerUsbPd* pd, const uint8_t* frame, uint8_t len, uint8_t ord_set);

// Messages (power_usb_pd_proto.cpp).
void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* frame);
bool pd_msg_parse_capabilities(PowerUsbPd* pd, const uint8_t* frame);
bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current);
void pd_send_good_crc(PowerUsbPd* pd, uint8_t msg_id);
void pd_send_sink_caps(PowerUsbPd* pd);
void pd_send_not_supported(PowerUsbPd* pd);

// Reports a new contract or passive current to the power service.
void pd_report(uint32_t voltage_mv, uint32_t current_ma);
