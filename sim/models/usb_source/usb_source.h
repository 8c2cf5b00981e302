#pragma once
// A USB Type-C power source behind the board's UCPD: a charger with its cable.
//
// What it does, as a real charger does:
// - Presents Rp on the cable's CC wire (CC1, CC2, or both for a faulty cable or a
//   debug accessory) at its Type-C current level: default USB, 1.5 A or 3 A (a PD
//   charger advertises 3 A when its 5 V offer is at least 3 A, 1.5 A from 1.5 A).
// - Attaches when it has seen the sink's Rd for tCCDebounce (150 ms), turns VBUS on
//   (5 V) and detaches when Rd is gone for tPDDebounce (15 ms).
// - With PD (revision 2.0 or 3.0), sends Source_Capabilities 150 ms after VBUS and
//   every tTypeCSendSourceCap (150 ms) while they go unacknowledged, up to nCapsCount
//   (50) times. Each message waits tReceive (1.1 ms) for its GoodCRC and is retried
//   nRetryCount times (3 in 2.0, 2 in 3.0).
// - Answers every intact SOP message of the sink with GoodCRC within 30 us of its
//   end. Expects a Request within tSenderResponse (30 ms) of acknowledged
//   Source_Capabilities; checks it against the offer (object position, reserved bits,
//   the fixed or programmable layout the position calls for, voltage within a PPS
//   range, current within the offer) and answers Accept (5 ms) then PS_RDY after the
//   supply's transition (25 ms at the same voltage, 40 ms within a PPS range, 200 ms
//   for another voltage), or Reject. A PPS contract needs a Request at least every
//   tPPSTimeout (15 s), otherwise the source issues a hard reset.
// - After the first explicit contract of an attach it sends Get_Sink_Cap (when
//   enabled) and the configured probe messages, 100 ms apart, each expecting its
//   answer within 30 ms: Sink_Capabilities (a fixed 5 V object first, ascending
//   fixed voltages, reserved bits clear) or, for a probe the sink does not support,
//   Reject from a revision 2.0 source's point of view and Not_Supported in 3.0.
// - Issues the configured number of hard resets, one 1 s after each explicit
//   contract. After a hard reset (either side) it drops the contract, takes VBUS
//   through 0 V and back and sends Source_Capabilities again 900 ms later.
//
// Every frame of the sink is decoded and checked as the source's protocol layer
// would: a bad CRC (underrun, bit rate out of tolerance), an ordered set other than
// SOP, a length that disagrees with the header, wrong role bits or revision, a
// repeated MessageID (dropped as a retransmission), a GoodCRC with the wrong
// MessageID, a missing GoodCRC, an unexpected message, a bad request or a missing
// answer is a finding: recorded with its virtual time, shown to tests and in the
// report. Every frame both ways is kept in the transcript, raw and decoded.
//
// Kinder than a real source (documented deviations):
// - It tells an unacknowledged message to a sink whose receiver is off (a sink that
//   does not speak PD, or has fallen back to Type-C) from one the firmware failed to
//   acknowledge: it asks the UCPD model whether the frame reached the firmware. Only
//   the second is a finding.
// - A message that stays unacknowledged after its retries, or a Request during a
//   power transition, is recorded as a finding instead of leading to a soft reset.
// - No revision 3.0 collision avoidance (Rp stays at its level), no extended
//   messages, no cable (SOP'/SOP'') traffic, no EPR; VBUS is a value, not a voltage
//   curve.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_ucpd.h"

namespace pendrix::usb {

enum class UsbSourceKind { None, TypeC, Pd };

struct UsbSourcePdo {
    bool pps = false;
    uint32_t mv_min = 0; // fixed: the voltage
    uint32_t mv_max = 0;
    uint32_t ma = 0;
};

struct UsbSourceConfig {
    UsbSourceKind kind = UsbSourceKind::Pd;
    uint8_t typec_level = 3; // Type-C only: 1 default USB, 2 1.5 A, 3 3 A
    uint8_t revision = 3; // 2 or 3
    std::vector<UsbSourcePdo> pdos{{false, 5000, 5000, 3000}, {false, 9000, 9000, 2000}};
    uint32_t hard_resets = 0; // hard resets the source issues
    uint8_t cc = 1; // 1 CC1, 2 CC2, 3 both
    bool get_sink_cap = true;
    // Messages the source sends after the first contract to see how the sink answers:
    // a control message type, or 0x100 | data message type (one zero object).
    std::vector<uint16_t> probes;
};

// "--usb" values: none, typec-default, typec-1.5A, typec-3A, pd:LIST with LIST like
// 5V3A,9V2A,pps3.3-11V3A. Fills kind, typec_level and pdos.
bool usb_source_parse(const std::string& text, UsbSourceConfig& config, std::string& error);
// Text of a configuration, e.g. "pd:5V3A,9V2A".
std::string usb_source_describe(const UsbSourceConfig& config);

struct UsbSourceFrame {
    uint64_t time_us = 0;
    bool from_sink = false;
    bool hard_reset = false;
    uint16_t header = 0;
    std::vector<uint32_t> objects;
    std::string text; // decoded
};

struct UsbSourceFinding {
    uint64_t time_us = 0;
    std::string text;
};

struct UsbSourceContract {
    bool active = false;
    uint32_t mv = 0;
    uint32_t ma = 0;
    bool pps = false;
    uint8_t position = 0;
};

class UsbSourceModel {
public:
    explicit UsbSourceModel(UsbSourceConfig config);
    ~UsbSourceModel();
    UsbSourceModel(const UsbSourceModel&) = delete;
    UsbSourceModel& operator=(const UsbSourceModel&) = delete;

    // Connects to the UCPD model (after board_power_on) and plugs the cable in.
    void attach();
    void detach();
    // Cable out / in at the current virtual time (from a model event or a test).
    void unplug();
    void plug();
    // Sends a control message / a hard reset now (tests).
    void send_control(uint8_t type);
    void issue_hard_reset();

    const UsbSourceConfig& config() const { return config_; }
    const std::vector<UsbSourceFinding>& findings() const { return findings_; }
    const std::vector<UsbSourceFrame>& transcript() const { return transcript_; }
    UsbSourceContract contract() const { return contract_; }
    bool attached() const { return attached_; }
    uint32_t vbus_mv() const { return vbus_mv_; }
    // Current the Type-C level allows without a contract, mA.
    uint32_t typec_current_ma() const;
    uint8_t rp_level() const;
    const std::vector<uint32_t>& sink_caps() const { return sink_caps_; }
    unsigned caps_sent() const { return caps_sent_; }
    unsigned contracts() const { return contracts_; }
    unsigned pps_keep_alives() const { return pps_keep_alives_; }
    unsigned hard_resets_sent() const { return hard_resets_sent_; }
    unsigned hard_resets_received() const { return hard_resets_received_; }
    unsigned probe_answers() const { return probe_answers_; }
    // Called when VBUS changes (mV, 0 when off).
    std::function<void(uint32_t mv)> on_vbus;

    struct Timer {
        UsbSourceModel* model = nullptr;
        void (UsbSourceModel::*fn)() = nullptr;
        SimKernelEventId id = 0;
    };

private:
    enum class State { Detached, WaitCaps, AwaitRequest, Transition, Ready, AwaitAnswer };
    enum class Expect { None, SinkCaps, ProbeAnswer };
    struct Pending {
        bool active = false;
        uint16_t header = 0;
        std::vector<uint8_t> bytes;
        unsigned tries = 0;
        bool heard = false; // some try reached the firmware
    };

    static void on_frame_cb(void* ctx, BoardUcpdOrdSet ord, const uint8_t* data, size_t size, uint8_t cc, bool intact);
    static void on_hard_reset_cb(void* ctx, uint8_t cc);
    static void on_rd_change_cb(void* ctx);

    void arm(Timer& timer, uint64_t delay_us, void (UsbSourceModel::*fn)());
    void cancel(Timer& timer);
    void cancel_all();
    void finding(const std::string& text);
    void record(bool from_sink, uint16_t header, const std::vector<uint32_t>& objects, const std::string& text);
    uint8_t wire_cc() const;
    bool rd_seen() const;
    void set_vbus(uint32_t mv);

    void rd_changed();
    void attach_debounced();
    void detach_debounced();
    void protocol_reset();
    void hard_reset_recovered();

    void send_caps();
    void caps_timer();
    void send_message(uint8_t type, const std::vector<uint32_t>& objects);
    void transmit_pending();
    void goodcrc_timeout();
    void message_acked(uint8_t type);
    void send_good_crc();

    void frame_from_sink(BoardUcpdOrdSet ord, const uint8_t* data, size_t size, bool intact);
    void handle_request(uint16_t header, uint32_t rdo);
    void response_timeout();
    void send_accept();
    void send_reject();
    void send_ps_rdy();
    void pps_timeout();
    void next_action();
    void run_action();

    UsbSourceConfig config_;
    bool connected_ = false;
    bool plugged_ = true;
    bool attached_ = false;
    uint32_t vbus_mv_ = 0;
    State state_ = State::Detached;
    Expect expect_ = Expect::None;
    uint8_t tx_id_ = 0;
    int last_rx_id_ = -1;
    unsigned caps_count_ = 0;
    Pending pending_;
    UsbSourceContract contract_;
    UsbSourceContract requested_;
    bool first_contract_done_ = false;
    std::vector<uint16_t> actions_;
    uint16_t current_probe_ = 0;
    uint8_t goodcrc_id_ = 0;
    uint32_t hard_resets_issued_ = 0;

    Timer attach_timer_, detach_timer_, caps_timer_, goodcrc_timer_, response_timer_, accept_timer_,
        transition_timer_, action_timer_, pps_timer_, recover_timer_, tx_timer_, ack_timer_;

    std::vector<UsbSourceFinding> findings_;
    std::vector<UsbSourceFrame> transcript_;
    std::vector<uint32_t> sink_caps_;
    unsigned caps_sent_ = 0;
    unsigned contracts_ = 0;
    unsigned pps_keep_alives_ = 0;
    unsigned hard_resets_sent_ = 0;
    unsigned hard_resets_received_ = 0;
    unsigned probe_answers_ = 0;
};

} // namespace pendrix::usb
