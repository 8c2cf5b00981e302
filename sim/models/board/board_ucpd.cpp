/*
 * Models the UCPD as one file-scope state record. Firmware register accesses check the clock,
 * apply the write rules and record misuse as findings. The partner drives the CC lines: Rp levels
 * feed the Type-C detectors, which measure after a filter event, and the partner's frames are
 * timed on the wire and delivered at scheduled events. Firmware sends take their payload from DMA
 * at once and reach the partner when their wire time ends. Frame reception events carry a sequence
 * number so that frames cut short are ignored.
 */
#include "models/board/board_ucpd.h"

#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_dma.h"
#include "models/board/board_nvic.h"

namespace {

constexpr uint32_t kKernelClockHz = 16000000; // HSI16
constexpr uint32_t kBitRateMin = 270000;
constexpr uint32_t kBitRateMax = 330000;
constexpr uint32_t kNominalBitRate = 300000;
constexpr uint64_t kDetectorFilterUs = 200;
constexpr uint32_t kPreambleBits = 64;
constexpr uint32_t kOrdSetBits = 20;
constexpr uint32_t kEopBits = 5;

constexpr uint32_t kCfg1TimingMask = 0x1FFFFFFFU; // everything below the enables
constexpr uint32_t kImrMask = 0x0010FF7FU;
constexpr uint32_t kIcrMask = 0x0010DE7EU;
constexpr uint32_t kIrqFlags = 0x0010FF7FU;

// Per CC line, rp is the partner's Rp level, vstate is what the detector last measured (shown in
// SR), and flagged is the level TYPECEVT last reported. busy_until_us is shared by frames in both
// directions. rx_seq numbers each incoming frame.
struct Ucpd {
    bool clock = false;
    bool dead_battery_disabled = false;
    uint32_t cfg1 = 0, cfg2 = 0, cfg3 = 0, cr = 0, imr = 0, sr = 0;
    uint32_t tx_ordsetr = 0, tx_payszr = 0;
    uint32_t rx_ordsetr = 0, rx_payszr = 0, rxdr = 0;
    // Type-C detector.
    uint8_t rp[2] = {0, 0};
    uint8_t flagged[2] = {0, 0};
    uint8_t vstate[2] = {0, 0};
    SimKernelEventId detector_event = 0;
    // Starts true on both lines, matching the dead-battery Rd present at reset, so the partner
    // hears only changes.
    bool last_rd[2] = {true, true};
    // Wire.
    uint64_t busy_until_us = 0;
    bool transmitting = false;
    // Frame being received.
    bool receiving = false;
    bool rx_accepted = false;
    bool rx_delivered = false;
    uint64_t rx_seq = 0;
    std::vector<uint8_t> rx_data;
    uint8_t rx_cc = 0;
    BoardUcpdOrdSet rx_ord = BoardUcpdOrdSetSop;
    // Frame being sent.
    std::vector<uint8_t> tx_data;
    BoardUcpdOrdSet tx_ord = BoardUcpdOrdSetSop;
    bool tx_intact = true;
    bool tx_hard_reset = false;
    uint8_t tx_cc = 1;
    BoardUcpdPartner partner{};
    bool has_partner = false;
    std::vector<std::string> findings;
};

Ucpd ucpd;

void finding(const std::string& text) {
    ucpd.findings.push_back(text);
}

bool enabled() {
    return (ucpd.cfg1 & BOARD_UCPD_CFG1_UCPDEN) != 0;
}

bool sink_mode() {
    return enabled() && (ucpd.cr & BOARD_UCPD_CR_ANAMODE) != 0;
}

bool cc_enabled(int line) {
    return sink_mode() &&
           (ucpd.cr & (line == 0 ? BOARD_UCPD_CR_CCENABLE_CC1 : BOARD_UCPD_CR_CCENABLE_CC2)) != 0;
}

bool detector_on(int line) {
    return cc_enabled(line) &&
           (ucpd.cr & (line == 0 ? BOARD_UCPD_CR_CC1TCDIS : BOARD_UCPD_CR_CC2TCDIS)) == 0;
}

// Example: prescaler field 0 and HBITCLKDIV field 26 give 16 MHz / 27 / 2 = 296296 bit/s, which is
// inside the allowed range. Prescaler values above 4 give 0.
uint32_t bit_rate() {
    if(!enabled()) return 0;
    const uint32_t psc = (ucpd.cfg1 >> BOARD_UCPD_CFG1_PSC_POS) & 0x7U;
    if(psc > 4) return 0;
    const uint32_t hbitdiv = ((ucpd.cfg1 >> BOARD_UCPD_CFG1_HBITCLKDIV_POS) & 0x3FU) + 1;
    return (kKernelClockHz >> psc) / hbitdiv / 2;
}

bool bit_rate_ok() {
    const uint32_t rate = bit_rate();
    return rate >= kBitRateMin && rate <= kBitRateMax;
}

// Rounds up to whole microseconds. The 84 bits of preamble and ordered set take 280 us at 300000
// bit/s and 284 us at 296296.
uint64_t bits_us(uint32_t bits) {
    uint32_t rate = bit_rate();
    if(rate == 0) rate = kNominalBitRate;
    return (static_cast<uint64_t>(bits) * 1000000 + rate - 1) / rate;
}

// Only raises: any flag both set in SR and unmasked in IMR raises the line, and nothing here
// lowers it.
void update_irq() {
    if(ucpd.sr & ucpd.imr & kIrqFlags) board_nvic_raise(BOARD_UCPD_IRQN);
}

void set_flags(uint32_t flags) {
    ucpd.sr |= flags;
    update_irq();
}

// The sink's Rd changed: tell the partner.
void check_rd() {
    bool rd[2] = {board_ucpd_line_rd(1), board_ucpd_line_rd(2)};
    if(rd[0] == ucpd.last_rd[0] && rd[1] == ucpd.last_rd[1]) return;
    ucpd.last_rd[0] = rd[0];
    ucpd.last_rd[1] = rd[1];
    if(ucpd.has_partner && ucpd.partner.on_rd_change) ucpd.partner.on_rd_change(ucpd.partner.context);
}

// Only lines whose detector is on are measured, so a disabled detector keeps its last vstate. An
// event is flagged only when the level differs from the last flagged one: with flagged 0 after
// reset, a partner presenting level 1 raises TYPECEVT once.
void detector_run(void*) {
    ucpd.detector_event = 0;
    uint32_t flags = 0;
    for(int line = 0; line < 2; line++) {
        if(!detector_on(line)) continue;
        const uint8_t level = ucpd.rp[line];
        ucpd.vstate[line] = level;
        if(level != ucpd.flagged[line]) {
            ucpd.flagged[line] = level;
            flags |= line == 0 ? BOARD_UCPD_SR_TYPECEVT1 : BOARD_UCPD_SR_TYPECEVT2;
        }
    }
    if(flags) set_flags(flags);
}

// Something the detectors see changed: they measure again after their filter.
void detector_kick() {
    // Restarting the filter means several changes within 200 us give a single measurement, 200 us
    // after the last change.
    if(ucpd.detector_event) sim_kernel_cancel(ucpd.detector_event);
    ucpd.detector_event = sim_kernel_schedule_in(kDetectorFilterUs, detector_run, nullptr);
}

// Ordered sets without a receive-enable bit map to 0, which receiver_listens never accepts.
uint32_t rxordset_bit(BoardUcpdOrdSet ord) {
    switch(ord) {
    case BoardUcpdOrdSetSop: return BOARD_UCPD_RXORDSET_SOP;
    case BoardUcpdOrdSetSop1: return BOARD_UCPD_RXORDSET_SOP1;
    case BoardUcpdOrdSetSop2: return BOARD_UCPD_RXORDSET_SOP2;
    case BoardUcpdOrdSetSop1Debug: return BOARD_UCPD_RXORDSET_SOP1_DEBUG;
    case BoardUcpdOrdSetSop2Debug: return BOARD_UCPD_RXORDSET_SOP2_DEBUG;
    case BoardUcpdOrdSetCableReset: return BOARD_UCPD_RXORDSET_CABLERESET;
    case BoardUcpdOrdSetSopExt1: return BOARD_UCPD_RXORDSET_SOP_EXT1;
    case BoardUcpdOrdSetSopExt2: return BOARD_UCPD_RXORDSET_SOP_EXT2;
    default: return 0;
    }
}

// Whether the receiver listens to ordered set `bit` on line cc right now.
bool receiver_listens(uint8_t cc, uint32_t bit) {
    if(!enabled() || !(ucpd.cr & BOARD_UCPD_CR_PHYRXEN)) return false;
    // cc counts from 1, while cc_enabled takes 0 for CC1. The line must be the selected one,
    // enabled in sink mode, at an allowed bit rate, with the ordered set enabled in RXORDSETEN.
    const uint8_t selected = (ucpd.cr & BOARD_UCPD_CR_PHYCCSEL) ? 2 : 1;
    if(selected != cc || !cc_enabled(cc - 1)) return false;
    if(!bit_rate_ok()) return false;
    const uint32_t rxordseten = (ucpd.cfg1 >> BOARD_UCPD_CFG1_RXORDSETEN_POS) & 0x1FFU;
    return (rxordseten & bit) != 0;
}

// Only SOP, SOP' and SOP'' can be sent; any other low 20 bits decode as Invalid, which the partner
// receives as is.
BoardUcpdOrdSet decode_tx_ordset(uint32_t value) {
    switch(value & 0xFFFFFU) {
    case BOARD_UCPD_ORDSET_SOP: return BoardUcpdOrdSetSop;
    case BOARD_UCPD_ORDSET_SOP1: return BoardUcpdOrdSetSop1;
    case BOARD_UCPD_ORDSET_SOP2: return BoardUcpdOrdSetSop2;
    default: return BoardUcpdOrdSetInvalid;
    }
}

// --- reception ------------------------------------------------------------

void rx_ordset_seen(void* context) {
    const uint64_t seq = reinterpret_cast<uintptr_t>(context);
    // A frame that a hard reset cut or a newer frame replaced has a different rx_seq, so its
    // pending events return here.
    if(seq != ucpd.rx_seq || !ucpd.receiving) return;
    // Acceptance is decided once the ordered set has gone by; write_cr can revoke it later.
    ucpd.rx_accepted = receiver_listens(ucpd.rx_cc, rxordset_bit(ucpd.rx_ord));
    if(!ucpd.rx_accepted) return;
    ucpd.rx_ordsetr = static_cast<uint32_t>(ucpd.rx_ord);
    set_flags(BOARD_UCPD_SR_RXORDDET);
}

void rx_end(void* context) {
    const uint64_t seq = reinterpret_cast<uintptr_t>(context);
    if(seq != ucpd.rx_seq || !ucpd.receiving) return;
    ucpd.receiving = false;
    // A receiver switched off (or to the other line) during the frame drops it.
    if(!ucpd.rx_accepted || !receiver_listens(ucpd.rx_cc, rxordset_bit(ucpd.rx_ord))) return;
    bool lost = false;
    const bool dma = (ucpd.cfg1 & BOARD_UCPD_CFG1_RXDMAEN) != 0;
    // Without RXDMAEN the loop runs in one event: RXDR holds the first byte (if RXNE was clear),
    // and every later byte counts as lost while RXNE stays set.
    for(uint8_t byte : ucpd.rx_data) {
        if(dma) {
            if(!board_dma_peripheral_write(BoardDmaRequestUcpd1Rx, byte)) lost = true;
        } else if(ucpd.sr & BOARD_UCPD_SR_RXNE) {
            lost = true;
        } else {
            ucpd.rxdr = byte;
            ucpd.sr |= BOARD_UCPD_SR_RXNE;
        }
    }
    // The full frame size is reported even when bytes were lost.
    ucpd.rx_payszr = static_cast<uint32_t>(ucpd.rx_data.size());
    uint32_t flags = BOARD_UCPD_SR_RXMSGEND;
    if(lost) flags |= BOARD_UCPD_SR_RXERR | BOARD_UCPD_SR_RXOVR;
    ucpd.rx_delivered = !lost;
    set_flags(flags);
}

// Has no sequence check: the hard reset is flagged if the receiver listens for hard resets on that
// line when it ends.
void rx_hard_reset(void* context) {
    const uint8_t cc = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context));
    if(receiver_listens(cc, BOARD_UCPD_RXORDSET_HARDRESET)) set_flags(BOARD_UCPD_SR_RXHRSTDET);
}

// --- transmission ---------------------------------------------------------

void tx_end(void*) {
    ucpd.transmitting = false;
    // A hard reset reports only HRSTSENT and the partner's hard-reset callback, never on_frame.
    if(ucpd.tx_hard_reset) {
        set_flags(BOARD_UCPD_SR_HRSTSENT);
        if(ucpd.has_partner && ucpd.partner.on_hard_reset) ucpd.partner.on_hard_reset(ucpd.partner.context, ucpd.tx_cc);
        return;
    }
    if(!ucpd.tx_intact) {
        set_flags(BOARD_UCPD_SR_TXMSGABT | BOARD_UCPD_SR_TXUND);
    } else {
        set_flags(BOARD_UCPD_SR_TXMSGSENT);
    }
    // The partner gets the frame even when it was aborted; intact is false on underrun or on a bit
    // rate outside the allowed range.
    if(ucpd.has_partner && ucpd.partner.on_frame) {
        ucpd.partner.on_frame(
            ucpd.partner.context, ucpd.tx_ord, ucpd.tx_data.data(), ucpd.tx_data.size(), ucpd.tx_cc,
            ucpd.tx_intact && bit_rate_ok());
    }
}

// A refused send is recorded as a finding and leaves the wire untouched. The CC line is taken from
// PHYCCSEL when the send starts.
void start_transmit(bool hard_reset) {
    if(!enabled()) {
        finding("transmission requested with the UCPD disabled");
        return;
    }
    if(ucpd.transmitting) {
        finding("transmission requested while another is in progress");
        return;
    }
    const uint64_t now = sim_kernel_now_us();
    ucpd.tx_cc = (ucpd.cr & BOARD_UCPD_CR_PHYCCSEL) ? 2 : 1;
    ucpd.tx_hard_reset = hard_reset;
    ucpd.tx_data.clear();
    ucpd.tx_intact = true;
    uint32_t bits = kPreambleBits + kOrdSetBits;
    if(!hard_reset) {
        if(ucpd.receiving) {
            // The line is busy with an incoming frame: the message is discarded.
            set_flags(BOARD_UCPD_SR_TXMSGDISC);
            return;
        }
        if((ucpd.cr & BOARD_UCPD_CR_TXMODE_MASK) != 0) {
            finding("TXSEND with a transmit mode other than normal");
        }
        ucpd.tx_ord = decode_tx_ordset(ucpd.tx_ordsetr);
        const uint32_t size = ucpd.tx_payszr & 0x3FFU;
        const bool dma = (ucpd.cfg1 & BOARD_UCPD_CFG1_TXDMAEN) != 0;
        // The whole payload is read now. A failed read, or any byte without TXDMAEN, stops the
        // loop and marks an underrun, while the wire time below still counts the full size.
        for(uint32_t i = 0; i < size; i++) {
            uint8_t byte = 0;
            if(!dma || !board_dma_peripheral_read(BoardDmaRequestUcpd1Tx, &byte)) {
                ucpd.tx_intact = false;
                break;
            }
            ucpd.tx_data.push_back(byte);
        }
        // The four extra bytes are the CRC-32. Example: 2 payload bytes give 84 + 60 + 5 = 149
        // bits, which is 497 us at 300000 bit/s.
        bits += 10 * (size + 4) + kEopBits;
    } else {
        // A hard reset cuts any frame on the wire.
        if(ucpd.receiving) {
            ucpd.receiving = false;
            // Bumping rx_seq turns the cut frame's pending events into no-ops.
            ucpd.rx_seq++;
        }
    }
    ucpd.transmitting = true;
    const uint64_t end = now + bits_us(bits);
    // busy_until_us only grows, so a later end already booked by another frame is kept.
    if(end > ucpd.busy_until_us) ucpd.busy_until_us = end;
    sim_kernel_schedule_at(end, tx_end, nullptr);
}

void write_cfg1(uint32_t value) {
    // Compares with the old value. While enabled, changed timing and ordered-set bits are put back
    // and only the enable bits take the write, so a write that both disables and reconfigures
    // keeps the old timing.
    if(enabled() && ((value ^ ucpd.cfg1) & kCfg1TimingMask)) {
        finding("CFG1 configuration written while the UCPD is enabled");
        value = (value & ~kCfg1TimingMask) | (ucpd.cfg1 & kCfg1TimingMask);
    }
    const bool was_enabled = enabled();
    ucpd.cfg1 = value;
    if(was_enabled && !enabled()) {
        // Disabling resets the peripheral's state machines and flags.
        ucpd.cr = 0;
        ucpd.sr = 0;
        ucpd.receiving = false;
        // Any frame in progress is dropped along with its pending events.
        ucpd.rx_seq++;
    }
    // Enabling changes the sink's Rd and the detectors' inputs, so both are rechecked.
    check_rd();
    detector_kick();
}

void write_cr(uint32_t value) {
    if(!enabled()) {
        finding("CR written while the UCPD is disabled");
        return;
    }
    // TXSEND and TXHRST act as commands and are never stored in cr.
    const uint32_t commands = value & (BOARD_UCPD_CR_TXSEND | BOARD_UCPD_CR_TXHRST);
    const uint32_t before = ucpd.cr;
    ucpd.cr = value & ~(BOARD_UCPD_CR_TXSEND | BOARD_UCPD_CR_TXHRST);
    // Clearing PHYRXEN mid-frame revokes acceptance, so rx_end drops that frame even if the
    // receiver is enabled again.
    if(!(ucpd.cr & BOARD_UCPD_CR_PHYRXEN) && ucpd.receiving) ucpd.rx_accepted = false;
    // Re-enabling a disabled detector makes it measure again.
    if((before ^ ucpd.cr) & (BOARD_UCPD_CR_CC1TCDIS | BOARD_UCPD_CR_CC2TCDIS | BOARD_UCPD_CR_ANAMODE |
                              BOARD_UCPD_CR_CCENABLE_CC1 | BOARD_UCPD_CR_CCENABLE_CC2)) {
        check_rd();
        detector_kick();
    }
    // The hard reset goes first; with both bits set, the send then finds a transmission in
    // progress and is recorded as a finding.
    if(commands & BOARD_UCPD_CR_TXHRST) start_transmit(true);
    if(commands & BOARD_UCPD_CR_TXSEND) start_transmit(false);
}

} // namespace

uint32_t board_ucpd_fw_read(uint32_t offset) {
    if(!ucpd.clock) {
        finding("register read with the UCPD clock off");
        return 0;
    }
    switch(offset) {
    case BOARD_UCPD_CFG1: return ucpd.cfg1;
    case BOARD_UCPD_CFG2: return ucpd.cfg2;
    case BOARD_UCPD_CFG3: return ucpd.cfg3;
    case BOARD_UCPD_CR: return ucpd.cr;
    case BOARD_UCPD_IMR: return ucpd.imr;
    case BOARD_UCPD_SR: {
        // The VSTATE fields are rebuilt from the last measurements, with 0 for a line whose CC
        // enable is off. TXIS reads as set whenever the UCPD is enabled and idle.
        uint32_t sr = ucpd.sr & ~(0xFU << BOARD_UCPD_SR_VSTATE_CC1_POS);
        if(enabled() && !ucpd.transmitting) sr |= BOARD_UCPD_SR_TXIS;
        sr |= static_cast<uint32_t>(cc_enabled(0) ? ucpd.vstate[0] : 0) << BOARD_UCPD_SR_VSTATE_CC1_POS;
        sr |= static_cast<uint32_t>(cc_enabled(1) ? ucpd.vstate[1] : 0) << BOARD_UCPD_SR_VSTATE_CC2_POS;
        return sr;
    }
    case BOARD_UCPD_TX_ORDSETR: return ucpd.tx_ordsetr;
    case BOARD_UCPD_TX_PAYSZR: return ucpd.tx_payszr;
    case BOARD_UCPD_RX_ORDSETR: return ucpd.rx_ordsetr;
    case BOARD_UCPD_RX_PAYSZR: return ucpd.rx_payszr;
    case BOARD_UCPD_RXDR:
        ucpd.sr &= ~BOARD_UCPD_SR_RXNE;
        return ucpd.rxdr;
    default: return 0;
    }
}

void board_ucpd_fw_write(uint32_t offset, uint32_t value) {
    if(!ucpd.clock) {
        finding("register write with the UCPD clock off");
        return;
    }
    switch(offset) {
    case BOARD_UCPD_CFG1: write_cfg1(value); break;
    case BOARD_UCPD_CFG2: ucpd.cfg2 = value; break;
    case BOARD_UCPD_CFG3: ucpd.cfg3 = value; break;
    case BOARD_UCPD_CR: write_cr(value); break;
    case BOARD_UCPD_IMR:
        // Unmasking a flag that is already set raises the interrupt at once.
        ucpd.imr = value & kImrMask;
        update_irq();
        break;
    case BOARD_UCPD_ICR:
        ucpd.sr &= ~(value & kIcrMask);
        // RXERR goes with the end-of-message flag.
        if(value & BOARD_UCPD_SR_RXMSGEND) ucpd.sr &= ~BOARD_UCPD_SR_RXERR;
        update_irq();
        break;
    case BOARD_UCPD_TX_ORDSETR: ucpd.tx_ordsetr = value & 0xFFFFFU; break;
    case BOARD_UCPD_TX_PAYSZR: ucpd.tx_payszr = value & 0x3FFU; break;
    case BOARD_UCPD_TXDR: finding("TXDR written: the board transmits by DMA"); break;
    default: finding("write to a read-only or unknown UCPD register"); break;
    }
}

void board_ucpd_fw_set_clock(bool on) {
    ucpd.clock = on;
}

void board_ucpd_fw_set_dead_battery_disabled(bool disabled) {
    ucpd.dead_battery_disabled = disabled;
    // Once the pull-downs are released, Rd stays only on lines enabled in sink mode, and check_rd
    // tells the partner.
    check_rd();
}

void board_ucpd_attach_partner(const BoardUcpdPartner* partner) {
    ucpd.has_partner = partner != nullptr;
    // The partner is copied, so the caller's struct need not outlive the call; detaching clears
    // every callback.
    ucpd.partner = partner ? *partner : BoardUcpdPartner{};
}

void board_ucpd_line_set_rp(uint8_t cc1_level, uint8_t cc2_level) {
    // Levels are kept to 0-3, so a 5 becomes 1.
    ucpd.rp[0] = cc1_level & 3;
    ucpd.rp[1] = cc2_level & 3;
    detector_kick();
}

bool board_ucpd_line_rd(uint8_t cc) {
    if(cc < 1 || cc > 2) return false;
    // While the dead-battery pull-downs are in place, Rd is on both lines whatever the UCPD does.
    if(!ucpd.dead_battery_disabled) return true;
    return cc_enabled(cc - 1);
}

uint64_t board_ucpd_line_busy_until_us(void) {
    return ucpd.busy_until_us;
}

bool board_ucpd_line_send(uint8_t cc, BoardUcpdOrdSet ord_set, const uint8_t* data, size_t size, uint64_t* end_us) {
    const uint64_t now = sim_kernel_now_us();
    // Refused while any frame, in either direction, still occupies the wire.
    if(ucpd.busy_until_us > now) return false;
    ucpd.receiving = true;
    ucpd.rx_accepted = false;
    ucpd.rx_delivered = false;
    ucpd.rx_seq++;
    ucpd.rx_cc = cc;
    ucpd.rx_ord = ord_set;
    ucpd.rx_data.assign(data, data + size);
    const uint64_t ord_end = now + bits_us(kPreambleBits + kOrdSetBits);
    const uint64_t end = now + bits_us(kPreambleBits + kOrdSetBits + 10 * (static_cast<uint32_t>(size) + 4) + kEopBits);
    ucpd.busy_until_us = end;
    // The sequence number travels in the event's context pointer.
    void* seq = reinterpret_cast<void*>(static_cast<uintptr_t>(ucpd.rx_seq));
    sim_kernel_schedule_at(ord_end, rx_ordset_seen, seq);
    sim_kernel_schedule_at(end, rx_end, seq);
    if(end_us) *end_us = end;
    return true;
}

bool board_ucpd_line_last_frame_delivered(void) {
    return ucpd.rx_delivered;
}

void board_ucpd_line_send_hard_reset(uint8_t cc) {
    const uint64_t now = sim_kernel_now_us();
    // Unlike a frame, a hard reset ignores busy_until_us and cuts an incoming frame.
    if(ucpd.receiving) {
        ucpd.receiving = false;
        ucpd.rx_seq++;
    }
    const uint64_t end = now + bits_us(kPreambleBits + kOrdSetBits);
    if(end > ucpd.busy_until_us) ucpd.busy_until_us = end;
    sim_kernel_schedule_at(end, rx_hard_reset, reinterpret_cast<void*>(static_cast<uintptr_t>(cc)));
}

uint64_t board_ucpd_frame_us(size_t size) {
    // Uses the same formula as both send paths: 0 bytes give 84 + 40 + 5 = 129 bits, which is 430
    // us at 300000 bit/s.
    return bits_us(kPreambleBits + kOrdSetBits + 10 * (static_cast<uint32_t>(size) + 4) + kEopBits);
}

uint32_t board_ucpd_bit_rate(void) {
    return bit_rate();
}

size_t board_ucpd_finding_count(void) {
    return ucpd.findings.size();
}

const char* board_ucpd_finding(size_t index) {
    return index < ucpd.findings.size() ? ucpd.findings[index].c_str() : nullptr;
}

void board_ucpd_reset(void) {
    // Back to power-on state: clock off, dead-battery pull-downs in place, no partner, no
    // findings.
    ucpd = Ucpd{};
}
