// The model's Kermit receiver: what it accepts and what it refuses. A receiver that
// accepted damaged or misnumbered packets would let sender faults through the
// install tests unnoticed.
#include <gtest/gtest.h>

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
