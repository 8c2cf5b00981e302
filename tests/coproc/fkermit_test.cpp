// The Kermit sender: exact packet bytes, control prefixing, the acknowledgement
// rules, and whole transfers against the co-processor model's receiver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivo/core/log.h"
#include "models/coproc/kermit_receiver.h"
#include "system/updater/helpers/fkermit.h"

using pendrix::coproc::KermitReceiver;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A file and a wire, with the log lines collected.
struct Harness {
    Bytes file;
    size_t position = 0;
    Bytes wire; // everything the sender sent
    std::vector<Bytes> packets; // one entry per comms_send call
    // send returns the length minus this value, so a positive value makes every send look short.
    int32_t short_send_by = 0; // report this many bytes fewer as sent
    bool read_fails = false;
    std::string log;

    // Copies up to length bytes from the current position, returns 0 once the file is exhausted
    // and -1 while read_fails is set.
    static int32_t read(void* context, uint8_t* buffer, size_t length) {
        auto* h = static_cast<Harness*>(context);
        if(h->read_fails) return -1;
        size_t n = std::min(length, h->file.size() - h->position);
        if(n) std::memcpy(buffer, h->file.data() + h->position, n);
        h->position += n;
        return static_cast<int32_t>(n);
    }
    // Each call is kept whole in packets and appended to wire; run_transfer replays wire to the
    // receiver.
    static int32_t send(void* context, const uint8_t* buffer, size_t length) {
        auto* h = static_cast<Harness*>(context);
        h->packets.emplace_back(buffer, buffer + length);
        h->wire.insert(h->wire.end(), buffer, buffer + length);
        return static_cast<int32_t>(length) - h->short_send_by;
    }
    static void log_cb(const uint8_t* data, size_t size, void* context) {
        static_cast<Harness*>(context)->log.append(reinterpret_cast<const char*>(data), size);
    }

    kermit_io_t io{&Harness::read, &Harness::send};
    kermit_t* kermit;

    // The log handler is added before kermit_alloc so that allocation's log lines are captured;
    // the destructor removes it with the same callback and context after freeing.
    Harness() {
        kivo_log_add_handler(KivoLogHandler{&Harness::log_cb, this});
        kermit = kermit_alloc(&io, this);
    }
    ~Harness() {
        kermit_free(kermit);
        kivo_log_remove_handler(KivoLogHandler{&Harness::log_cb, this});
    }

    // false means the sender rejected the bytes or ended the transfer with an error.
    bool feed(const Bytes& b) {
        return kermit_feed_serial_data(kermit, b.data(), b.size());
    }
    bool logged(const std::string& text) const {
        return log.find(text) != std::string::npos;
    }
};

// The 13 Send-Init fields a peer answers with.
Bytes init_fields(uint8_t maxl, uint32_t maxlx) {
    // The extended length travels as two base-95 digits: 9024 gives 94 and 94, the largest pair,
    // and 21 gives 0 and 21.
    return Bytes{
        KermitReceiver::tochar(maxl), KermitReceiver::tochar(5), ' ', '@', '-', '#', 'N', '1', ' ',
        KermitReceiver::tochar(2), ' ', KermitReceiver::tochar(maxlx / 95), KermitReceiver::tochar(maxlx % 95)};
}

// An acknowledgement with the given sequence number, optionally carrying data such as the
// Send-Init fields.
Bytes ack(uint8_t seq, const Bytes& data = {}) {
    return KermitReceiver::normal_packet(seq, 'Y', data);
}

// Runs a whole transfer between the sender and the model's receiver.
bool run_transfer(Harness& h, KermitReceiver& rx) {
    // Starts with a timeout argument of 2 like every other test here.
    if(!kermit_start(h.kermit, 2)) return false;
    size_t fed = 0;
    while(kermit_is_active(h.kermit)) {
        if(fed == h.wire.size()) return false; // the sender stopped talking
        Bytes reply;
        while(fed < h.wire.size() && reply.empty()) rx.feed(h.wire[fed++], reply);
        if(!reply.empty() && !h.feed(reply)) return false;
    }
    return true;
}

// Data field of an extended packet, undone from its framing.
Bytes ext_data(const Bytes& packet) {
    // Nine bytes is the smallest extended packet: seven header bytes, the block check and the CR;
    // a LEN field of ' ' marks the packet as extended.
    EXPECT_GE(packet.size(), 9u);
    EXPECT_EQ(packet[1], ' ');
    // Skips the seven header bytes and drops the trailing check and CR.
    return Bytes(packet.begin() + 7, packet.end() - 2);
}

// The log (and the crash report of the death tests) also goes to standard error.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Initialised once for the whole binary; each Harness then adds and removes its own
        // handler on top.
        kivo_log_init();
        kivo_log_add_handler(KivoLogHandler{&LogEnvironment::to_stderr, nullptr});
    }
    static void to_stderr(const uint8_t* data, size_t size, void*) {
        fwrite(data, 1, size, stderr);
    }
};
// The framework owns the environment; the variable only makes the registration happen during
// static initialisation.
const auto* const log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace

TEST(Fkermit, SendInitAfterResetWithTimeoutTwo) {
    Harness h;
    ASSERT_TRUE(kermit_start(h.kermit, 2));
    ASSERT_EQ(h.packets.size(), 1u);
    Bytes expected = {0x01, '0', ' ', 'S', '~', KermitReceiver::tochar(2), ' ', 0x40, '-', '#', 'N', '1', ' ',
                      KermitReceiver::tochar(2), ' ', '~', '~'};
    // The check covers every byte after the mark, then the packet ends with CR.
    expected.push_back(KermitReceiver::block_check(expected.data() + 1, expected.size() - 1));
    expected.push_back(0x0D);
    EXPECT_EQ(h.packets[0], expected);
    // After Send-Init the sender waits for the peer's parameters.
    EXPECT_EQ(h.kermit->file_transfer_state, KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS);
}

TEST(Fkermit, BlockCheckOfBreakWithSequenceFive) {
    const uint8_t header[] = {'#', '%', 'B'};
    EXPECT_EQ(kermit_checksum(header, 3), ',');

    // The same packet out of a transfer: S0 F1 D2 D3 Z4 B5 with 10 bytes per data packet.
    Harness h;
    h.file = bytes_of("abcdefghijklmnopqrst");
    ASSERT_TRUE(kermit_start(h.kermit, 2));
    // With an extended length of 21 each data packet carries (21 - 1) / 2 = 10 file bytes, so the
    // 20-byte file needs two data packets.
    ASSERT_TRUE(h.feed(ack(0, init_fields(94, 21))));
    // These acknowledge F, D, D and Z; the last one makes the sender emit the Break packet.
    for(uint8_t seq = 1; seq <= 4; seq++) ASSERT_TRUE(h.feed(ack(seq)));
    EXPECT_EQ(h.packets.back(), (Bytes{0x01, '#', '%', 'B', ',', 0x0D}));
    // Acknowledging the Break ends the transfer.
    EXPECT_TRUE(h.feed(ack(5)));
    EXPECT_FALSE(kermit_is_active(h.kermit));
    EXPECT_TRUE(h.logged("File transfer done"));
}

TEST(Fkermit, ControlPrefixEncoding) {
    struct Case {
        uint8_t in;
        Bytes out;
    };
    const Case cases[] = {
        {0x01, {'#', 'A'}}, {0x7F, {'#', '?'}}, {'#', {'#', '#'}}, {0x8D, {'#', 0xCD}}, {0xFF, {0xFF}},
        {0x00, {'#', '@'}}, {0x0D, {'#', 'M'}}, {0x9F, {'#', 0xDF}}, {0x20, {' '}},    {0xA0, {0xA0}},
    };
    // Control bytes, 0x7F and their high-bit forms get '#' and bit 6 flipped (0x01 to 'A', 0x8D to
    // 0xCD), '#' itself is doubled, and printable bytes, 0xA0 and 0xFF pass unchanged.
    for(const Case& c : cases) {
        uint8_t out[2];
        size_t n = kermit_encode_byte(c.in, out);
        EXPECT_EQ(Bytes(out, out + n), c.out) << "byte " << int(c.in);
    }

    // And as they appear in a data packet.
    Harness h;
    h.file = {0x01, 0x7F, '#', 0x8D, 0xFF};
    ASSERT_TRUE(kermit_start(h.kermit, 2));
    ASSERT_TRUE(h.feed(ack(0, init_fields(94, 9024))));
    ASSERT_TRUE(h.feed(ack(1)));
    // Four of the five file bytes need a prefix, so five bytes become nine characters.
    EXPECT_EQ(ext_data(h.packets.back()), (Bytes{'#', 'A', '#', '?', '#', '#', '#', 0xCD, 0xFF}));
}

TEST(Fkermit, FileHeaderAndExtendedDataLayout) {
    Harness h;
    h.file = bytes_of("hello");
    ASSERT_TRUE(kermit_start(h.kermit, 2));
    ASSERT_TRUE(h.feed(ack(0, init_fields(94, 9024))));
    // The file header name is the same whatever the file holds.
    EXPECT_EQ(h.packets.back(), KermitReceiver::normal_packet(1, 'F', bytes_of("FIRMWA.RPS")));
    ASSERT_TRUE(h.feed(ack(1)));
    const Bytes& d = h.packets.back();
    // "hello" is five data bytes; the other nine are the seven header bytes, the check and the CR.
    ASSERT_EQ(d.size(), 5u + 9u);
    EXPECT_EQ(d[2], KermitReceiver::tochar(2));
    EXPECT_EQ(d[3], 'D');
    EXPECT_EQ(d[4], KermitReceiver::tochar(0));
    EXPECT_EQ(d[5], KermitReceiver::tochar(6)); // data + block check
    // The header check covers LEN, SEQ, TYPE and both extended length bytes.
    EXPECT_EQ(d[6], KermitReceiver::block_check(&d[1], 5));
    // The packet check runs from LEN through the last data byte.
    EXPECT_EQ(d[d.size() - 2], KermitReceiver::block_check(&d[1], d.size() - 3));
    EXPECT_EQ(d.back(), 0x0D);
    EXPECT_TRUE(h.logged("Established max len: 94, max ext len: 9024"));
}

TEST(Fkermit, AcknowledgementRulesEndTheTransfer) {
    struct Case {
        const char* name;
        Bytes answer; // answer to the Send-Init packet
        const char* log;
        bool file_header_sent;
    };
    Bytes bad_check = ack(0, init_fields(94, 9024));
    // Flips one bit of the block check, which sits just before the CR.
    bad_check[bad_check.size() - 2] ^= 1;
    Bytes nine = init_fields(94, 9024);
    nine.resize(9);
    Bytes twelve = init_fields(94, 9024);
    twelve.resize(12);
    // Bit 0 of the capabilities says another capability byte follows: the extended
    // lengths move one field on, past the 13th.
    Bytes capas_continued = init_fields(94, 9024);
    capas_continued[9] = KermitReceiver::tochar(3);
    const Case cases[] = {
        {"one behind", ack(63, init_fields(94, 9024)), "Broken sequencing", false},
        {"nak", KermitReceiver::normal_packet(0, 'N', {}), "NAK received", false},
        {"nine fields", ack(0, nine), "Invalid ACK packet size: 9", true},
        {"twelve fields", ack(0, twelve), "Invalid ACK packet size: 12", true},
        {"extended lengths beyond the fields sent", ack(0, capas_continued), "Invalid ACK packet size: 13", true},
        {"unsupported type", KermitReceiver::normal_packet(0, 'E', bytes_of("oops")), "Unsupported packet type: 'E' (45h)", false},
        {"damaged", bad_check, "Invalid checksum", false},
        {"no CR", {0x01, '#', ' ', 'Y', ')', 'X'}, "Invalid end of packet", false},
        {"too long", {0x01, '~' + 1}, "Invalid packet length: 95 > 94", false},
        {"too short", {0x01, '"'}, "Invalid packet length: 2 < 3", false},
        {"extended from peer", {0x01, ' '}, "Invalid packet length: 0 < 3", false},
        {"extended length zero", ack(0, init_fields(94, 0)), "Invalid session params", true},
        {"normal length too short", ack(0, init_fields(9, 9024)), "Invalid session params", true},
        // Two characters for the data and its check leave no room for a data byte.
        {"extended length two", ack(0, init_fields(94, 2)), "Invalid session params: 94 0 2", true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(kermit_start(h.kermit, 2));
        EXPECT_FALSE(h.feed(c.answer));
        EXPECT_TRUE(h.logged(c.log)) << h.log;
        // file_header_sent says whether a second packet went out before the failure surfaced.
        EXPECT_EQ(h.packets.size(), c.file_header_sent ? 2u : 1u);
        // After a receiver error every further byte fails until a reset.
        if(h.kermit->rx.state == KERMIT_PACKET_STATE_ERROR) {
            EXPECT_FALSE(kermit_feed_byte(h.kermit, 0x01));
            EXPECT_TRUE(h.logged("Error state"));
        }
        // A reset returns the receiver to waiting for a mark and the extended length to 9024 even
        // after a peer sent 0 or 2, and allows a new start.
        kermit_reset_state(h.kermit);
        EXPECT_EQ(h.kermit->rx.state, KERMIT_PACKET_STATE_WAIT_MARK);
        EXPECT_EQ(h.kermit->max_ext_packet_length, 9024u);
        EXPECT_TRUE(kermit_start(h.kermit, 2));
    }
}

// A peer may answer Send-Init with more fields than the sender knows (gkermit and
// C-Kermit send 22); the extra ones are ignored.
TEST(Fkermit, LongerSendInitAcknowledgementsAreTaken) {
    struct Case {
        const char* name;
        Bytes fields;
        uint32_t maxl, max_ext;
    };
    Bytes gkermit_like = init_fields(90, 4000);
    // Nine more fields make the 22 a longer acknowledgement carries.
    for(char c : std::string("\"U1@ ! ~!")) gkermit_like.push_back(static_cast<uint8_t>(c)); // 22 fields
    Bytes fourteen = init_fields(80, 500);
    fourteen.push_back('!');
    // Two capability bytes (bit 0 of the first set): window, MAXLX1 and MAXLX2 follow
    // the second.
    Bytes two_capas = init_fields(94, 0);
    // With bit 0 set, the second capability byte sits in field 11, the window in field 12, and the
    // extended length moves to fields 13 and 14: 1000 splits into 10 and 50.
    two_capas[9] = KermitReceiver::tochar(3);
    two_capas[10] = KermitReceiver::tochar(0);
    two_capas[11] = KermitReceiver::tochar(1); // window
    two_capas[12] = KermitReceiver::tochar(1000 / 95);
    two_capas.push_back(KermitReceiver::tochar(1000 % 95));
    two_capas.push_back('!');
    const Case cases[] = {
        {"22 fields", gkermit_like, 90, 4000},
        {"14 fields", fourteen, 80, 500},
        {"two capability bytes", two_capas, 94, 1000},
        {"the shortest extended length", init_fields(94, 3), 94, 3},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.file = Bytes(10, 'x');
        ASSERT_TRUE(kermit_start(h.kermit, 2));
        EXPECT_TRUE(h.feed(ack(0, c.fields))) << h.log;
        EXPECT_EQ(h.kermit->max_packet_length, c.maxl);
        EXPECT_EQ(h.kermit->max_ext_packet_length, c.max_ext);
        EXPECT_EQ(h.packets.size(), 2u); // the file header went out
        EXPECT_TRUE(h.feed(ack(1))) << h.log; // and the first data packet after it
        ASSERT_EQ(h.packets.size(), 3u);
        // The encoded data plus its check character must fit the negotiated length; with 3 that
        // leaves at most two characters of data.
        EXPECT_LE(ext_data(h.packets[2]).size() + 1, c.max_ext);
    }
}

TEST(Fkermit, ShortSendAndReadErrorFail) {
    {
        Harness h;
        h.short_send_by = 1;
        // One byte short on the Send-Init is enough for start to fail.
        EXPECT_FALSE(kermit_start(h.kermit, 2));
    }
    {
        Harness h;
        h.read_fails = true;
        ASSERT_TRUE(kermit_start(h.kermit, 2));
        ASSERT_TRUE(h.feed(ack(0, init_fields(94, 9024))));
        // The read happens only when the file header is acknowledged and the first data packet is
        // built.
        EXPECT_FALSE(h.feed(ack(1)));
        EXPECT_TRUE(h.logged("File read error"));
        EXPECT_EQ(h.packets.size(), 2u); // no end-of-file packet for a file that failed
    }
}

TEST(Fkermit, EmptyFileIsNameEndOfFileAndBreak) {
    Harness h;
    KermitReceiver rx;
    ASSERT_TRUE(run_transfer(h, rx));
    // Send-Init, file header, end of file and Break, with no data packet.
    ASSERT_EQ(h.packets.size(), 4u);
    EXPECT_EQ(h.packets[1][3], 'F');
    EXPECT_EQ(h.packets[2], KermitReceiver::normal_packet(2, 'Z', {}));
    EXPECT_EQ(h.packets[3], KermitReceiver::normal_packet(3, 'B', {}));
    EXPECT_EQ(rx.status(), KermitReceiver::Status::Done);
    EXPECT_TRUE(rx.file().empty());
    EXPECT_TRUE(h.logged("EOF packet"));
}

TEST(Fkermit, WholeFilesReachThePeerIntact) {
    struct Case {
        const char* name;
        uint32_t peer_maxlx;
        size_t size;
        int fill; // -1: random
    };
    const Case cases[] = {
        {"random, model lengths", 4096, 300000, -1},
        {"zeros, model lengths", 4096, 150000, 0},
        {"zeros, longest extended length", 9024, 300000, 0},
        {"prefix characters", 9024, 300000, '#'},
        {"random, tiny packets (sequence wraps often)", 21, 3000, -1},
        {"random, one byte per packet", 3, 300, -1},
    };
    std::mt19937 rng(7);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.file.resize(c.size);
        for(auto& b : h.file) b = c.fill < 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(c.fill);
        KermitReceiver::Limits limits;
        limits.max_ext_packet_length = c.peer_maxlx;
        KermitReceiver rx(limits);
        ASSERT_TRUE(run_transfer(h, rx)) << h.log;
        EXPECT_EQ(rx.naks_sent(), 0u) << rx.last_error();
        EXPECT_EQ(rx.file_name(), "FIRMWA.RPS");
        EXPECT_EQ(rx.file(), h.file);
        EXPECT_EQ(h.kermit->max_ext_packet_length, c.peer_maxlx);
        // The receiver's default normal length is adopted unchanged.
        EXPECT_EQ(h.kermit->max_packet_length, limits.max_packet_length);
        // Each data packet carries at most half the negotiated length of file bytes.
        size_t per_packet = (c.peer_maxlx - 1) / 2;
        // Removes Send-Init, file header, end of file and Break from the count.
        size_t data_packets = h.packets.size() - 4;
        EXPECT_EQ(data_packets, (c.size + per_packet - 1) / per_packet);
        // More than 64 data packets force the sequence number through at least one wrap.
        EXPECT_GT(data_packets, 64u); // sequence numbers wrapped
    }
}

TEST(FkermitDeath, Misuse) {
    // The threadsafe style re-executes the test binary for each death test, so the child starts
    // without the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kermit_alloc(nullptr, nullptr), "kivo_check failed");
    EXPECT_DEATH(
        {
            Harness h;
            kermit_start(h.kermit, 2);
            kermit_start(h.kermit, 2);
        },
        "kivo_check failed");
    EXPECT_DEATH(
        {
            Harness h;
            uint8_t b = 0;
            kermit_feed_serial_data(h.kermit, &b, 0);
        },
        "kivo_check failed");
}
