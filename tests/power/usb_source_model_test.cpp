// The UCPD and USB-C source models against a deliberately faulty sink: a small raw
// driver in the test sends what a broken firmware might, and the models must report
// each fault. A model that let these through would let a broken driver pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hal/hal_test_support.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal_bus.h"
#include "kivo_hal/kivo_hal_cortex.h"
#include "kivo_hal/kivo_hal_dma.h"
#include "kivo_hal/kivo_hal_ucpd.h"
#include "models/board/board_ucpd.h"
#include "models/usb_source/usb_source.h"

using pendrix::usb::UsbSourceConfig;
using pendrix::usb::UsbSourceModel;

namespace {

// State of the test's own sink driver: the DMA receive and transmit buffers, the GPDMA channels
// allocated for them, and the header of the last received frame. A frame longer than 32 bytes fits
// neither buffer.
struct RawSink {
    uint8_t rx[32];
    uint8_t tx[32];
    uint8_t rx_ch = 0;
    uint8_t tx_ch = 0;
    uint16_t last_header = 0;
};

// Brings the UCPD up as a sink, with configuration and DMA set up before enable. The last test
// shows the model flags configuration written while the UCPD is enabled. hbitclkdiv sets the bit
// clock: 13 in every in-tolerance case, 9 in the out-of-tolerance test.
void raw_init(RawSink& sink, uint8_t hbitclkdiv) {
    kivo_hal_ucpd_clock_enable();
    KivoHalUcpdConfig config{1, 9, 14, hbitclkdiv, KivoHalUcpdRxOrdSetSop | KivoHalUcpdRxOrdSetHardReset};
    kivo_hal_ucpd_configure(&config);
    ASSERT_TRUE(kivo_hal_dma_allocate_gpdma_channel(&sink.rx_ch));
    ASSERT_TRUE(kivo_hal_dma_allocate_gpdma_channel(&sink.tx_ch));
    kivo_hal_ucpd_set_dma(true, true);
    // Receive DMA is armed before enable, so the source's first frame lands at rx[0].
    kivo_hal_dma_gpdma_start(sink.rx_ch, KivoHalDmaRequestUcpd1Rx, sink.rx, sizeof(sink.rx));
    kivo_hal_ucpd_release_dead_battery();
    kivo_hal_ucpd_enable();
    // Presents sink terminations on both CC lines, then listens on CC1 only.
    kivo_hal_ucpd_set_sink_both_cc();
    kivo_hal_ucpd_select_cc(1);
    kivo_hal_ucpd_set_receiver(true);
}

// Waits for the next frame, polling every 10 us (a GoodCRC is due within tReceive of
// the frame's end); false after timeout_ms.
bool raw_receive(RawSink& sink, uint32_t timeout_ms) {
    // timeout_ms × 100 polls of 10 us make timeout_ms milliseconds of delay; for example, 1000 ms
    // gives 100000 polls. Time spent reading the status is not counted.
    for(uint32_t waited = 0; waited < timeout_ms * 100; waited++) {
        const uint32_t sr = kivo_hal_ucpd_get_status();
        if(sr & KivoHalUcpdFlagRxMsgEnd) {
            kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagRxMsgEnd | KivoHalUcpdFlagRxOrdDet);
            // The header is the first two bytes, little-endian: rx[0]=0x82 and rx[1]=0x10 give
            // 0x1082.
            sink.last_header = static_cast<uint16_t>(sink.rx[0] | (sink.rx[1] << 8));
            // Re-arms receive DMA at the start of the buffer, so the next frame also starts at
            // rx[0] and overwrites this one.
            kivo_hal_dma_gpdma_start(sink.rx_ch, KivoHalDmaRequestUcpd1Rx, sink.rx, sizeof(sink.rx));
            return true;
        }
        kivo_hal_cortex_delay_us(10);
    }
    return false;
}

// Precondition: bytes.size() ≤ 32, the size of sink.tx. DMA starts before the send, so the payload
// is queued when the UCPD begins. A fixed 2 ms wait replaces checking the transmit flags, which
// are then cleared unread.
void raw_send(RawSink& sink, const std::vector<uint8_t>& bytes, uint32_t ord_set = KIVO_HAL_UCPD_TX_ORDSET_SOP) {
    std::copy(bytes.begin(), bytes.end(), sink.tx);
    kivo_hal_dma_gpdma_start(sink.tx_ch, KivoHalDmaRequestUcpd1Tx, sink.tx, static_cast<uint16_t>(bytes.size()));
    kivo_hal_ucpd_send(ord_set, static_cast<uint16_t>(bytes.size()));
    kivo_delay_ms(2);
    kivo_hal_ucpd_clear_flags(KivoHalUcpdFlagTxMsgSent | KivoHalUcpdFlagTxMsgAbt | KivoHalUcpdFlagTxUnd);
}

// Serialises a header and its 32-bit data objects, all little-endian. header(2,0,1) with one
// object gives 2 + 4 = 6 bytes.
std::vector<uint8_t> frame(uint16_t header, std::vector<uint32_t> objects = {}) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    for(uint32_t o : objects)
        for(int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(o >> (8 * i)));
    return bytes;
}

// Sink header: type, revision field 2 (3.0), id, object count.
uint16_t header(uint8_t type, uint8_t id, uint8_t objects, uint8_t revision = 2, uint8_t roles = 0) {
    // For example, header(2, 0, 1) = 2 | 2<<6 | 0<<9 | 1<<12 = 0x1082. A non-zero roles adds
    // 0x120, which the role-bits case expects to be read as power 1 data 1.
    return static_cast<uint16_t>(type | (revision << 6) | (id << 9) | (objects << 12) | (roles ? 0x120 : 0));
}

void ack(RawSink& sink, uint8_t id_offset = 0) {
    // Answers with the MessageID of the last received frame (header bits 11:9) plus id_offset,
    // wrapped to 3 bits. The reply is a type-1 frame with no objects, which the cases' findings
    // treat as the GoodCRC.
    const uint8_t id = static_cast<uint8_t>(((sink.last_header >> 9) + id_offset) & 7);
    raw_send(sink, frame(header(1, id, 0)));
}

// Acknowledges every message of the source for `ms` milliseconds.
void serve(RawSink& sink, uint32_t ms) {
    const uint64_t end = kivo_get_tick() + ms;
    while(kivo_get_tick() < end) {
        if(!raw_receive(sink, 10)) continue;
        // Type-1 frames with no objects are the source's own GoodCRCs. They are not answered, or
        // each side would keep acknowledging the other's acknowledgements.
        if((sink.last_header & 0x1F) == 1 && ((sink.last_header >> 12) & 7) == 0) continue;
        ack(sink);
    }
}

// The request the good case sends, after which a 5000 mV contract is expected. The faulty cases
// alter single fields of it with masks.
constexpr uint32_t kRequest5V = 0x1304B12Cu;

// One scripted sink behaviour. usb is the source's offer string, and act runs once the source's
// first frame has arrived. finding is a substring that must appear among the model's findings;
// null means none may appear and a contract must be active.
struct Case {
    const char* name;
    const char* usb;
    uint8_t hbitclkdiv;
    std::function<void(RawSink&)> act;
    const char* finding;
};

} // namespace

TEST(UsbSourceModel, ReportsWhatAFaultySinkSends) {
    const Case cases[] = {
        {"good request passes", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             raw_send(s, frame(header(2, 0, 1), {kRequest5V}));
             // Keeps acknowledging the source's follow-up messages for 400 ms, so the exchange can
             // reach its contract.
             serve(s, 400);
         },
         nullptr},
        {"object position", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             // Bits 31:28 hold the object position. Writing 5 there, with only two objects
             // offered, gives the expected finding.
             raw_send(s, frame(header(2, 0, 1), {(kRequest5V & 0x0FFFFFFFu) | (5u << 28)}));
         },
         "object position 5 outside 1..2"},
        {"reserved bits", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             // Bit 21 lies inside the reserved 22:20 range.
             raw_send(s, frame(header(2, 0, 1), {kRequest5V | (1u << 21)}));
         },
         "reserved bits 22:20 set"},
        {"current above offer", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             // Position 2, the 9 V/2 A offer, with a current field of 250. The expected finding
             // reads this as 2500 mA against the 2000 mA offered.
             raw_send(s, frame(header(2, 0, 1), {(2u << 28) | (3u << 24) | (250u << 10) | 250u}));
         },
         "operating current 2500 mA above the offer of 2000 mA"},
        {"fixed layout for a PPS object", "pd:5V3A,pps3.3-11V3A", 13,
         [](RawSink& s) {
             ack(s);
             // A fixed-supply layout aimed at position 2, which in this offer is the PPS object.
             raw_send(s, frame(header(2, 0, 1), {(2u << 28) | (3u << 24) | (300u << 10) | 300u}));
         },
         "outside the PPS range"},
        {"missing GoodCRC", "pd:5V3A,9V2A", 13, [](RawSink&) {}, "no GoodCRC for Source_Capabilities"},
        {"GoodCRC with another id", "pd:5V3A,9V2A", 13, [](RawSink& s) { ack(s, 1); },
         "GoodCRC with MessageID 1 for Source_Capabilities with MessageID 0"},
        {"no request", "pd:5V3A,9V2A", 13, [](RawSink& s) { ack(s); }, "no Request within 30 ms"},
        {"role bits", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             raw_send(s, frame(header(2, 0, 1, 2, 1), {kRequest5V}));
         },
         "role bits power 1 data 1"},
        {"revision", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             raw_send(s, frame(header(2, 0, 1, 1), {kRequest5V}));
         },
         "revision field 1, expected 2"},
        {"repeated MessageID", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             raw_send(s, frame(header(2, 0, 1), {kRequest5V}));
             kivo_delay_ms(300); // Accept, PS_RDY (left unacknowledged)
             raw_send(s, frame(header(2, 0, 1), {kRequest5V}));
         },
         "MessageID 0 repeated"},
        {"length", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             // The header announces two objects, but only one is appended: 2 + 4 = 6 bytes.
             auto bytes = frame(header(2, 0, 2), {kRequest5V});
             raw_send(s, bytes);
         },
         "6 bytes for a header announcing 2 objects"},
        {"ordered set", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             ack(s);
             // Correct contents, sent with the SOP1 ordered set instead of SOP.
             raw_send(s, frame(header(2, 0, 1), {kRequest5V}), KIVO_HAL_UCPD_TX_ORDSET_SOP1);
         },
         "ordered set 1 instead of SOP"},
        {"transmit without DMA", "pd:5V3A,9V2A", 13,
         [](RawSink& s) {
             // Transmit DMA is switched off before the GoodCRC goes out, while raw_send still
             // programs the DMA channel. The row expects the source to report a bad CRC.
             kivo_hal_ucpd_set_dma(true, false);
             ack(s);
         },
         "bad CRC"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbSourceConfig config;
        std::string error;
        // Every row's offer string is parsed the same way. A parse failure stops the test with the
        // parser's message.
        ASSERT_TRUE(pendrix::usb::usb_source_parse(c.usb, config, error)) << error;
        // The raw sink scripts only the capabilities and request exchange, so the source is
        // configured not to ask for sink capabilities.
        config.get_sink_cap = false;
        UsbSourceModel source(config);
        bool received = false;
        const HalRunResult run = hal_run(
            [&]() {
                // The source is attached first, so it is present when the sink's receiver turns
                // on.
                source.attach();
                RawSink sink;
                raw_init(sink, c.hbitclkdiv);
                // Waits up to 1 s for the source's first frame, and act runs only if one arrived.
                // The 200 ms afterwards lets the model notice timeouts such as the 30 ms request
                // deadline.
                received = raw_receive(sink, 1000);
                if(received) c.act(sink);
                kivo_delay_ms(200);
                source.detach();
            },
            HalRunOptions{true});
        ASSERT_EQ(run.status, 0) << run.log;
        // Every row depends on the source's first frame having reached the sink.
        ASSERT_TRUE(received);
        std::string all;
        // Findings are joined with newlines, so a row can match its substring anywhere and print
        // them all on failure.
        for(const auto& f : source.findings()) all += f.text + "\n";
        if(c.finding) {
            EXPECT_NE(all.find(c.finding), std::string::npos) << all;
        } else {
            EXPECT_EQ(all, "");
            EXPECT_TRUE(source.contract().active);
            EXPECT_EQ(source.contract().mv, 5000u);
        }
    }
}

// Outside the bit-rate tolerance nothing gets through either way.
TEST(UsbSourceModel, BitRateOutOfToleranceReceivesNothing) {
    UsbSourceConfig config;
    UsbSourceModel source(config);
    bool received = true;
    const HalRunResult run = hal_run(
        [&]() {
            source.attach();
            RawSink sink;
            // 9 gives 400 kbit/s, outside tolerance in both directions. The sink cannot decode the
            // source's frame, nor the source the sink's request.
            raw_init(sink, 9); // 400 kbit/s
            received = raw_receive(sink, 1000);
            raw_send(sink, frame(header(2, 0, 1), {kRequest5V}));
            kivo_delay_ms(10);
            source.detach();
        },
        HalRunOptions{true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_FALSE(received);
    ASSERT_FALSE(source.findings().empty());
    // The request, sent at the wrong rate, must leave a bad CRC as the model's last finding.
    EXPECT_NE(source.findings().back().text.find("bad CRC"), std::string::npos);
}

// The UCPD refuses what the part refuses.
TEST(UsbSourceModel, UcpdRefusesLateConfiguration) {
    const HalRunResult run = hal_run(
        []() {
            RawSink sink;
            raw_init(sink, 13);
            // Counted before the write, so only the finding this write causes is checked.
            const size_t before = board_ucpd_finding_count();
            KivoHalUcpdConfig config{1, 9, 14, 13, KivoHalUcpdRxOrdSetSop};
            // Behind the hardware layer's own check: the register itself.
            board_ucpd_fw_write(BOARD_UCPD_CFG1, board_ucpd_fw_read(BOARD_UCPD_CFG1) ^ 1u);
            EXPECT_EQ(board_ucpd_finding_count(), before + 1);
            EXPECT_STREQ(board_ucpd_finding(before), "CFG1 configuration written while the UCPD is enabled");
            (void)config;
        },
        HalRunOptions{true});
    ASSERT_EQ(run.status, 0) << run.log;
}
