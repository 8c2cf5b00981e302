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
// CC lines (pins PA15 and PB15, which must be in analog mode to reach the UCPD): the
// partner presents Rp at a Type-C level (0 none, 1 default USB, 2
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
#include "kivo_hal/board/board_ucpd.h"

#ifdef __cplusplus
extern "C" {
#endif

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
