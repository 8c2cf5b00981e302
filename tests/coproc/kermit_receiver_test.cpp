// The model's Kermit receiver: what it accepts and what it refuses. A receiver that
// accepted damaged or misnumbered packets would let sender faults through the
// install tests unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/coproc/kermit_receiver.h"

using pendrix::coproc::KermitReceiver;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes send_init() {
    // MAXL 94, TIMO 2, no padding, CR, '#', no 8th-bit prefix, check 1, no repeats,
    // long packets, no windows, MAXLX 9024.
    return str("~\" @-#N1 \" ~~");
}

Bytes ext_packet(uint8_t seq, uint8_t type, const Bytes& data) {
    Bytes p = {0x01, ' ', KermitReceiver::tochar(seq), type, KermitReceiver::tochar((data.size() + 1) / 95),
               KermitReceiver::tochar((data.size() + 1) % 95)};
    p.push_back(KermitReceiver::block_check(p.data() + 1, 5));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(KermitReceiver::block_check(p.data() + 1, p.size() - 1));
    p.push_back(0x0D);
    return p;
}

Bytes feed(KermitReceiver& rx, const Bytes& bytes) {
    Bytes reply;
    for(uint8_t b : bytes) rx.feed(b, reply);
    return reply;
}

// A receiver that has taken Send-Init and the file header.
void open(KermitReceiver& rx) {
    ASSERT_EQ(feed(rx, KermitReceiver::normal_packet(0, 'S', send_init()))[3], 'Y');
    ASSERT_EQ(feed(rx, KermitReceiver::normal_packet(1, 'F', str("FIRMWA.RPS"))), KermitReceiver::normal_packet(1, 'Y', {}));
}

} // namespace

TEST(KermitReceiver, AcknowledgesSendInitWithThirteenFieldsAndItsOwnLengths) {
    KermitReceiver::Limits limits;
    limits.max_packet_length = 90;
    limits.max_ext_packet_length = 4096;
    KermitReceiver rx(limits);
    Bytes reply = feed(rx, KermitReceiver::normal_packet(0, 'S', send_init()));
    Bytes fields = {KermitReceiver::tochar(90), KermitReceiver::tochar(5), ' ', '@', '-', '#', 'N', '1', ' ',
                    KermitReceiver::tochar(2), ' ', KermitReceiver::tochar(43), KermitReceiver::tochar(11)};
    EXPECT_EQ(reply, KermitReceiver::normal_packet(0, 'Y', fields));
    EXPECT_EQ(rx.peer_max_ext_packet_length(), 9024u);
    EXPECT_EQ(rx.peer_timeout(), 2);
}

TEST(KermitReceiver, DecodesPrefixedDataAcrossPacketKinds) {
    KermitReceiver rx;
    open(rx);
    EXPECT_EQ(feed(rx, ext_packet(2, 'D', {'#', 'A', '#', '?', '#', '#', '#', 0xCD, 0xFF, 'x'})),
              KermitReceiver::normal_packet(2, 'Y', {}));
    EXPECT_EQ(feed(rx, KermitReceiver::normal_packet(3, 'D', str("#@z"))), KermitReceiver::normal_packet(3, 'Y', {}));
    feed(rx, KermitReceiver::normal_packet(4, 'Z', {}));
    EXPECT_EQ(feed(rx, KermitReceiver::normal_packet(5, 'B', {})), KermitReceiver::normal_packet(5, 'Y', {}));
    EXPECT_EQ(rx.status(), KermitReceiver::Status::Done);
    EXPECT_EQ(rx.file(), (Bytes{0x01, 0x7F, '#', 0x8D, 0xFF, 'x', 0x00, 'z'}));
    EXPECT_EQ(rx.file_name(), "FIRMWA.RPS");
}

TEST(KermitReceiver, RefusesDamagedOrMisplacedPackets) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* error;
    };
    Bytes bad_check = ext_packet(2, 'D', str("abc"));
    bad_check[bad_check.size() - 2] ^= 1;
    Bytes bad_header = ext_packet(2, 'D', str("abc"));
    bad_header[6] ^= 1;
    const Case cases[] = {
        {"block check", bad_check, "block check mismatch"},
        {"header check", bad_header, "extended header check mismatch"},
        {"sequence", ext_packet(3, 'D', str("abc")), "sequence 3 where 2 was due"},
        {"repeated", KermitReceiver::normal_packet(1, 'F', str("FIRMWA.RPS")), "sequence 1 where 2 was due"},
        {"raw control", ext_packet(2, 'D', {'a', 0x0A, 'b'}), "unprefixed control character"},
        {"dangling prefix", ext_packet(2, 'D', str("ab#")), "prefix at end of data"},
        {"too long", ext_packet(2, 'D', Bytes(4096, 'a')), "extended packet longer than MAXLX"},
        {"break before end of file", KermitReceiver::normal_packet(2, 'B', {}), "expected data or end of file"},
        {"no CR", {0x01, '#', '"', 'Z', '+', 'x'}, "packet not terminated by CR"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KermitReceiver rx;
        open(rx);
        EXPECT_EQ(feed(rx, c.packet), KermitReceiver::normal_packet(2, 'N', {}));
        EXPECT_EQ(rx.last_error(), c.error);
        EXPECT_TRUE(rx.file().empty());
        // The receiver still takes the packet that was due.
        EXPECT_EQ(feed(rx, ext_packet(2, 'D', str("ok"))), KermitReceiver::normal_packet(2, 'Y', {}));
        EXPECT_EQ(rx.file(), str("ok"));
    }
}

TEST(KermitReceiver, NakFaultHitsTheChosenPacket) {
    KermitReceiver rx;
    rx.set_nak_on_packet(3);
    open(rx);
    EXPECT_EQ(feed(rx, ext_packet(2, 'D', str("abc"))), KermitReceiver::normal_packet(2, 'N', {}));
    EXPECT_EQ(rx.naks_sent(), 1u);
}

// The model takes a transfer in runs: it asks how many bytes cannot be answered,
// takes that many and the next one together, and must end up exactly where it would
// byte by byte. A quiet count too large would let the link hand over a packet's end
// late, and the acknowledgement would go out late; a run that decodes differently
// would install a different image.
TEST(KermitReceiver, TakesRunsAsItTakesSingleBytes) {
    Bytes data(3000);
    for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 0x21);
    auto encoded = [](const Bytes& raw) {
        Bytes out;
        for(uint8_t b : raw) {
            if(b == '#' || b < 0x20 || b == 0x7F) {
                out.push_back('#');
                out.push_back(b == '#' ? '#' : static_cast<uint8_t>(b ^ 0x40));
            } else {
                out.push_back(b);
            }
        }
        return out;
    };
    const Bytes good = ext_packet(2, 'D', encoded(data));
    Bytes bad_check = ext_packet(2, 'D', encoded(data));
    bad_check[bad_check.size() - 2] ^= 0x01;
    // A sender that gives up on a packet and starts it again: a mark inside the data.
    Bytes restarted(good.begin(), good.begin() + 400);
    restarted.insert(restarted.end(), good.begin(), good.end());
    Bytes bad_length = {0x01, 0x21}; // LEN 1: refused at once
    const struct {
        const char* name;
        Bytes stream; // after Send-Init and the file header
    } cases[] = {
        {"data, end of file, break", [&] {
             Bytes s = good;
             for(uint8_t b : KermitReceiver::normal_packet(3, 'Z', {})) s.push_back(b);
             for(uint8_t b : KermitReceiver::normal_packet(4, 'B', {})) s.push_back(b);
             return s;
         }()},
        {"damaged block check, then the packet again", [&] {
             Bytes s = bad_check;
             s.insert(s.end(), good.begin(), good.end());
             return s;
         }()},
        {"a packet started again", restarted},
        {"a refused length, then the packet", [&] {
             Bytes s = bad_length;
             s.insert(s.end(), good.begin(), good.end());
             return s;
         }()},
        {"noise between packets", [&] {
             Bytes s = str("xyz");
             s.insert(s.end(), good.begin(), good.end());
             return s;
         }()},
    };
    for(const auto& c : cases) {
        // Byte by byte: where each answer comes.
        KermitReceiver single;
        open(single);
        Bytes single_replies;
        std::vector<size_t> answered_at;
        for(size_t i = 0; i < c.stream.size(); i++) {
            const size_t before = single_replies.size();
            single.feed(c.stream[i], single_replies);
            if(single_replies.size() != before) answered_at.push_back(i);
        }
        // In runs, as the link hands them over.
        KermitReceiver runs;
        open(runs);
        Bytes run_replies;
        std::vector<size_t> run_answered_at;
        size_t pos = 0;
        while(pos < c.stream.size()) {
            size_t quiet = runs.quiet_bytes();
            for(size_t k = pos; k < c.stream.size() && k < pos + quiet; k++) {
                if(c.stream[k] == 0x01) quiet = k + 1 - pos; // a mark: the byte after it may be answered
            }
            for(size_t at : answered_at) {
                EXPECT_FALSE(at >= pos && at < pos + quiet) << c.name << ": byte " << at << " answered within "
                                                              << quiet << " quiet bytes from " << pos;
            }
            const size_t length = std::min(c.stream.size() - pos, quiet + 1);
            const size_t before = run_replies.size();
            const size_t taken = runs.feed_some(c.stream.data() + pos, length, run_replies);
            ASSERT_GT(taken, 0u) << c.name;
            if(run_replies.size() != before) run_answered_at.push_back(pos + taken - 1);
            pos += taken;
        }
        EXPECT_EQ(run_replies, single_replies) << c.name;
        EXPECT_EQ(run_answered_at, answered_at) << c.name;
        EXPECT_EQ(runs.file(), single.file()) << c.name;
        EXPECT_EQ(runs.naks_sent(), single.naks_sent()) << c.name;
        EXPECT_EQ(runs.status(), single.status()) << c.name;
        EXPECT_FALSE(answered_at.empty()) << c.name;
    }
}
