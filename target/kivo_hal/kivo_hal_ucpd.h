#pragma once
// UCPD: the USB Type-C / Power Delivery PHY. Register-level operations only; the
// protocol above it lives with the power service. Operations that the interrupt
// handler uses are interrupt-safe.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status and interrupt bits (SR, IMR, ICR).
typedef enum : uint32_t {
    KivoHalUcpdFlagTxIs = 1U << 0,
    KivoHalUcpdFlagTxMsgDisc = 1U << 1,
    KivoHalUcpdFlagTxMsgSent = 1U << 2,
    KivoHalUcpdFlagTxMsgAbt = 1U << 3,
    KivoHalUcpdFlagHrstDisc = 1U << 4,
    KivoHalUcpdFlagHrstSent = 1U << 5,
    KivoHalUcpdFlagTxUnd = 1U << 6,
    KivoHalUcpdFlagRxNe = 1U << 8,
    KivoHalUcpdFlagRxOrdDet = 1U << 9,
    KivoHalUcpdFlagRxHrstDet = 1U << 10,
    KivoHalUcpdFlagRxOvr = 1U << 11,
    KivoHalUcpdFlagRxMsgEnd = 1U << 12,
    KivoHalUcpdFlagRxErr = 1U << 13,
    KivoHalUcpdFlagTypeCEvt1 = 1U << 14,
    KivoHalUcpdFlagTypeCEvt2 = 1U << 15,
} KivoHalUcpdFlag;

// Ordered sets the receiver can be enabled for (RXORDSETEN).
typedef enum : uint16_t {
    KivoHalUcpdRxOrdSetSop = 1U << 0,
    KivoHalUcpdRxOrdSetSop1 = 1U << 1,
    KivoHalUcpdRxOrdSetSop2 = 1U << 2,
    KivoHalUcpdRxOrdSetHardReset = 1U << 3,
    KivoHalUcpdRxOrdSetCableReset = 1U << 4,
} KivoHalUcpdRxOrdSet;

// Ordered sets to transmit (TX_ORDSETR, four K-codes).
#define KIVO_HAL_UCPD_TX_ORDSET_SOP 0x0008E318U
#define KIVO_HAL_UCPD_TX_ORDSET_SOP1 0x00031B18U
#define KIVO_HAL_UCPD_TX_ORDSET_SOP2 0x000360D8U

typedef struct {
    uint8_t psc_usbpdclk; // kernel clock divided by 1 << value
    uint8_t transwin; // transition window, half-bit clocks - 1
    uint8_t ifrgap; // inter-frame gap, clocks - 1
    uint8_t hbitclkdiv; // half-bit clock divider - 1
    uint16_t rx_ordset; // KivoHalUcpdRxOrdSet bits
} KivoHalUcpdConfig;

// Clock gate of the UCPD (once).
void kivo_hal_ucpd_clock_enable(void);
// Configuration and DMA enables; only while the UCPD is disabled.
void kivo_hal_ucpd_configure(const KivoHalUcpdConfig* config);
void kivo_hal_ucpd_set_dma(bool rx_dma, bool tx_dma);
void kivo_hal_ucpd_enable(void);
// Releases the dead-battery pull-downs on CC1 and CC2 (power controller).
void kivo_hal_ucpd_release_dead_battery(void);
// Sink: Rd on both CC lines, both lines' detectors in use.
void kivo_hal_ucpd_set_sink_both_cc(void);

// Interrupt mask (IMR): enable or disable the given KivoHalUcpdFlag bits.
void kivo_hal_ucpd_interrupt_enable(uint32_t flags);
void kivo_hal_ucpd_interrupt_disable(uint32_t flags);
uint32_t kivo_hal_ucpd_get_status(void);
void kivo_hal_ucpd_clear_flags(uint32_t flags);

// Type-C levels of CC1 and CC2 (0 to 3) as the detectors last measured them.
void kivo_hal_ucpd_get_cc_levels(uint8_t* cc1, uint8_t* cc2);
// Type-C event detection on both lines.
void kivo_hal_ucpd_set_cc_detection(bool enabled);

// PHY: CC line (1 or 2) for reception and transmission; receiver on or off.
void kivo_hal_ucpd_select_cc(uint8_t cc_line);
void kivo_hal_ucpd_set_receiver(bool enabled);
// Ordered set (RXORDSET) and payload size of the frame received last.
uint8_t kivo_hal_ucpd_get_rx_ordered_set(void);
uint16_t kivo_hal_ucpd_get_rx_size(void);

// Starts a transmission of `size` bytes fed by the transmit DMA on ordered set
// `ord_set` (KIVO_HAL_UCPD_TX_ORDSET_*).
void kivo_hal_ucpd_send(uint32_t ord_set, uint16_t size);
// Sends a hard reset.
void kivo_hal_ucpd_send_hard_reset(void);

#ifdef __cplusplus
}
#endif
