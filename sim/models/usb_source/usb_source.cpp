/*
 * Simulates a USB Type-C power source on the far end of the board's UCPD line, optionally speaking
 * USB Power Delivery and checking what the sink sends. attach registers callbacks for frames, hard
 * resets and Rd changes, and plug presents Rp on the configured CC wires; a debounced Rd becomes
 * attached_ with 5 V on VBUS. For a PD source, state_ steps through Source_Capabilities, a Request
 * checked by handle_request, Accept, PS_RDY and the new voltage, then a queue of configured
 * actions (Get_Sink_Cap, probe messages, hard resets). Every timeout is a Timer armed through arm
 * on the kernel clock, and pending_ holds the one outgoing message waiting for GoodCRC along with
 * its tries. Frames in both directions go to transcript_, and whatever the sink does against the
 * rules becomes a timed finding.
 */
#include "models/usb_source/usb_source.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace pendrix::usb {

namespace {

// Kernel times here are microseconds, so kMs converts milliseconds; tReceive, tGoodCrcDelay and
// tInterFrameGap are plain microseconds.
constexpr uint64_t kMs = 1000;
constexpr uint64_t tCCDebounce = 150 * kMs;
constexpr uint64_t tPDDebounce = 15 * kMs;
constexpr uint64_t tFirstSourceCap = 150 * kMs;
constexpr uint64_t tTypeCSendSourceCap = 150 * kMs;
constexpr unsigned nCapsCount = 50;
constexpr uint64_t tReceive = 1100;
constexpr uint64_t tGoodCrcDelay = 30;
constexpr uint64_t tSenderResponse = 30 * kMs;
constexpr uint64_t tAccept = 5 * kMs;
constexpr uint64_t tTransitionSame = 25 * kMs;
constexpr uint64_t tTransitionPps = 40 * kMs;
constexpr uint64_t tTransitionVoltage = 200 * kMs;
constexpr uint64_t tPPSTimeout = 15000 * kMs;
constexpr uint64_t tHardResetRecover = 900 * kMs;
constexpr uint64_t tActionGap = 100 * kMs;
constexpr uint64_t tHardResetAfterContract = 1000 * kMs;
constexpr uint64_t tInterFrameGap = 25;

// Message types.
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kGetSinkCap = 8, kNotSupported = 16;
// Data message types share the 5-bit type field with control types; the header's object count
// tells which set applies.
constexpr uint8_t kSourceCaps = 1, kRequest = 2, kSinkCaps = 4;
// Marks a queued hard reset in actions_, next to message types and probe codes.
constexpr uint16_t kHardResetAction = 0xFFFF;

// Field positions of the PD message header: type bits 4:0, data role bit 5, revision bits 7:6,
// power role bit 8, MessageID bits 11:9, object count bits 14:12, extended bit 15.
uint8_t hdr_type(uint16_t h) { return h & 0x1F; }
uint8_t hdr_data_role(uint16_t h) { return (h >> 5) & 1; }
uint8_t hdr_revision(uint16_t h) { return (h >> 6) & 3; }
uint8_t hdr_power_role(uint16_t h) { return (h >> 8) & 1; }
uint8_t hdr_id(uint16_t h) { return (h >> 9) & 7; }
uint8_t hdr_count(uint16_t h) { return (h >> 12) & 7; }
bool hdr_extended(uint16_t h) { return (h >> 15) & 1; }

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf truncates any output beyond 255 characters.
std::string fmt(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

const char* control_name(uint8_t type) {
    static const char* const names[] = {
        "?", "GoodCRC", "GotoMin", "Accept", "Reject", "Ping", "PS_RDY", "Get_Source_Cap", "Get_Sink_Cap",
        "DR_Swap", "PR_Swap", "VCONN_Swap", "Wait", "Soft_Reset", "Data_Reset", "Data_Reset_Complete",
        "Not_Supported", "Get_Source_Cap_Extended", "Get_Status", "FR_Swap", "Get_PPS_Status",
        "Get_Country_Codes", "Get_Sink_Cap_Extended", "Get_Source_Info", "Get_Revision"};
    // Indexed by control type; types past the table are named reserved.
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "reserved";
}

const char* data_name(uint8_t type) {
    switch(type) {
    case 1: return "Source_Capabilities";
    case 2: return "Request";
    case 3: return "BIST";
    case 4: return "Sink_Capabilities";
    case 15: return "Vendor_Defined";
    default: return "data";
    }
}

std::string message_name(uint16_t header) {
    // A header with objects names a data message and one without names a control message, so type
    // 1 is either Source_Capabilities or GoodCRC.
    return hdr_count(header) ? data_name(hdr_type(header)) : control_name(hdr_type(header));
}

// A fixed PDO puts the voltage in 50 mV units in bits 19:10 and the current in 10 mA units in bits
// 9:0; it uses mv_min only. Example, 9 V 3 A: 180 << 10 | 300 = 0x2D12C. A PPS PDO sets type 3 in
// bits 31:30, the voltages in 100 mV units and the current in 50 mA units.
uint32_t encode_pdo(const UsbSourcePdo& pdo, bool first) {
    if(pdo.pps) {
        return (3u << 30) | ((pdo.mv_max / 100) & 0xFF) << 17 | ((pdo.mv_min / 100) & 0xFF) << 8 |
               ((pdo.ma / 50) & 0x7F);
    }
    uint32_t object = ((pdo.mv_min / 50) & 0x3FF) << 10 | ((pdo.ma / 10) & 0x3FF);
    if(first) object |= 1u << 27; // unconstrained power: a wall charger
    return object;
}

} // namespace

UsbSourceModel::UsbSourceModel(UsbSourceConfig config) : config_(std::move(config)) {
}

UsbSourceModel::~UsbSourceModel() {
    // Unregisters only if attach ran.
    if(connected_) detach();
}

void UsbSourceModel::finding(const std::string& text) {
    findings_.push_back({sim_kernel_now_us(), text});
}

void UsbSourceModel::record(
    bool from_sink,
    uint16_t header,
    const std::vector<uint32_t>& objects,
    const std::string& text) {
    UsbSourceFrame frame;
    frame.time_us = sim_kernel_now_us();
    frame.from_sink = from_sink;
    frame.header = header;
    frame.objects = objects;
    frame.text = text;
    transcript_.push_back(std::move(frame));
}

static void timer_trampoline(void* context) {
    auto* timer = static_cast<UsbSourceModel::Timer*>(context);
    // The id is cleared before the handler runs, so the handler sees its own timer idle and may
    // arm it again, as transmit_pending does with tx_timer_.
    timer->id = 0;
    (timer->model->*(timer->fn))();
}

void UsbSourceModel::arm(Timer& timer, uint64_t delay_us, void (UsbSourceModel::*fn)()) {
    // Each timer has at most one scheduled event: arming it again replaces the earlier one.
    cancel(timer);
    timer.model = this;
    timer.fn = fn;
    timer.id = sim_kernel_schedule_in(delay_us, timer_trampoline, &timer);
}

void UsbSourceModel::cancel(Timer& timer) {
    if(timer.id) sim_kernel_cancel(timer.id);
    timer.id = 0;
}

void UsbSourceModel::cancel_all() {
    for(Timer* t : {&attach_timer_, &detach_timer_, &caps_timer_, &goodcrc_timer_, &response_timer_, &accept_timer_,
                    &transition_timer_, &action_timer_, &pps_timer_, &recover_timer_, &tx_timer_, &ack_timer_})
        cancel(*t);
}

uint8_t UsbSourceModel::rp_level() const {
    // The PD case picks the Rp level from the current of the 5 V fixed PDO: 3000 mA or more gives
    // 3, 1500 mA or more gives 2, anything else 1. Example: 5 V 2 A gives level 2. If there are
    // several 5 V fixed PDOs, the last one wins.
    if(config_.kind == UsbSourceKind::None) return 0;
    if(config_.kind == UsbSourceKind::TypeC) return config_.typec_level;
    uint32_t ma = 0;
    for(const auto& pdo : config_.pdos)
        if(!pdo.pps && pdo.mv_min == 5000) ma = pdo.ma;
    return ma >= 3000 ? 3 : ma >= 1500 ? 2 : 1;
}

uint32_t UsbSourceModel::typec_current_ma() const {
    switch(rp_level()) {
    case 2: return 1500;
    case 3: return 3000;
    default: return 500;
    }
}

uint8_t UsbSourceModel::wire_cc() const {
    // When cc is 3 (both wires), transmissions go out on CC1.
    return config_.cc == 2 ? 2 : 1;
}

bool UsbSourceModel::rd_seen() const {
    // With cc 3, Rd on either wire counts.
    if(config_.cc == 3) return board_ucpd_line_rd(1) || board_ucpd_line_rd(2);
    return board_ucpd_line_rd(config_.cc);
}

void UsbSourceModel::set_vbus(uint32_t mv) {
    // Only a real change reaches on_vbus.
    if(mv == vbus_mv_) return;
    vbus_mv_ = mv;
    if(on_vbus) on_vbus(mv);
}

void UsbSourceModel::on_frame_cb(
    void* ctx,
    BoardUcpdOrdSet ord,
    const uint8_t* data,
    size_t size,
    uint8_t cc,
    bool intact) {
    auto* self = static_cast<UsbSourceModel*>(ctx);
    // Only the cable's CC wire reaches the source.
    if(self->config_.cc != 3 && cc != self->config_.cc) return;
    self->frame_from_sink(ord, data, size, intact);
}

void UsbSourceModel::on_hard_reset_cb(void* ctx, uint8_t cc) {
    auto* self = static_cast<UsbSourceModel*>(ctx);
    if(self->config_.cc != 3 && cc != self->config_.cc) return;
    if(!self->attached_) return;
    // Logged even for a source that is Type-C only, before that case returns.
    self->transcript_.push_back({sim_kernel_now_us(), true, true, 0, {}, "Hard Reset"});
    // A Type-C-only charger has no PD receiver: the hard reset means nothing to it.
    if(self->config_.kind != UsbSourceKind::Pd) return;
    self->hard_resets_received_++;
    self->protocol_reset();
    self->set_vbus(0);
    // VBUS drops to 0 and returns to 5 V after tHardResetRecover (900 ms), with fresh
    // Source_Capabilities.
    self->arm(self->recover_timer_, tHardResetRecover, &UsbSourceModel::hard_reset_recovered);
}

void UsbSourceModel::on_rd_change_cb(void* ctx) {
    static_cast<UsbSourceModel*>(ctx)->rd_changed();
}

void UsbSourceModel::attach() {
    BoardUcpdPartner partner{};
    partner.on_frame = on_frame_cb;
    partner.on_hard_reset = on_hard_reset_cb;
    partner.on_rd_change = on_rd_change_cb;
    partner.context = this;
    board_ucpd_attach_partner(&partner);
    connected_ = true;
    plug();
}

void UsbSourceModel::detach() {
    cancel_all();
    board_ucpd_attach_partner(nullptr);
    connected_ = false;
}

void UsbSourceModel::plug() {
    plugged_ = true;
    const uint8_t level = rp_level();
    // Bit 0 of cc is CC1 and bit 1 is CC2, so cc 3 drives Rp on both. rd_changed then picks up an
    // Rd that is already present.
    board_ucpd_line_set_rp(config_.cc & 1 ? level : 0, config_.cc & 2 ? level : 0);
    rd_changed();
}

void UsbSourceModel::unplug() {
    plugged_ = false;
    board_ucpd_line_set_rp(0, 0);
    cancel_all();
    protocol_reset();
    attached_ = false;
    state_ = State::Detached;
    set_vbus(0);
}

void UsbSourceModel::rd_changed() {
    if(!plugged_ || config_.kind == UsbSourceKind::None) return;
    const bool rd = rd_seen();
    // Rd appearing starts the 150 ms attach debounce and Rd vanishing while attached starts the 15
    // ms detach debounce; in each case an existing timer is not restarted. A steady level cancels
    // the opposite debounce, so a flicker shorter than the debounce does nothing.
    if(rd && !attached_) {
        if(!attach_timer_.id) arm(attach_timer_, tCCDebounce, &UsbSourceModel::attach_debounced);
        cancel(detach_timer_);
    } else if(!rd && attached_) {
        if(!detach_timer_.id) arm(detach_timer_, tPDDebounce, &UsbSourceModel::detach_debounced);
    } else if(rd && attached_) {
        cancel(detach_timer_);
    } else {
        cancel(attach_timer_);
    }
}

void UsbSourceModel::attach_debounced() {
    // Rd is checked again when the debounce expires. attached_ is set before protocol_reset so the
    // reset leaves state_ at WaitCaps, and the first Source_Capabilities follows 150 ms later.
    if(!rd_seen()) return;
    attached_ = true;
    first_contract_done_ = false;
    protocol_reset();
    set_vbus(5000);
    if(config_.kind == UsbSourceKind::Pd) {
        state_ = State::WaitCaps;
        arm(caps_timer_, tFirstSourceCap, &UsbSourceModel::caps_timer);
    } else {
        state_ = State::Ready;
    }
}

void UsbSourceModel::detach_debounced() {
    if(rd_seen()) return;
    // plugged_ is kept as it was, so Rd returning starts a new attach debounce.
    const bool was_plugged = plugged_;
    cancel_all();
    protocol_reset();
    attached_ = false;
    state_ = State::Detached;
    plugged_ = was_plugged;
    set_vbus(0);
}

void UsbSourceModel::protocol_reset() {
    // The attach, detach and recover timers are not cancelled here, so a reset during a debounce
    // or hard-reset recovery leaves them running.
    for(Timer* t : {&caps_timer_, &goodcrc_timer_, &response_timer_, &accept_timer_, &transition_timer_,
                    &action_timer_, &pps_timer_, &tx_timer_, &ack_timer_})
        cancel(*t);
    pending_ = Pending{};
    tx_id_ = 0;
    // -1 matches no 3-bit MessageID, so the first message after a reset is always taken as new.
    last_rx_id_ = -1;
    caps_count_ = 0;
    contract_ = UsbSourceContract{};
    expect_ = Expect::None;
    actions_.clear();
    if(attached_) state_ = State::WaitCaps;
}

void UsbSourceModel::hard_reset_recovered() {
    // Skipped if the sink detached during the recovery.
    if(!attached_) return;
    set_vbus(5000);
    state_ = State::WaitCaps;
    send_caps();
}

void UsbSourceModel::issue_hard_reset() {
    if(!attached_) return;
    hard_resets_sent_++;
    board_ucpd_line_send_hard_reset(wire_cc());
    transcript_.push_back({sim_kernel_now_us(), false, true, 0, {}, "Hard Reset"});
    protocol_reset();
    set_vbus(0);
    arm(recover_timer_, tHardResetRecover, &UsbSourceModel::hard_reset_recovered);
}

// --- sending -------------------------------------------------------------------

void UsbSourceModel::caps_timer() {
    // A stale timer is ignored once the exchange has moved past WaitCaps.
    if(state_ != State::WaitCaps) return;
    send_caps();
}

void UsbSourceModel::send_caps() {
    if(config_.kind != UsbSourceKind::Pd || !attached_) return;
    std::vector<uint32_t> objects;
    // At most 7 objects fit the 3-bit count; only the first gets the unconstrained-power bit.
    for(size_t i = 0; i < config_.pdos.size() && i < 7; i++) objects.push_back(encode_pdo(config_.pdos[i], i == 0));
    caps_count_++;
    caps_sent_++;
    state_ = State::WaitCaps;
    send_message(kSourceCaps, objects);
}

void UsbSourceModel::send_message(uint8_t type, const std::vector<uint32_t>& objects) {
    // The revision field is 1 for revision 2.0 and 2 for 3.0; bits 5 and 8 mark the DFP data role
    // and the source power role.
    const uint8_t revision = config_.revision >= 3 ? 2 : 1;
    const uint16_t header = static_cast<uint16_t>(
        (type & 0x1F) | (1u << 5) | (revision << 6) | (1u << 8) | ((tx_id_ & 7u) << 9) |
        ((objects.size() & 7u) << 12));
    pending_ = Pending{};
    pending_.active = true;
    pending_.header = header;
    // Bytes go out little-endian: header low byte first, then each object LSB first, so 0x0002D12C
    // is sent as 2C D1 02 00.
    pending_.bytes = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    for(uint32_t object : objects)
        for(int i = 0; i < 4; i++) pending_.bytes.push_back(static_cast<uint8_t>(object >> (8 * i)));
    std::string text = message_name(header);
    for(uint32_t object : objects) text += fmt(" %08X", object);
    record(false, header, objects, fmt("%s (MessageID %u)", text.c_str(), hdr_id(header)));
    transmit_pending();
}

void UsbSourceModel::transmit_pending() {
    if(!pending_.active || !attached_) return;
    const uint64_t now = sim_kernel_now_us();
    const uint64_t busy = board_ucpd_line_busy_until_us();
    uint64_t end = 0;
    // A busy line or a refused send retries after the line frees plus a 25 µs gap, and this does
    // not count as a try. After a send, GoodCRC is due within the frame's end plus tReceive.
    if(busy > now || !board_ucpd_line_send(wire_cc(), BoardUcpdOrdSetSop, pending_.bytes.data(),
                                           pending_.bytes.size(), &end)) {
        arm(tx_timer_, (busy > now ? busy - now : 0) + tInterFrameGap, &UsbSourceModel::transmit_pending);
        return;
    }
    pending_.tries++;
    arm(goodcrc_timer_, end - now + tReceive, &UsbSourceModel::goodcrc_timeout);
}

void UsbSourceModel::goodcrc_timeout() {
    if(!pending_.active) return;
    // heard records that some try reached the sink, so a missing GoodCRC is reported only then and
    // a source talking to nothing makes no finding.
    if(board_ucpd_line_last_frame_delivered()) pending_.heard = true;
    const unsigned retries = config_.revision >= 3 ? 2 : 3;
    // tries counts transmissions: a revision 3.0 source sends up to 3 in all, revision 2.0 up to
    // 4.
    if(pending_.tries <= retries) {
        transmit_pending();
        return;
    }
    const uint16_t header = pending_.header;
    const bool heard = pending_.heard;
    pending_ = Pending{};
    const uint8_t type = hdr_type(header);
    if(heard) {
        finding(fmt("no GoodCRC for %s (MessageID %u) after %u tries", message_name(header).c_str(), hdr_id(header),
                    retries + 1));
    }
    // Unacknowledged Source_Capabilities are resent every 150 ms until 50 have been sent since the
    // last protocol reset.
    if(hdr_count(header) && type == kSourceCaps) {
        if(caps_count_ < nCapsCount) arm(caps_timer_, tTypeCSendSourceCap, &UsbSourceModel::caps_timer);
        return;
    }
    state_ = contract_.active ? State::Ready : State::WaitCaps;
    if(state_ == State::Ready) next_action();
}

void UsbSourceModel::send_good_crc() {
    const uint64_t now = sim_kernel_now_us();
    const uint64_t busy = board_ucpd_line_busy_until_us();
    const uint8_t revision = config_.revision >= 3 ? 2 : 1;
    // GoodCRC carries the MessageID of the message it acknowledges and has no objects.
    const uint16_t header =
        static_cast<uint16_t>(kGoodCrc | (1u << 5) | (revision << 6) | (1u << 8) | ((goodcrc_id_ & 7u) << 9));
    const uint8_t bytes[2] = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    if(busy > now || !board_ucpd_line_send(wire_cc(), BoardUcpdOrdSetSop, bytes, 2, nullptr)) {
        arm(ack_timer_, (busy > now ? busy - now : 0) + tInterFrameGap, &UsbSourceModel::send_good_crc);
        return;
    }
    record(false, header, {}, fmt("GoodCRC (MessageID %u)", goodcrc_id_));
}

void UsbSourceModel::message_acked(uint8_t type) {
    const uint16_t header = pending_.header;
    pending_ = Pending{};
    // The MessageID advances only when a message is acknowledged, modulo 8.
    tx_id_ = (tx_id_ + 1) & 7;
    const bool data = hdr_count(header) != 0;
    if(data && type == kSourceCaps) {
        state_ = State::AwaitRequest;
        arm(response_timer_, tSenderResponse, &UsbSourceModel::response_timeout);
    } else if(!data && type == kAccept) {
        // Transition time: 40 ms for a PPS-to-PPS adjustment, 200 ms for a voltage change or the
        // first contract, 25 ms otherwise.
        const bool voltage_change = requested_.mv != contract_.mv || !contract_.active;
        uint64_t delay = tTransitionSame;
        if(requested_.pps && contract_.pps && contract_.active) delay = tTransitionPps;
        else if(voltage_change) delay = tTransitionVoltage;
        arm(transition_timer_, delay, &UsbSourceModel::send_ps_rdy);
    } else if(!data && type == kPsRdy) {
        // Repeating the active PPS request is a keep-alive. It is counted and restarts the 15 s
        // timer but queues no actions.
        const bool keep_alive = contract_.active && contract_.pps && requested_.pps &&
                                contract_.position == requested_.position && contract_.mv == requested_.mv &&
                                contract_.ma == requested_.ma;
        if(keep_alive) pps_keep_alives_++;
        contract_ = requested_;
        contract_.active = true;
        contracts_++;
        state_ = State::Ready;
        set_vbus(contract_.mv);
        if(contract_.pps) arm(pps_timer_, tPPSTimeout, &UsbSourceModel::pps_timeout);
        else cancel(pps_timer_);
        if(!keep_alive) {
            // Get_Sink_Cap and the probes run once per attach. A hard reset is queued after each
            // contract until the configured count has been issued.
            if(!first_contract_done_) {
                first_contract_done_ = true;
                if(config_.get_sink_cap) actions_.push_back(kGetSinkCap);
                for(uint16_t probe : config_.probes) actions_.push_back(probe);
            }
            if(hard_resets_issued_ < config_.hard_resets) actions_.push_back(kHardResetAction);
            next_action();
        }
    } else if(!data && type == kReject) {
        state_ = contract_.active ? State::Ready : State::WaitCaps;
        if(contract_.active) next_action();
    } else {
        // Get_Sink_Cap or a probe: its answer is due.
        state_ = State::AwaitAnswer;
        arm(response_timer_, tSenderResponse, &UsbSourceModel::response_timeout);
    }
}

void UsbSourceModel::response_timeout() {
    // A missing Request leads to a hard reset. A missing answer to Get_Sink_Cap or a probe only
    // yields a finding, and the queue moves on.
    if(state_ == State::AwaitRequest) {
        finding(fmt("no Request within %u ms of Source_Capabilities", static_cast<unsigned>(tSenderResponse / kMs)));
        issue_hard_reset();
        return;
    }
    if(state_ == State::AwaitAnswer) {
        if(expect_ == Expect::SinkCaps) finding("no Sink_Capabilities within 30 ms of Get_Sink_Cap");
        else finding(fmt("no answer within 30 ms to probe message 0x%03X", current_probe_));
        expect_ = Expect::None;
        state_ = State::Ready;
        next_action();
    }
}

void UsbSourceModel::next_action() {
    if(actions_.empty() || state_ != State::Ready) return;
    // A hard reset waits 1000 ms after the contract; other actions are spaced 100 ms apart.
    arm(action_timer_, actions_.front() == kHardResetAction ? tHardResetAfterContract : tActionGap,
        &UsbSourceModel::run_action);
}

void UsbSourceModel::run_action() {
    // Runs only if the source is still Ready with nothing in flight; otherwise the queue is left
    // as it is.
    if(actions_.empty() || state_ != State::Ready || pending_.active) return;
    const uint16_t action = actions_.front();
    actions_.erase(actions_.begin());
    if(action == kHardResetAction) {
        hard_resets_issued_++;
        issue_hard_reset();
        return;
    }
    if(action == kGetSinkCap) {
        expect_ = Expect::SinkCaps;
        send_message(kGetSinkCap, {});
        return;
    }
    expect_ = Expect::ProbeAnswer;
    current_probe_ = action;
    // Probe code layout: the low 5 bits are the message type, and bit 8 sends it as a data message
    // with one zero object. Example: 0x10F sends type 15 with the object 0.
    if(action & 0x100) send_message(static_cast<uint8_t>(action & 0x1F), {0});
    else send_message(static_cast<uint8_t>(action & 0x1F), {});
}

void UsbSourceModel::send_control(uint8_t type) {
    if(!attached_) return;
    send_message(type, {});
}

void UsbSourceModel::send_accept() {
    send_message(kAccept, {});
}

void UsbSourceModel::send_reject() {
    send_message(kReject, {});
}

void UsbSourceModel::send_ps_rdy() {
    send_message(kPsRdy, {});
}

void UsbSourceModel::pps_timeout() {
    // 15 s without a Request on a PPS contract leads to a hard reset; each Request re-arms the
    // timer.
    if(!contract_.active || !contract_.pps) return;
    finding("PPS contract without a Request for 15 s");
    issue_hard_reset();
}

// --- receiving -----------------------------------------------------------------

void UsbSourceModel::frame_from_sink(BoardUcpdOrdSet ord, const uint8_t* data, size_t size, bool intact) {
    // Checks in order: CRC, SOP, at least a header. The frame is then recorded, then checked for
    // an exact length against its count. Wrong role or revision bits are findings but do not stop
    // processing; an extended message does.
    if(!attached_ || config_.kind != UsbSourceKind::Pd) return;
    if(!intact) {
        finding(fmt("frame from the sink with a bad CRC (%zu bytes): underrun or bit rate out of tolerance", size));
        return;
    }
    if(ord != BoardUcpdOrdSetSop) {
        finding(fmt("frame from the sink on ordered set %d instead of SOP", static_cast<int>(ord)));
        return;
    }
    if(size < 2) {
        finding(fmt("frame from the sink of %zu bytes, shorter than a header", size));
        return;
    }
    const uint16_t header = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint8_t count = hdr_count(header);
    std::vector<uint32_t> objects;
    // Only objects whose four bytes are all present are read; a length mismatch is reported after
    // the frame is recorded.
    for(uint8_t i = 0; i < count && 2 + 4 * i + 3 < static_cast<int>(size); i++) {
        const uint8_t* p = data + 2 + 4 * i;
        objects.push_back(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    }
    std::string text = message_name(header);
    for(uint32_t object : objects) text += fmt(" %08X", object);
    record(true, header, objects, fmt("%s (MessageID %u)", text.c_str(), hdr_id(header)));

    if(size != 2u + 4u * count) {
        finding(fmt("%s: %zu bytes for a header announcing %u objects", message_name(header).c_str(), size, count));
        return;
    }
    const uint8_t revision = config_.revision >= 3 ? 2 : 1;
    if(hdr_power_role(header) != 0 || hdr_data_role(header) != 0)
        finding(fmt("%s: role bits power %u data %u, expected sink and UFP", message_name(header).c_str(),
                    hdr_power_role(header), hdr_data_role(header)));
    if(hdr_revision(header) != revision)
        finding(fmt("%s: revision field %u, expected %u", message_name(header).c_str(), hdr_revision(header),
                    revision));
    if(hdr_extended(header)) {
        finding(fmt("%s: extended bit set", message_name(header).c_str()));
        return;
    }
    const uint8_t type = hdr_type(header);

    if(count == 0 && type == kGoodCrc) {
        if(!pending_.active) {
            finding("GoodCRC with no message waiting for it");
            return;
        }
        // GoodCRC must carry the MessageID of pending_; a match stops the retries and advances the
        // exchange.
        if(hdr_id(header) != hdr_id(pending_.header)) {
            finding(fmt("GoodCRC with MessageID %u for %s with MessageID %u", hdr_id(header),
                        message_name(pending_.header).c_str(), hdr_id(pending_.header)));
            return;
        }
        cancel(goodcrc_timer_);
        message_acked(hdr_type(pending_.header));
        return;
    }

    // Every other intact message is acknowledged by the PHY.
    goodcrc_id_ = hdr_id(header);
    arm(ack_timer_, tGoodCrcDelay, &UsbSourceModel::send_good_crc);
    if(last_rx_id_ == hdr_id(header)) {
        finding(fmt("%s: MessageID %u repeated, dropped as a retransmission", message_name(header).c_str(),
                    hdr_id(header)));
        return;
    }
    last_rx_id_ = hdr_id(header);

    if(count > 0 && type == kRequest) {
        if(count != 1) {
            finding(fmt("Request with %u objects", count));
            // The Reject goes out after tAccept (5 ms), the same delay as an Accept.
            arm(accept_timer_, tAccept, &UsbSourceModel::send_reject);
            return;
        }
        handle_request(header, objects[0]);
        return;
    }
    if(count > 0 && type == kSinkCaps) {
        if(expect_ != Expect::SinkCaps || state_ != State::AwaitAnswer) {
            finding("Sink_Capabilities without Get_Sink_Cap");
            return;
        }
        cancel(response_timer_);
        sink_caps_ = objects;
        for(size_t i = 0; i < objects.size(); i++) {
            const uint32_t pdo = objects[i];
            // Example object 0x0001912C: bits 19:10 give 100, which is 5000 mV, and bits 9:0 give
            // 300, which is 3 A.
            const uint32_t mv = ((pdo >> 10) & 0x3FF) * 50;
            if(i == 0 && ((pdo >> 30) != 0 || mv != 5000))
                finding(fmt("Sink_Capabilities: first object %08X is not fixed 5 V", pdo));
            // Ascending order is checked only between adjacent fixed objects.
            if((pdo >> 30) == 0 && (pdo & (7u << 20)))
                finding(fmt("Sink_Capabilities: object %zu has reserved bits 22:20 set", i + 1));
            if(i > 0 && (pdo >> 30) == 0 && (objects[i - 1] >> 30) == 0 && mv <= ((objects[i - 1] >> 10) & 0x3FF) * 50)
                finding(fmt("Sink_Capabilities: object %zu not in ascending voltage order", i + 1));
        }
        expect_ = Expect::None;
        state_ = State::Ready;
        next_action();
        return;
    }
    if(count == 0 && (type == kReject || type == kNotSupported)) {
        if(expect_ != Expect::ProbeAnswer || state_ != State::AwaitAnswer) {
            finding(fmt("%s without a message to answer", control_name(type)));
            return;
        }
        cancel(response_timer_);
        probe_answers_++;
        // A revision 2.0 source expects Reject and 3.0 expects Not_Supported; either still counts
        // as an answer.
        if(config_.revision < 3 && type == kNotSupported)
            finding("Not_Supported sent to a revision 2.0 source (Reject is due)");
        if(config_.revision >= 3 && type == kReject)
            finding("Reject for an unsupported message in revision 3.0 (Not_Supported is due)");
        expect_ = Expect::None;
        state_ = State::Ready;
        next_action();
        return;
    }
    if(count == 0 && type == kNotSupported && config_.revision < 3) {
        finding("Not_Supported sent to a revision 2.0 source");
        return;
    }
    finding(fmt("unexpected %s from the sink", message_name(header).c_str()));
}

void UsbSourceModel::handle_request(uint16_t, uint32_t rdo) {
    // A Request while Accept is pending, in flight, or waiting for PS_RDY is ignored with a
    // finding.
    if(state_ == State::Transition || accept_timer_.id || transition_timer_.id ||
       (pending_.active && hdr_type(pending_.header) == kAccept)) {
        finding("Request during a power transition");
        return;
    }
    if(state_ != State::AwaitRequest && state_ != State::Ready) {
        finding("Request while the source does not expect one");
        return;
    }
    cancel(response_timer_);
    // Any Request during a PPS contract restarts the 15 s timer, even one rejected below.
    if(contract_.active && contract_.pps) arm(pps_timer_, tPPSTimeout, &UsbSourceModel::pps_timeout);
    // The object position sits in bits 31:28 and must lie in 1..number offered (at most 7).
    const unsigned position = rdo >> 28;
    const size_t offered = std::min<size_t>(config_.pdos.size(), 7);
    bool ok = true;
    UsbSourceContract wanted;
    if(position < 1 || position > offered) {
        finding(fmt("Request %08X: object position %u outside 1..%zu", rdo, position, offered));
        ok = false;
    } else {
        const UsbSourcePdo& pdo = config_.pdos[position - 1];
        wanted.position = static_cast<uint8_t>(position);
        wanted.pps = pdo.pps;
        if(!pdo.pps) {
            // The operating current is in 10 mA units in bits 19:10 and the maximum in bits 9:0;
            // the maximum may exceed the offer only with the mismatch bit set. Example 0x1004B12C:
            // position 1, both currents 3000 mA.
            const uint32_t op = ((rdo >> 10) & 0x3FF) * 10;
            const uint32_t max = (rdo & 0x3FF) * 10;
            const bool mismatch = (rdo >> 26) & 1;
            if(rdo & (7u << 20)) {
                finding(fmt("Request %08X for fixed object %u: reserved bits 22:20 set", rdo, position));
                ok = false;
            }
            if(op > pdo.ma) {
                finding(fmt("Request %08X: operating current %u mA above the offer of %u mA", rdo, op, pdo.ma));
                ok = false;
            }
            if(max > pdo.ma && !mismatch) {
                finding(fmt("Request %08X: maximum current %u mA above the offer of %u mA", rdo, max, pdo.ma));
                ok = false;
            }
            wanted.mv = pdo.mv_min;
            wanted.ma = op;
        } else {
            // The PPS voltage is in 20 mV units in bits 20:9 and the current in 50 mA units in
            // bits 6:0. Example: 9 V 2 A is 450 << 9 | 40.
            const uint32_t mv = ((rdo >> 9) & 0xFFF) * 20;
            const uint32_t ma = (rdo & 0x7F) * 50;
            if(rdo & ((3u << 7) | (3u << 21))) {
                finding(fmt("Request %08X for PPS object %u: reserved bits 8:7 or 22:21 set", rdo, position));
                ok = false;
            }
            if(mv < pdo.mv_min || mv > pdo.mv_max) {
                finding(fmt("Request %08X: %u mV outside the PPS range %u-%u mV", rdo, mv, pdo.mv_min, pdo.mv_max));
                ok = false;
            }
            if(ma > pdo.ma) {
                finding(fmt("Request %08X: operating current %u mA above the offer of %u mA", rdo, ma, pdo.ma));
                ok = false;
            }
            wanted.mv = mv;
            wanted.ma = ma;
        }
    }
    if(!ok) {
        arm(accept_timer_, tAccept, &UsbSourceModel::send_reject);
        return;
    }
    // contract_ changes only when PS_RDY is acknowledged; until then the Transition state turns
    // away further Requests.
    requested_ = wanted;
    state_ = State::Transition;
    arm(accept_timer_, tAccept, &UsbSourceModel::send_accept);
}

} // namespace pendrix::usb
