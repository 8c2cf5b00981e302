#pragma once
// The receiving side of Kermit as the co-processor's boot loader model runs it.
//
// It takes one file: Send-Init, file header, data (normal or extended-length
// packets), end of file, break. Every packet's block check (and the extended
// header's check), sequence number, length and control prefixes are checked; a
// packet that fails any of them is answered with a NAK for the expected sequence
// number and not taken. The Send-Init packet is acknowledged with exactly 13
// fields carrying the receiver's own maximum lengths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pendrix::coproc {

class KermitReceiver {
public:
    struct Limits {
        uint8_t max_packet_length = 90; // MAXL: longest normal packet (LEN value) taken
        uint32_t max_ext_packet_length = 4096; // MAXLX1 * 95 + MAXLX2: longest extended length taken
        uint8_t timeout_seconds = 5; // TIMO announced to the sender
    };

    enum class Status { Receiving, Done };

    explicit KermitReceiver(Limits limits);
    KermitReceiver() : KermitReceiver(Limits{}) {}

    // Feeds one received byte; appends the answer (if any) to `reply`.
    void feed(uint8_t byte, std::vector<uint8_t>& reply);
    // Feeds bytes up to and including the first one that is answered (its answer
    // appended to `reply`), or all of them; returns how many were taken.
    size_t feed_some(const uint8_t* bytes, size_t count, std::vector<uint8_t>& reply);
    // How many of the next bytes cannot be answered, whatever they are, unless one
    // of them is a packet mark (which starts a packet whose next byte may be refused).
    size_t quiet_bytes() const;

    // Answers the n-th received packet (1 = Send-Init) with a NAK instead of taking it.
    void set_nak_on_packet(unsigned n) { nak_on_packet_ = n; }

    Status status() const { return status_; }
    const std::vector<uint8_t>& file() const { return file_; }
    const std::string& file_name() const { return file_name_; }
    // Peer parameters from its Send-Init packet.
    uint32_t peer_max_packet_length() const { return peer_maxl_; }
    uint32_t peer_max_ext_packet_length() const { return peer_maxlx_; }
    uint8_t peer_timeout() const { return peer_timo_; }
    unsigned packets_received() const { return packets_received_; }
    unsigned naks_sent() const { return naks_sent_; }
    // Why the last NAK was sent.
    const std::string& last_error() const { return last_error_; }

    // Helpers shared with the tests.
    static uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
    static uint32_t unchar(uint8_t x) { return static_cast<uint32_t>(x) - 32; }
    static uint8_t block_check(const uint8_t* data, size_t length);
    static std::vector<uint8_t> normal_packet(uint8_t seq, uint8_t type, const std::vector<uint8_t>& data);

private:
    enum class Rx { Mark, Len, ExtLen1, ExtLen2, HeaderCheck, Seq, Type, Data, Check, End };
    enum class Expect { SendInit, FileHeader, FileData, Done };

    void reset_packet();
    void packet_complete(std::vector<uint8_t>& reply);
    void reject(const std::string& why, std::vector<uint8_t>& reply);
    void ack(const std::vector<uint8_t>& data, std::vector<uint8_t>& reply);
    bool decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& why) const;
    bool take_send_init(std::vector<uint8_t>& reply);

    Limits limits_;
    Status status_ = Status::Receiving;
    Expect expect_ = Expect::SendInit;
    uint8_t expected_seq_ = 0;

    // Packet being received.
    Rx rx_ = Rx::Mark;
    bool extended_ = false;
    std::vector<uint8_t> raw_; // LEN .. last data byte, as received (for the block check)
    uint32_t data_left_ = 0;
    uint8_t seq_ = 0;
    uint8_t type_ = 0;
    std::vector<uint8_t> data_;
    uint8_t check_ = 0;
    bool header_ok_ = true;

    // Negotiated.
    uint8_t qctl_ = '#';
    bool long_packets_ = false;
    uint32_t peer_maxl_ = 0;
    uint32_t peer_maxlx_ = 0;
    uint8_t peer_timo_ = 0;

    std::vector<uint8_t> decoded_; // a packet's data without its prefixes
    std::vector<uint8_t> file_;
    std::string file_name_;
    unsigned packets_received_ = 0;
    unsigned naks_sent_ = 0;
    unsigned nak_on_packet_ = 0;
    std::string last_error_;
};

} // namespace pendrix::coproc
