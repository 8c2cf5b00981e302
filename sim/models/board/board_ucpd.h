#pragma once
// UCPD model: the microcontroller's USB Type-C / Power Delivery PHY, its registers as
// the hardware layer sees them, and the two CC wires to whatever is plugged in (the
// port partner, a source model).
//
// Registers (offsets, bits and write rules of the STM32U5 UCPD): CFG1 (half-bit clock
// divider, inter-frame gap, transition window, clock prescaler, ordered sets to
// receive, DMA enables, UCPDEN), CR (transmit mode and send, hard reset send,
// receiver enable, CC select, analog mode, CC enables, Type-C detector disables), IMR,
// SR, ICR, TX_ORDSETR, TX_PAYSZR, RX_ORDSETR, RX_PAYSZR, RXDR. CFG1's timing fields and
// ordered-set enables are refused while UCPDEN is set and CR is refused while it is
// clear; every refused access, and every access with the peripheral clock off, is a
// recorded finding.
//
// CC lines: the partner presents Rp at a Type-C level (0 none, 1 default USB, 2
// 1.5 A, 3 3.0 A) on either line. The sink's Rd is on a line while the dead-battery
// pull-downs are still in place (from power-on until the firmware releases them) or
// while the UCPD is enabled in sink mode with that line's CC enable set. Each line's
// Type-C detector (CC enable set, detector not disabled) measures the line after a
// 200 us filter and flags TYPECEVTx when the level differs from the one it flagged
// last (0 after power-on); with the detector disabled the level in SR stays frozen.
//
// The wire: BMC at the bit rate of the configured clocks (16 MHz kernel clock; PD
// allows 270 to 330 kbit/s; outside that no frame is received or sent correctly). A
// frame takes preamble (64 bits), ordered set (20), payload and CRC-32 (10 bits per
// byte) and EOP (5); a hard reset takes preamble and ordered set. Received frames
// raise RXORDDET after the ordered set and RXMSGEND at the end, with RXERR when a
// byte was lost; their payload goes to RXDR or, with RXDMAEN, to the DMA request
// UCPD1_RX (the CRC is checked by the model and not handed over). Transmission takes
// TX_PAYSZR bytes from the DMA request UCPD1_TX (TXDMAEN; without it nothing feeds
// the transmitter and the message underruns) and ends with TXMSGSENT; a send while a
// frame is being received is discarded (TXMSGDISC).
//
// Kinder than the part: the transmitter fetches its whole payload when the send
// starts, and received bytes reach memory when the frame ends (the firmware only
// looks at them after RXMSGEND either way); fast role swap, BIST and VCONN are not
// modelled. Plain C so the hardware layer can include it.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Register offsets.
#define BOARD_UCPD_CFG1 0x00U
#define BOARD_UCPD_CFG2 0x04U
#define BOARD_UCPD_CFG3 0x08U
#define BOARD_UCPD_CR 0x0CU
#define BOARD_UCPD_IMR 0x10U
#define BOARD_UCPD_SR 0x14U
#define BOARD_UCPD_ICR 0x18U
#define BOARD_UCPD_TX_ORDSETR 0x1CU
#define BOARD_UCPD_TX_PAYSZR 0x20U
#define BOARD_UCPD_TXDR 0x24U
#define BOARD_UCPD_RX_ORDSETR 0x28U
#define BOARD_UCPD_RX_PAYSZR 0x2CU
#define BOARD_UCPD_RXDR 0x30U

// CFG1.
#define BOARD_UCPD_CFG1_HBITCLKDIV_POS 0U // 6 bits
#define BOARD_UCPD_CFG1_IFRGAP_POS 6U // 5 bits
#define BOARD_UCPD_CFG1_TRANSWIN_POS 11U // 5 bits
#define BOARD_UCPD_CFG1_PSC_POS 17U // 3 bits: kernel clock divided by 1 << value
#define BOARD_UCPD_CFG1_RXORDSETEN_POS 20U // 9 bits
#define BOARD_UCPD_CFG1_TXDMAEN (1U << 29)
#define BOARD_UCPD_CFG1_RXDMAEN (1U << 30)
#define BOARD_UCPD_CFG1_UCPDEN (1U << 31)
// RXORDSETEN bits.
#define BOARD_UCPD_RXORDSET_SOP (1U << 0)
#define BOARD_UCPD_RXORDSET_SOP1 (1U << 1)
#define BOARD_UCPD_RXORDSET_SOP2 (1U << 2)
#define BOARD_UCPD_RXORDSET_HARDRESET (1U << 3)
#define BOARD_UCPD_RXORDSET_CABLERESET (1U << 4)
#define BOARD_UCPD_RXORDSET_SOP1_DEBUG (1U << 5)
#define BOARD_UCPD_RXORDSET_SOP2_DEBUG (1U << 6)
#define BOARD_UCPD_RXORDSET_SOP_EXT1 (1U << 7)
#define BOARD_UCPD_RXORDSET_SOP_EXT2 (1U << 8)

// CR.
#define BOARD_UCPD_CR_TXMODE_MASK 0x3U
#define BOARD_UCPD_CR_TXSEND (1U << 2)
#define BOARD_UCPD_CR_TXHRST (1U << 3)
#define BOARD_UCPD_CR_RXMODE (1U << 4)
#define BOARD_UCPD_CR_PHYRXEN (1U << 5)
#define BOARD_UCPD_CR_PHYCCSEL (1U << 6) // 0 CC1, 1 CC2
#define BOARD_UCPD_CR_ANASUBMODE_POS 7U
#define BOARD_UCPD_CR_ANAMODE (1U << 9) // 1 sink
#define BOARD_UCPD_CR_CCENABLE_CC1 (1U << 10)
#define BOARD_UCPD_CR_CCENABLE_CC2 (1U << 11)
#define BOARD_UCPD_CR_CC1TCDIS (1U << 20)
#define BOARD_UCPD_CR_CC2TCDIS (1U << 21)

// SR / IMR / ICR bits.
#define BOARD_UCPD_SR_TXIS (1U << 0)
#define BOARD_UCPD_SR_TXMSGDISC (1U << 1)
#define BOARD_UCPD_SR_TXMSGSENT (1U << 2)
#define BOARD_UCPD_SR_TXMSGABT (1U << 3)
#define BOARD_UCPD_SR_HRSTDISC (1U << 4)
#define BOARD_UCPD_SR_HRSTSENT (1U << 5)
#define BOARD_UCPD_SR_TXUND (1U << 6)
#define BOARD_UCPD_SR_RXNE (1U << 8)
#define BOARD_UCPD_SR_RXORDDET (1U << 9)
#define BOARD_UCPD_SR_RXHRSTDET (1U << 10)
#define BOARD_UCPD_SR_RXOVR (1U << 11)
#define BOARD_UCPD_SR_RXMSGEND (1U << 12)
#define BOARD_UCPD_SR_RXERR (1U << 13)
#define BOARD_UCPD_SR_TYPECEVT1 (1U << 14)
#define BOARD_UCPD_SR_TYPECEVT2 (1U << 15)
#define BOARD_UCPD_SR_VSTATE_CC1_POS 16U // 2 bits
#define BOARD_UCPD_SR_VSTATE_CC2_POS 18U // 2 bits

// K-codes and the ordered sets built from them (TX_ORDSETR: four 5-bit K-codes,
// first in the low bits).
#define BOARD_UCPD_KCODE_SYNC1 0x18U
#define BOARD_UCPD_KCODE_SYNC2 0x11U
#define BOARD_UCPD_KCODE_SYNC3 0x06U
#define BOARD_UCPD_KCODE_RST1 0x07U
#define BOARD_UCPD_KCODE_RST2 0x19U
#define BOARD_UCPD_ORDSET(k1, k2, k3, k4) ((k1) | ((k2) << 5) | ((k3) << 10) | ((k4) << 15))
#define BOARD_UCPD_ORDSET_SOP \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC2)
#define BOARD_UCPD_ORDSET_SOP1 \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3, BOARD_UCPD_KCODE_SYNC3)
#define BOARD_UCPD_ORDSET_SOP2 \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3, BOARD_UCPD_KCODE_SYNC1, BOARD_UCPD_KCODE_SYNC3)
#define BOARD_UCPD_ORDSET_HARD_RESET \
    BOARD_UCPD_ORDSET(BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST1, BOARD_UCPD_KCODE_RST2)

// Ordered-set types as RX_ORDSETR reports them.
typedef enum : int8_t {
    BoardUcpdOrdSetInvalid = -1,
    BoardUcpdOrdSetSop = 0,
    BoardUcpdOrdSetSop1 = 1,
    BoardUcpdOrdSetSop2 = 2,
    BoardUcpdOrdSetSop1Debug = 3,
    BoardUcpdOrdSetSop2Debug = 4,
    BoardUcpdOrdSetCableReset = 5,
    BoardUcpdOrdSetSopExt1 = 6,
    BoardUcpdOrdSetSopExt2 = 7,
} BoardUcpdOrdSet;

#define BOARD_UCPD_IRQN 106

// ---------------------------------------------------------------------------
// Firmware side
// ---------------------------------------------------------------------------
uint32_t board_ucpd_fw_read(uint32_t offset);
void board_ucpd_fw_write(uint32_t offset, uint32_t value);
// The peripheral's bus clock (RCC gate).
void board_ucpd_fw_set_clock(bool on);
// PWR_UCPDR.UCPD_DBDIS: releases the dead-battery pull-downs.
void board_ucpd_fw_set_dead_battery_disabled(bool disabled);

// ---------------------------------------------------------------------------
// Partner side (the model of what is plugged in)
// ---------------------------------------------------------------------------
typedef struct {
    // A frame the UCPD finished sending: ordered set (Invalid for a bad TX_ORDSETR),
    // payload without CRC, CC line (1 or 2) it went out on, and whether the frame was
    // intact (false: underrun or bad bit rate; the partner sees a CRC error).
    void (*on_frame)(void* context, BoardUcpdOrdSet ord_set, const uint8_t* data, size_t size, uint8_t cc, bool intact);
    // The UCPD finished sending a hard reset on CC line cc.
    void (*on_hard_reset)(void* context, uint8_t cc);
    // The sink's Rd on either line changed.
    void (*on_rd_change)(void* context);
    void* context;
} BoardUcpdPartner;

// Attaches (null detaches) the partner.
void board_ucpd_attach_partner(const BoardUcpdPartner* partner);
// Rp levels the partner presents on CC1 and CC2 (0 to 3).
void board_ucpd_line_set_rp(uint8_t cc1_level, uint8_t cc2_level);
// Whether the sink presents Rd on CC line cc (1 or 2).
bool board_ucpd_line_rd(uint8_t cc);
// Virtual time (us) until which the wire is busy.
uint64_t board_ucpd_line_busy_until_us(void);
// Sends a frame on CC line cc starting now; false when the wire is busy. Returns
// the frame's end time through end_us.
bool board_ucpd_line_send(uint8_t cc, BoardUcpdOrdSet ord_set, const uint8_t* data, size_t size, uint64_t* end_us);
// Whether the partner's last frame reached the firmware (the receiver took it and
// ended it with RXMSGEND without error). A real partner cannot know this; the source
// model uses it only to tell a sink that does not listen from one that failed to
// acknowledge.
bool board_ucpd_line_last_frame_delivered(void);
// Sends a hard reset on CC line cc (it takes the wire even when busy).
void board_ucpd_line_send_hard_reset(uint8_t cc);
// Wire time of a frame of `size` payload bytes at the configured bit rate (at the
// nominal 300 kbit/s when the UCPD is not configured).
uint64_t board_ucpd_frame_us(size_t size);

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------
// Bit rate of the configuration, bit/s (0 before configuration).
uint32_t board_ucpd_bit_rate(void);
// Register misuse found so far (text of each).
size_t board_ucpd_finding_count(void);
const char* board_ucpd_finding(size_t index);
void board_ucpd_reset(void);

#ifdef __cplusplus
}
#endif
