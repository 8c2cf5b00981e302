/*
 * A Kermit file receiver that turns a byte stream into one received file and appends each answer
 * packet to a caller-owned reply vector. feed moves one byte through the per-packet states (mark,
 * length, sequence, type, optional extended length with its header check, data, block check, CR).
 * raw_ collects the bytes the block check covers and data_ the data field. A finished packet goes
 * to packet_complete, which checks it and then steps expect_ through Send-Init, file header, data
 * or end of file, and break. feed_some and quiet_bytes let a caller hand over a whole run and
 * learn how many bytes cannot yet draw an answer. Once the break is acknowledged the receiver is
 * Done and swallows all further input.
 */
#include "models/coproc/kermit_receiver.h"

#include <cstring>

namespace pendrix::coproc {

namespace {
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kCr = 0x0D;
} // namespace

// Type-1 check: the 6-bit sum of the bytes with bits 6 and 7 of the full sum folded back in. For a
// sum of 456: (456 >> 6) & 3 = 3, and (459 & 63) = 11, so the result is tochar(11).
uint8_t KermitReceiver::block_check(const uint8_t* data, size_t length) {
    uint64_t s = 0;
    for(size_t i = 0; i < length; i++) s += data[i];
    return tochar(static_cast<uint32_t>((s + ((s >> 6) & 3)) & 63));
}

// The length character counts sequence, type, data and check, which is data size + 3. The check
// covers the length character through the last data byte. An empty ACK or NAK is therefore 6 bytes
// long.
std::vector<uint8_t> KermitReceiver::normal_packet(uint8_t seq, uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p(data.size() + 6);
    p[0] = kSoh;
    p[1] = tochar(static_cast<uint32_t>(data.size()) + 3);
    p[2] = tochar(seq);
    p[3] = type;
    for(size_t i = 0; i < data.size(); i++) p[4 + i] = data[i];
    p[4 + data.size()] = block_check(p.data() + 1, 3 + data.size());
    p[5 + data.size()] = kCr;
    return p;
}

KermitReceiver::KermitReceiver(Limits limits) : limits_(limits) {}

void KermitReceiver::reset_packet() {
    rx_ = Rx::Mark;
    extended_ = false;
    raw_.clear();
    data_.clear();
    data_left_ = 0;
    header_ok_ = true;
}

void KermitReceiver::feed(uint8_t byte, std::vector<uint8_t>& reply) {
    // Every state returns after one byte, so each byte advances the packet by exactly one step.
    if(status_ == Status::Done) return;
    // A mark always starts a new packet, as in every Kermit: a sender that gave up
    // on a packet is heard again.
    if(byte == kSoh && rx_ != Rx::Mark) reset_packet();

    switch(rx_) {
    case Rx::Mark:
        if(byte == kSoh) rx_ = Rx::Len;
        return;
    case Rx::Len:
        raw_.push_back(byte);
        // A zero length character selects the extended form, whose real length follows the type
        // field.
        if(byte == tochar(0)) {
            extended_ = true;
            rx_ = Rx::Seq;
            return;
        }
        // Here data_left_ becomes the length minus sequence, type and check. The Data state is
        // skipped when the field is empty.
        if(unchar(byte) < 3 || unchar(byte) > 94) {
            reject("invalid length character", reply);
            return;
        }
        if(unchar(byte) > limits_.max_packet_length) {
            reject("packet longer than MAXL", reply);
            return;
        }
        data_left_ = unchar(byte) - 3;
        rx_ = Rx::Seq;
        return;
    case Rx::Seq:
        raw_.push_back(byte);
        seq_ = static_cast<uint8_t>(unchar(byte) & 0xFF);
        rx_ = Rx::Type;
        return;
    case Rx::Type:
        raw_.push_back(byte);
        type_ = byte;
        if(extended_) {
            rx_ = Rx::ExtLen1;
        } else {
            rx_ = data_left_ > 0 ? Rx::Data : Rx::Check;
        }
        return;
    case Rx::ExtLen1:
        raw_.push_back(byte);
        rx_ = Rx::ExtLen2;
        return;
    case Rx::ExtLen2:
        raw_.push_back(byte);
        rx_ = Rx::HeaderCheck;
        return;
    case Rx::HeaderCheck: {
        // raw_ now holds length, sequence, type and the two extended-length characters, so the
        // header check covers those five. raw_[3] and raw_[4] are the extended-length characters.
        if(block_check(raw_.data(), raw_.size()) != byte) {
            reject("extended header check mismatch", reply);
            return;
        }
        // The header check is stored in raw_ as well, so the packet's final block check also
        // covers it.
        raw_.push_back(byte);
        uint32_t l1 = unchar(raw_[3]);
        uint32_t l2 = unchar(raw_[4]);
        if(l1 > 94 || l2 > 94) {
            reject("invalid extended length character", reply);
            return;
        }
        // For example, l1 = 1 and l2 = 5 give 100, of which 99 are data bytes and 1 is the block
        // check.
        uint32_t length = l1 * 95 + l2; // data and block check
        if(!long_packets_) {
            reject("extended packet without long-packet capability", reply);
            return;
        }
        if(length < 1 || length > limits_.max_ext_packet_length) {
            reject("extended packet longer than MAXLX", reply);
            return;
        }
        data_left_ = length - 1;
        rx_ = data_left_ > 0 ? Rx::Data : Rx::Check;
        return;
    }
    case Rx::Data:
        raw_.push_back(byte);
        data_.push_back(byte);
        if(--data_left_ == 0) rx_ = Rx::Check;
        return;
    case Rx::Check:
        // The check byte is kept apart from raw_ because it is compared against a check computed
        // over raw_.
        check_ = byte;
        rx_ = Rx::End;
        return;
    case Rx::End:
        if(byte != kCr) {
            reject("packet not terminated by CR", reply);
            return;
        }
        packet_complete(reply);
        return;
    }
}

// Returns how many bytes were consumed. Processing stops right after the first byte that produced
// an answer or finished the transfer, so the caller can schedule that answer at the byte's own
// arrival time. Once the receiver is Done, the whole run counts as consumed.
size_t KermitReceiver::feed_some(const uint8_t* bytes, size_t count, std::vector<uint8_t>& reply) {
    if(status_ == Status::Done) return count;
    const size_t before = reply.size();
    size_t i = 0;
    while(i < count) {
        if(rx_ == Rx::Data) {
            // The bulk of a packet: data bytes up to the next mark, taken at once.
            size_t chunk = std::min<size_t>(count - i, data_left_);
            // Stopping before a mark lets feed restart the packet on it. When the mark is the next
            // byte, chunk is 0 and that byte goes through feed.
            const void* mark = std::memchr(bytes + i, kSoh, chunk);
            if(mark) chunk = static_cast<size_t>(static_cast<const uint8_t*>(mark) - (bytes + i));
            if(chunk > 0) {
                raw_.insert(raw_.end(), bytes + i, bytes + i + chunk);
                data_.insert(data_.end(), bytes + i, bytes + i + chunk);
                data_left_ -= static_cast<uint32_t>(chunk);
                if(data_left_ == 0) rx_ = Rx::Check;
                i += chunk;
                continue;
            }
        }
        feed(bytes[i++], reply);
        if(reply.size() != before || status_ == Status::Done) break;
    }
    return i;
}

// Bytes still to come that are certain to draw no answer. A length byte, header check or final CR
// may be answered, so those states return 0. For a plain packet in the Seq state, that leaves
// sequence, type, data and check: data_left_ + 3.
size_t KermitReceiver::quiet_bytes() const {
    if(status_ == Status::Done) return 0;
    switch(rx_) {
    case Rx::Mark:
        return 1; // the mark; the length after it may be refused
    case Rx::Len:
    case Rx::HeaderCheck:
    case Rx::End:
        return 0;
    case Rx::Seq:
        return extended_ ? 4 : size_t(data_left_) + 3; // to the header check, or to the end
    case Rx::Type:
        return extended_ ? 3 : size_t(data_left_) + 2;
    case Rx::ExtLen1:
        return 2;
    case Rx::ExtLen2:
        return 1;
    case Rx::Data:
        return size_t(data_left_) + 1; // the rest of the data and the block check
    case Rx::Check:
        return 1;
    }
    return 0;
}

// A NAK carries the sequence number still expected and leaves it unchanged, so the sender repeats
// the same packet. The partial packet is discarded.
void KermitReceiver::reject(const std::string& why, std::vector<uint8_t>& reply) {
    last_error_ = why;
    naks_sent_++;
    for(uint8_t b : normal_packet(expected_seq_, 'N', {})) reply.push_back(b);
    reset_packet();
}

// Only an ACK advances the expected sequence, modulo 64.
void KermitReceiver::ack(const std::vector<uint8_t>& data, std::vector<uint8_t>& reply) {
    for(uint8_t b : normal_packet(expected_seq_, 'Y', data)) reply.push_back(b);
    expected_seq_ = static_cast<uint8_t>((expected_seq_ + 1) % 64);
}

bool KermitReceiver::decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& why) const {
    out.clear();
    for(size_t i = 0; i < in.size(); i++) {
        uint8_t c = in[i];
        // Control characters must arrive prefixed. After the prefix, '?'..'_' in either half is
        // flipped by 0x40: "#M" gives CR and "#?" gives DEL. "##" stays '#'.
        if(c < 0x20 || c == 0x7F) {
            why = "unprefixed control character";
            return false;
        }
        if(c != qctl_) {
            out.push_back(c);
            continue;
        }
        if(++i == in.size()) {
            why = "prefix at end of data";
            return false;
        }
        uint8_t q = in[i];
        uint8_t low = q & 0x7F;
        // The prefix turns '?' .. '_' (either half) back into the control character;
        // anything else after it stands for itself (the prefix character).
        out.push_back((low >= 0x3F && low <= 0x5F) ? static_cast<uint8_t>(q ^ 0x40) : q);
    }
    return true;
}

// The fields read are positional: d[0] MAXL, d[1] timeout, d[5] control prefix, d[7] check type,
// d[9] capability bits and d[11..12] MAXLX.
bool KermitReceiver::take_send_init(std::vector<uint8_t>& reply) {
    const auto& d = data_;
    if(d.size() < 6) {
        reject("Send-Init too short", reply);
        return false;
    }
    peer_maxl_ = unchar(d[0]);
    peer_timo_ = static_cast<uint8_t>(unchar(d[1]));
    qctl_ = d[5];
    long_packets_ = d.size() > 9 && (unchar(d[9]) & 2) != 0;
    // MAXLX is encoded as high * 95 + low. It defaults to 500 when the sender omits it.
    peer_maxlx_ = d.size() > 12 ? unchar(d[11]) * 95 + unchar(d[12]) : 500;
    if(d.size() > 7 && d[7] != '1') {
        reject("block check type other than 1", reply);
        return false;
    }
    const uint32_t maxlx = limits_.max_ext_packet_length;
    // The ACK's data field states this receiver's own parameters in the same positions. A limit of
    // 4096 is sent as tochar(43) and tochar(11).
    std::vector<uint8_t> params = {
        tochar(limits_.max_packet_length),
        tochar(limits_.timeout_seconds),
        tochar(0), // no padding
        0x40, // pad character ctl(NUL)
        tochar(kCr), // end of line
        '#',
        'N', // no 8th-bit prefixing
        '1', // block check type 1
        ' ', // no repeat counts
        tochar(2), // long packets
        tochar(0), // no windows
        tochar(maxlx / 95),
        tochar(maxlx % 95),
    };
    ack(params, reply);
    return true;
}

void KermitReceiver::packet_complete(std::vector<uint8_t>& reply) {
    // The order matters: a corrupt packet never counts, while a correct packet that repeats a
    // sequence number still counts toward the NAK fault's packet number.
    if(block_check(raw_.data(), raw_.size()) != check_) {
        reject("block check mismatch", reply);
        return;
    }
    packets_received_++;
    if(seq_ != expected_seq_) {
        reject("sequence " + std::to_string(seq_) + " where " + std::to_string(expected_seq_) + " was due", reply);
        return;
    }
    if(nak_on_packet_ != 0 && packets_received_ == nak_on_packet_) {
        reject("fault: NAK on packet " + std::to_string(nak_on_packet_), reply);
        return;
    }

    std::string why;
    std::vector<uint8_t>& decoded = decoded_;
    // Any type the current step does not expect is refused with a NAK, which leaves expect_
    // unchanged.
    switch(expect_) {
    case Expect::SendInit:
        if(type_ != 'S') {
            reject("expected Send-Init", reply);
            return;
        }
        if(take_send_init(reply)) expect_ = Expect::FileHeader;
        break;
    case Expect::FileHeader:
        if(type_ != 'F') {
            reject("expected file header", reply);
            return;
        }
        if(!decode(data_, decoded, why)) {
            reject(why, reply);
            return;
        }
        file_name_.assign(decoded.begin(), decoded.end());
        ack({}, reply);
        expect_ = Expect::FileData;
        break;
    case Expect::FileData:
        if(type_ == 'D') {
            if(!decode(data_, decoded, why)) {
                reject(why, reply);
                return;
            }
            file_.insert(file_.end(), decoded.begin(), decoded.end());
            ack({}, reply);
        } else if(type_ == 'Z') {
            ack({}, reply);
            expect_ = Expect::Done;
        } else {
            reject("expected data or end of file", reply);
            return;
        }
        break;
    case Expect::Done:
        if(type_ != 'B') {
            reject("expected break", reply);
            return;
        }
        ack({}, reply);
        status_ = Status::Done;
        break;
    }
    // The reject paths already reset the packet themselves. Every accepted packet resets here, so
    // the next byte is awaited as a mark.
    reset_packet();
}

} // namespace pendrix::coproc
