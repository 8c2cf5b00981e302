// The USB PD sink on the simulated board: every scenario runs the sink's events in a
// firmware thread against the USB-C source model behind the UCPD model, which
// decodes and checks each frame the sink sends.
#include <gtest/gtest.h>

#include "pd_test_support.h"

using pendrix::usb::UsbSourceConfig;
using pendrix::usb::UsbSourceFrame;
using pendrix::usb::UsbSourceModel;
using pendrix::usb::usb_source_parse;

namespace {

constexpr uint8_t kRequest = 2;
constexpr uint8_t kSinkCaps = 4;
constexpr uint8_t kReject = 4;
constexpr uint8_t kNotSupported = 16;

uint8_t type_of(const UsbSourceFrame& f) { return f.header & 0x1F; }
uint8_t count_of(const UsbSourceFrame& f) { return (f.header >> 12) & 7; }

UsbSourceConfig pd_config(const std::string& usb, uint8_t revision = 3) {
    UsbSourceConfig config;
    std::string error;
    EXPECT_TRUE(usb_source_parse(usb, config, error)) << error;
    config.revision = revision;
    return config;
}

std::vector<UsbSourceFrame> requests(const UsbSourceModel& source) {
    std::vector<UsbSourceFrame> out;
    for(const auto& f : pd_sink_frames(source))
        if(!f.hard_reset && count_of(f) == 1 && type_of(f) == kRequest) out.push_back(f);
    return out;
}

// Header of a message of the sink: power role sink, data role UFP, the source's
// revision, and the given type, id and object count.
uint16_t sink_header(uint8_t type, uint8_t revision_field, uint8_t id, uint8_t objects) {
    return static_cast<uint16_t>(type | (revision_field << 6) | (id << 9) | (objects << 12));
}

} // namespace

TEST(UsbPdSink, StoresCapabilitiesAndRequestsFixedNineVolts) {
    UsbSourceModel source(pd_config("pd:5V3A,9V2A,pps3.3-11V3A"));
    const PdRunResult run = pd_run(source, 1000, 4000, {{3000, [](PowerUsbPd* pd, UsbSourceModel&) {
                                                              power_usb_pd_request_power(pd, 9000, 0);
                                                          }}});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(pd_findings_text(source), "");

    ASSERT_EQ(run.caps.cap_number, 3u);
    const struct {
        uint32_t min, max, ma;
        uint8_t id;
        bool fixed;
    } expected[] = {{5000, 5000, 3000, 1, true}, {9000, 9000, 2000, 2, true}, {3300, 11000, 3000, 3, false}};
    for(size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.caps.cap[i].voltage_min, expected[i].min);
        EXPECT_EQ(run.caps.cap[i].voltage_max, expected[i].max);
        EXPECT_EQ(run.caps.cap[i].current_max, expected[i].ma);
        EXPECT_EQ(run.caps.cap[i].pdo_id, expected[i].id);
        EXPECT_EQ(run.caps.cap[i].is_fixed, expected[i].fixed);
    }
    EXPECT_EQ(run.caps.cap_id_current, 2);
    EXPECT_EQ(run.caps.cc_line, 1);
    EXPECT_EQ(run.caps.passive_mode_current, 3000u);

    // The start reports the Type-C current, then the 5 V contract, then 9 V 2 A.
    ASSERT_EQ(run.reports.size(), 3u) << run.log;
    EXPECT_EQ(run.reports[0].mv, 5000u);
    EXPECT_EQ(run.reports[0].ma, 3000u);
    EXPECT_EQ(run.reports[1].mv, 5000u);
    EXPECT_EQ(run.reports[1].ma, 3000u);
    EXPECT_EQ(run.reports[2].mv, 9000u);
    EXPECT_EQ(run.reports[2].ma, 2000u);
    EXPECT_GT(run.reports[2].time_us, 3000000u);

    // The frames of the sink, bit for bit: the hard reset that restarts the source,
    // the 5 V request (position 1, USB communications capable, no suspend, 3 A), the
    // sink capabilities the source asked for, and the 9 V request (position 2, 2 A).
    const auto frames = pd_sink_frames(source);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].hard_reset);
    EXPECT_EQ(frames[1].header, sink_header(kRequest, 2, 0, 1));
    EXPECT_EQ(frames[1].objects, std::vector<uint32_t>{0x1304B12Cu});
    EXPECT_EQ(frames[2].header, sink_header(kSinkCaps, 2, 1, 2));
    EXPECT_EQ(frames[2].objects, (std::vector<uint32_t>{0x0401912Cu, 0x0402D12Cu}));
    EXPECT_EQ(frames[3].header, sink_header(kRequest, 2, 2, 1));
    EXPECT_EQ(frames[3].objects, std::vector<uint32_t>{0x230320C8u});

    // Every message of the source was acknowledged with its own MessageID.
    const auto acks = pd_sink_frames(source, true);
    size_t good_crcs = 0;
    for(const auto& f : acks)
        if(!f.hard_reset && type_of(f) == 1 && count_of(f) == 0) good_crcs++;
    EXPECT_EQ(good_crcs, 6u); // Source_Capabilities, Get_Sink_Cap, and Accept and PS_RDY twice
    EXPECT_TRUE(source.contract().active);
    EXPECT_EQ(source.contract().mv, 9000u);
    EXPECT_EQ(source.contract().ma, 2000u);
    EXPECT_EQ(source.contract().position, 2);
    EXPECT_FALSE(source.contract().pps);
}

TEST(UsbPdSink, PpsRequestIsKeptAliveWithoutNewContract) {
    UsbSourceModel source(pd_config("pd:5V3A,9V2A,pps3.3-11V3A"));
    const PdRunResult run = pd_run(source, 1000, 36000, {{3000, [](PowerUsbPd* pd, UsbSourceModel&) {
                                                               power_usb_pd_request_power(pd, 7000, 0);
                                                           }}});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(pd_findings_text(source), "");

    const auto reqs = requests(source);
    // 5 V, then 7 V on the PPS object and three repetitions 10 s apart.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].objects[0], 0x1304B12Cu);
    for(size_t i = 1; i < reqs.size(); i++) {
        SCOPED_TRACE(i);
        // Position 3, bits 25 and 24, 7000 mV / 20 in bits 20:9, 3000 mA / 50 in 6:0.
        EXPECT_EQ(reqs[i].objects[0], 0x3302BC3Cu);
        if(i > 1) {
            const uint64_t gap = reqs[i].time_us - reqs[i - 1].time_us;
            EXPECT_GE(gap, 10000000u);
            EXPECT_LT(gap, 10100000u);
        }
    }
    EXPECT_EQ(source.pps_keep_alives(), 3u);
    EXPECT_TRUE(source.contract().pps);
    EXPECT_EQ(source.contract().mv, 7000u);
    EXPECT_EQ(source.contract().ma, 3000u);

    // One report for the PPS contract; the repetitions report nothing.
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[2].mv, 7000u);
    EXPECT_EQ(run.reports[2].ma, 3000u);
    EXPECT_EQ(run.caps.cap_id_current, 3);
}

TEST(UsbPdSink, RequestThatMatchesNothingSendsNothing) {
    UsbSourceModel source(pd_config("pd:5V3A,9V2A"));
    const PdRunResult run = pd_run(source, 1000, 4000,
                                   {{3000, [](PowerUsbPd* pd, UsbSourceModel&) {
                                         power_usb_pd_request_power(pd, 12000, 0); // no 12 V offer
                                         power_usb_pd_request_power(pd, 9000, 2500); // 9 V only up to 2 A
                                     }}});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(pd_findings_text(source), "");
    EXPECT_EQ(requests(source).size(), 1u) << run.log;
    EXPECT_EQ(source.contract().mv, 5000u);
    EXPECT_EQ(run.reports.size(), 2u);
}

// Answers to the source's queries and to messages the sink does not support, by the
// source's revision.
TEST(UsbPdSink, AnswersByRevision) {
    const struct {
        const char* name;
        uint8_t revision;
        uint16_t probe; // control type, or 0x100 | data type
        uint8_t answer;
        const char* log;
    } cases[] = {
        {"rev2 control", 2, 7, kReject, "Unsupported control msg 7"},
        {"rev3 control", 3, 7, kNotSupported, "Unsupported control msg 7"},
        {"rev2 vendor", 2, 0x10F, kReject, "Unsupported data msg 15"},
        {"rev3 vendor", 3, 0x10F, kNotSupported, "Unsupported data msg 15"},
        {"rev3 get_status", 3, 18, kNotSupported, "Unsupported control msg 18"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbSourceConfig config = pd_config("pd:5V3A,9V2A", c.revision);
        config.probes = {c.probe};
        UsbSourceModel source(config);
        const PdRunResult run = pd_run(source, 1000, 3000);
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(pd_findings_text(source), "");
        EXPECT_EQ(source.sink_caps(), (std::vector<uint32_t>{0x0401912Cu, 0x0402D12Cu}));
        EXPECT_EQ(source.probe_answers(), 1u);
        const uint8_t revision_field = c.revision == 3 ? 2 : 1;
        const auto frames = pd_sink_frames(source);
        ASSERT_EQ(frames.size(), 4u); // hard reset, request, sink caps, answer
        EXPECT_EQ(frames[1].header, sink_header(kRequest, revision_field, 0, 1));
        EXPECT_EQ(frames[2].header, sink_header(kSinkCaps, revision_field, 1, 2));
        EXPECT_EQ(frames[3].header, sink_header(c.answer, revision_field, 2, 0));
        EXPECT_NE(run.log.find(c.log), std::string::npos);
    }
}

// Hard resets from the source: the third falls back to the Type-C current.
TEST(UsbPdSink, HardResetsFallBackToTypeCCurrent) {
    const struct {
        const char* usb;
        uint32_t hard_resets;
        bool fallback;
        uint32_t current;
    } cases[] = {
        {"pd:5V3A,9V2A", 3, true, 3000},
        {"pd:5V1.5A,9V1.5A", 3, true, 1500},
        {"pd:5V0.9A,9V0.5A", 3, true, 500},
        {"pd:5V3A,9V2A", 2, false, 3000},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usb) + " x" + std::to_string(c.hard_resets));
        UsbSourceConfig config = pd_config(c.usb);
        config.hard_resets = c.hard_resets;
        UsbSourceModel source(config);
        const PdRunResult run = pd_run(source, 1000, 12000);
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(pd_findings_text(source), "");
        EXPECT_EQ(source.hard_resets_sent(), c.hard_resets);
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().mv, 5000u);
        EXPECT_EQ(run.reports.back().ma, c.current);
        EXPECT_EQ(run.log.find("Fallback to passive mode") != std::string::npos, c.fallback);
        EXPECT_EQ(run.caps.passive_mode_current, c.current);
        if(c.fallback) {
            // The receiver is off: the source's offers go unanswered, no contract.
            EXPECT_FALSE(source.contract().active);
            EXPECT_EQ(run.caps.cap_number, 0u);
            EXPECT_EQ(requests(source).size(), c.hard_resets);
            EXPECT_EQ(run.caps.cc_line, 1);
        } else {
            EXPECT_TRUE(source.contract().active);
            EXPECT_EQ(requests(source).size(), c.hard_resets + 1);
        }
    }
}

// Which CC line carries the source, and Type-C sources without PD.
TEST(UsbPdSink, LinesAndTypeCLevels) {
    const struct {
        const char* usb;
        uint8_t cc;
        uint8_t line;
        uint32_t current;
        bool contract;
    } cases[] = {
        {"pd:5V3A,9V2A", 1, 1, 3000, true},
        {"pd:5V3A,9V2A", 2, 2, 3000, true},
        {"pd:5V3A,9V2A", 3, 0, 500, false}, // both lines at once: detached
        {"typec-default", 1, 1, 500, false},
        {"typec-1.5A", 2, 2, 1500, false},
        {"typec-3A", 1, 1, 3000, false},
        {"none", 1, 0, 500, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usb) + " cc" + std::to_string(c.cc));
        UsbSourceConfig config = pd_config(c.usb);
        config.cc = c.cc;
        UsbSourceModel source(config);
        const PdRunResult run = pd_run(source, 1000, 3000);
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(pd_findings_text(source), "");
        EXPECT_EQ(run.caps.cc_line, c.line);
        EXPECT_EQ(run.caps.passive_mode_current, c.current);
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.front().mv, 5000u);
        EXPECT_EQ(run.reports.front().ma, c.current);
        EXPECT_EQ(source.contract().active, c.contract);
        EXPECT_EQ(requests(source).size(), c.contract ? 1u : 0u);
        // Only an attached sink restarts the source with a hard reset.
        const auto frames = pd_sink_frames(source);
        const bool restarted = !frames.empty() && frames[0].hard_reset;
        EXPECT_EQ(restarted, c.line != 0 && std::string(c.usb) != "none");
    }
}

// The lines are followed after the start: unplugging is a detach, plugging in again
// a new negotiation from 5 V.
TEST(UsbPdSink, FollowsUnplugAndReplug) {
    UsbSourceModel source(pd_config("pd:5V3A,9V2A"));
    std::vector<PowerUsbPdCapability> seen;
    const PdRunResult run = pd_run(source, 1000, 8000,
                                   {{3000, [](PowerUsbPd*, UsbSourceModel& s) { s.unplug(); }},
                                    {4500, [&seen](PowerUsbPd* pd, UsbSourceModel&) {
                                         PowerUsbPdCapability caps;
                                         power_usb_pd_get_capabilities(pd, &caps);
                                         seen.push_back(caps);
                                     }},
                                    {5000, [](PowerUsbPd*, UsbSourceModel& s) { s.plug(); }}});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(pd_findings_text(source), "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cc_line, 0);
    EXPECT_EQ(seen[0].cap_number, 0u);
    // Type-C current, 5 V contract, detached (500 mA), Type-C current again, 5 V contract.
    ASSERT_EQ(run.reports.size(), 5u) << run.log;
    EXPECT_EQ(run.reports[2].ma, 500u);
    EXPECT_GT(run.reports[2].time_us, 3000000u);
    EXPECT_LT(run.reports[2].time_us, 3600000u);
    EXPECT_EQ(run.reports[3].ma, 3000u);
    EXPECT_EQ(run.reports[4].ma, 3000u);
    EXPECT_TRUE(source.contract().active);
    EXPECT_EQ(run.caps.cc_line, 1);
    EXPECT_NE(run.log.find("CC change line:0 level:0"), std::string::npos);
    EXPECT_NE(run.log.find("CC change line:1 level:3"), std::string::npos);
}
