// Serial ports and serial control over the board's serial link model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/stream_buffer.h"
#include "kivo_hal/kivo_hal.h"
#include "kivo_hal/kivo_hal_serial_i.h"
#include "models/board/board_nvic.h"
#include "models/board/board_serial.h"

namespace {

// A hardware model at the far end of a port: records what arrives, when.
struct TestPeer {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> times_ns;
    size_t garbled = 0;

    void attach(BoardSerialPort port, uint32_t baud) {
        BoardSerialPeer peer{};
        peer.on_byte = [](void* context, uint8_t byte, bool garbled) {
            auto* self = static_cast<TestPeer*>(context);
            self->bytes.push_back(byte);
            self->times_ns.push_back(sim_kernel_now_ns());
            if(garbled) self->garbled++;
        };
        peer.context = this;
        board_serial_attach(port, &peer);
        board_serial_peer_set_baud(port, baud);
    }
};

// What the firmware's receive callback saw.
struct RxLog {
    std::vector<uint8_t> bytes;
    uint32_t events = 0;
};

void rx_callback(KivoHalSerialHandle* handle, KivoHalSerialRxEvent event, void* context) {
    auto* log = static_cast<RxLog*>(context);
    log->events |= event;
    while(kivo_hal_serial_rx_available(handle)) log->bytes.push_back(kivo_hal_serial_rx(handle));
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        board_settings_reset();
    }
};

TEST_F(SerialTest, PrescalerFollowsTheDivisor) {
    const struct {
        uint32_t baud;
        uint16_t prescaler;
        bool over8;
    } cases[] = {
        {115200, 1, false}, // divisor 1388
        {2442, 1, false}, // divisor 65520, just below 65536
        {2441, 2, false}, // divisor 65546
        {1221, 2, false}, // divisor 131040
        {1220, 4, false}, // divisor 131147
        {152, 32, false}, // divisor 1052631 >= 2^20
        {10, 256, false},
        {10000000, 1, false},
        {12000000, 1, true},
        {20000000, 1, true},
    };
    for(const auto& c : cases) {
        const KivoHalSerialBaudRegisters registers = kivo_hal_serial_compute_baud_registers(c.baud);
        EXPECT_EQ(registers.prescaler, c.prescaler) << c.baud;
        EXPECT_EQ(registers.over8, c.over8) << c.baud;
        const uint32_t back = kivo_hal_serial_baud_from_registers(registers);
        // With 8-times oversampling the register drops the lowest bit of the divider.
        EXPECT_NEAR(double(back), double(c.baud), c.baud * (c.over8 ? 0.03 : 0.01)) << c.baud;
    }
    // Rounding to the nearest divider: 160 MHz / 921600 = 173.6 -> 174.
    EXPECT_EQ(kivo_hal_serial_compute_baud_registers(921600).brr, 174);
    EXPECT_EQ(kivo_hal_serial_baud_from_registers(kivo_hal_serial_compute_baud_registers(921600)), 919540u);
    // 8-times oversampling: USARTDIV 2 * 160 MHz / 12 MBd = 26.67 -> 27 = 0x1B, stored 0x15.
    EXPECT_EQ(kivo_hal_serial_compute_baud_registers(12000000).brr, 0x15);
}

// 1000 bytes at 115200 baud: 10 bit-times each, back to back: 86.806 ms.
TEST_F(SerialTest, LoopbackTimingIsExactInVirtualTime) {
    TestPeer peer;
    uint64_t start_ns = 0;
    size_t written = 0;
    const auto run = hal_run([&] {
        peer.attach(BoardSerialUsart2, 115200);
        KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
        kivo_hal_serial_init(&handle, 115200);
        EXPECT_EQ(kivo_hal_serial_get_baud_rate(&handle), 115190u); // 160 MHz / 1389
        std::vector<uint8_t> data(1000);
        for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31);
        start_ns = sim_kernel_now_ns();
        written = kivo_hal_serial_tx(&handle, data.data(), data.size(), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
        kivo_hal_serial_tx_wait_complete(&handle);
        EXPECT_EQ(peer.bytes, data);
        kivo_hal_serial_deinit(&handle);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(written, 1000u);
    ASSERT_EQ(peer.bytes.size(), 1000u);
    EXPECT_EQ(peer.garbled, 0u);
    // The port runs at the rate its registers give (115190 baud).
    const double expected_ms = 1000.0 * 10.0 / 115190.0 * 1000.0;
    const double took_ms = double(peer.times_ns.back() - start_ns) / 1e6;
    EXPECT_NEAR(took_ms, expected_ms, 0.001);
    EXPECT_NEAR(took_ms, 86.8, 0.05);
    // Back to back: every byte ends exactly 10 bit-times after the one before.
    EXPECT_NEAR(double(peer.times_ns[500] - peer.times_ns[499]), 1e10 / 115190.0, 1.0);
}

TEST_F(SerialTest, RatesMoreThanThreePercentApartGarble) {
    const struct {
        uint32_t peer_baud;
        bool garbled;
    } cases[] = {
        // The firmware's port runs at 115190 baud (160 MHz / 1389).
        {115200, false},
        {117500, false}, // 2.0 % apart
        {112000, false}, // 2.8 %
        {111000, true}, // 3.8 %
        {125000, true}, // 7.8 %
        {57600, true},
        {230400, true},
    };
    for(const auto& c : cases) {
        TestPeer peer;
        RxLog rx;
        const auto run = hal_run([&] {
            peer.attach(BoardSerialUsart2, c.peer_baud);
            KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
            kivo_hal_serial_init(&handle, 115200);
            kivo_hal_serial_set_rx_callback(&handle, rx_callback, &rx);
            kivo_hal_serial_async_rx_start(&handle, true);
            const std::string text = "Hello, co-processor";
            kivo_hal_serial_tx(&handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000);
            kivo_hal_serial_tx_wait_complete(&handle);
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            kivo_delay_ms(20);
            kivo_hal_serial_async_rx_stop(&handle);
            kivo_hal_serial_deinit(&handle);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        const std::string sent = "Hello, co-processor";
        const std::string to_peer(peer.bytes.begin(), peer.bytes.end());
        const std::string to_fw(rx.bytes.begin(), rx.bytes.end());
        ASSERT_EQ(peer.bytes.size(), sent.size()) << c.peer_baud;
        if(c.garbled) {
            EXPECT_NE(to_peer, sent) << c.peer_baud;
            EXPECT_EQ(peer.garbled, sent.size()) << c.peer_baud;
            EXPECT_NE(to_fw, sent) << c.peer_baud;
            EXPECT_TRUE(rx.events & KivoHalSerialRxEventFrameError) << c.peer_baud;
        } else {
            EXPECT_EQ(to_peer, sent) << c.peer_baud;
            EXPECT_EQ(to_fw, sent) << c.peer_baud;
            EXPECT_FALSE(rx.events & KivoHalSerialRxEventFrameError) << c.peer_baud;
        }
    }
}

// The receive interrupt is a level: the handler is entered while a byte waits in
// the receiver, so one that reads everything runs once for what has arrived, and
// one that leaves data behind is entered again and again.
TEST_F(SerialTest, ReceiveInterruptStaysAssertedWhileDataWaits) {
    struct Handler {
        int read_per_call; // bytes read per call (-1: all that wait)
        int read_from_call; // calls before it reads anything
        int calls = 0;
        std::string bytes;
    };
    const struct {
        const char* name;
        const char* text;
        bool masked; // the bytes arrive while a critical section holds the interrupt back
        int read_per_call;
        int read_from_call;
        int expected_calls;
    } cases[] = {
        {"reads all, arriving together", "abcde", true, -1, 1, 1},
        {"reads all, each as it arrives", "abcde", false, -1, 1, 5},
        {"reads one per call", "abcde", true, 1, 1, 5},
        {"reads nothing before its 300th call", "a", false, -1, 300, 300},
    };
    for(const auto& c : cases) {
        Handler handler{c.read_per_call, c.read_from_call, 0, {}};
        const auto run = hal_run([&] {
            TestPeer peer;
            peer.attach(BoardSerialUsart2, 115200);
            KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
            kivo_hal_serial_init(&handle, 115200);
            kivo_hal_serial_set_rx_callback(
                &handle,
                [](KivoHalSerialHandle* h, KivoHalSerialRxEvent, void* context) {
                    auto* self = static_cast<Handler*>(context);
                    if(++self->calls < self->read_from_call) return;
                    for(int n = 0; kivo_hal_serial_rx_available(h) && n != self->read_per_call; n++)
                        self->bytes.push_back(static_cast<char>(kivo_hal_serial_rx(h)));
                },
                &handler);
            kivo_hal_serial_async_rx_start(&handle, false);
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>(c.text), strlen(c.text));
            if(c.masked) {
                KIVO_CRITICAL_ENTER();
                sim_kernel_busy_wait_us(1000);
                KIVO_CRITICAL_EXIT();
            }
            kivo_delay_ms(5);
            kivo_hal_serial_async_rx_stop(&handle);
            kivo_hal_serial_deinit(&handle);
        });
        ASSERT_EQ(run.status, 0) << c.name << run.log;
        EXPECT_EQ(handler.bytes, c.text) << c.name;
        EXPECT_EQ(handler.calls, c.expected_calls) << c.name;
    }
}

TEST_F(SerialTest, ReceptionReportsDataAndNoise) {
    RxLog rx;
    const auto run = hal_run([&] {
        TestPeer peer;
        peer.attach(BoardSerialUsart2, 115200);
        KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
        kivo_hal_serial_init(&handle, 115200);
        kivo_hal_serial_set_rx_callback(&handle, rx_callback, &rx);
        kivo_hal_serial_async_rx_start(&handle, true);
        board_serial_peer_mark_noise(BoardSerialUsart2);
        board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("abc"), 3);
        kivo_delay_ms(5);
        kivo_hal_serial_async_rx_stop(&handle);
        // Stopped: nothing more reaches the callback.
        board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("d"), 1);
        kivo_delay_ms(5);
        kivo_hal_serial_deinit(&handle);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(std::string(rx.bytes.begin(), rx.bytes.end()), "abc");
    EXPECT_TRUE(rx.events & KivoHalSerialRxEventData);
    EXPECT_TRUE(rx.events & KivoHalSerialRxEventNoiseError);
}

// A receiver that polls at chosen instants finds exactly the bytes whose stop bit
// has ended by then, at most 8 of them, and an overrun for those that found it full.
TEST_F(SerialTest, PollingReceiverSeesTheBytesOfEachInstant) {
    // 40 bytes "A".."h" back to back at 115200 baud toward the firmware's port (115190
    // baud: within 3 %, intact); a byte takes 86.806 us. Each poll reads all it finds.
    constexpr double kByteNs = 1e10 / 115200.0;
    const struct {
        double at_bytes; // poll instant, in byte times from the start
        const char* expected;
        bool expected_overrun;
    } polls[] = {
        {0.5, "", false},
        {0.999, "", false},
        {1.001, "A", false},
        {3.5, "BC", false},
        {12.5, "DEFGHIJK", true}, // L, the 12th, found it full
        {13.2, "M", false},
        {40.5, "NOPQRSTU", true},
        {41.0, "", false},
    };
    std::vector<std::string> seen;
    std::vector<bool> overrun;
    const auto run = hal_run([&] {
        TestPeer peer;
        peer.attach(BoardSerialUsart2, 115200);
        KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
        kivo_hal_serial_init(&handle, 115200);
        std::string text;
        for(int i = 0; i < 40; i++) text.push_back(static_cast<char>('A' + i));
        const uint64_t t0 = sim_kernel_now_ns();
        board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        for(const auto& poll : polls) {
            const uint64_t at = t0 + static_cast<uint64_t>(poll.at_bytes * kByteNs);
            sim_kernel_busy_wait_ns(at - sim_kernel_now_ns());
            std::string got;
            while(kivo_hal_serial_rx_available(&handle)) got.push_back(static_cast<char>(kivo_hal_serial_rx(&handle)));
            seen.push_back(got);
            overrun.push_back(board_serial_fw_take_errors(BoardSerialUsart2).overrun_error);
        }
        kivo_hal_serial_deinit(&handle);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(seen.size(), std::size(polls));
    for(size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], polls[i].expected) << polls[i].at_bytes;
        EXPECT_EQ(overrun[i], polls[i].expected_overrun) << polls[i].at_bytes;
    }
}

// A peer that takes bytes late gets each with its exact arrival time, never later
// than it allows, also while the firmware stops looking at the port; what it sends
// in answer counts from the arrival.
TEST_F(SerialTest, PeerTakingBytesInRunsSeesTheirExactTimes) {
    struct LatePeer {
        uint64_t latency_ns;
        std::vector<uint64_t> ends_ns;
        uint64_t worst_late_ns = 0;
    };
    for(const uint64_t latency_ns : {uint64_t(0), uint64_t(50000), uint64_t(2000000)}) {
        LatePeer late{latency_ns, {}, 0};
        uint64_t start_ns = 0;
        const auto run = hal_run([&] {
            BoardSerialPeer peer{};
            peer.on_byte = [](void* context, uint8_t, bool) {
                auto* self = static_cast<LatePeer*>(context);
                const uint64_t end = board_serial_peer_byte_end_ns(BoardSerialUsart2);
                self->ends_ns.push_back(end);
                self->worst_late_ns = std::max(self->worst_late_ns, sim_kernel_now_ns() - end);
            };
            peer.latency_ns = [](void* context) { return static_cast<LatePeer*>(context)->latency_ns; };
            peer.context = &late;
            board_serial_attach(BoardSerialUsart2, &peer);
            board_serial_peer_set_baud(BoardSerialUsart2, 921600);
            KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
            kivo_hal_serial_init(&handle, 921600);
            std::vector<uint8_t> data(300, 0x55);
            start_ns = sim_kernel_now_ns();
            // The firmware keeps the FIFO full for 300 bytes, then leaves the last
            // nine on their own while it sleeps, then one byte alone.
            kivo_hal_serial_tx(&handle, data.data(), data.size(), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
            kivo_delay_ms(5);
            kivo_hal_serial_tx(&handle, data.data(), 1, KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
            kivo_delay_ms(5);
            kivo_hal_serial_deinit(&handle);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        ASSERT_EQ(late.ends_ns.size(), 301u) << latency_ns;
        // The port runs at 919540 baud (160 MHz / 174): 10.875 us a byte, back to back.
        const double byte_ns = 1e10 / 919540.0;
        for(size_t i = 0; i < 300; i++)
            EXPECT_NEAR(double(late.ends_ns[i] - late.ends_ns[0]), double(i) * byte_ns, 1.0) << latency_ns << " " << i;
        EXPECT_GT(late.ends_ns[0], start_ns);
        EXPECT_LE(late.worst_late_ns, latency_ns);
        if(latency_ns == 0) {
            EXPECT_EQ(late.worst_late_ns, 0u);
        } else {
            EXPECT_GT(late.worst_late_ns, 0u); // the run left alone came in one go
        }
    }
}

// A peer that takes runs says how many bytes it takes without acting on them: the
// link hands those over together with the byte it may act on, by that byte's end plus
// the peer's latency, never before a byte has arrived, each byte with its own time;
// a wake byte (a packet mark, say) makes the byte after it one the peer may act on.
TEST_F(SerialTest, PeerTakingRunsGetsThemByTheBytesItMayActOn) {
    struct RunPeer {
        uint64_t latency_ns;
        size_t act_every; // the peer may act on every act_every-th byte
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> ends_ns;
        std::vector<uint64_t> handed_ns;
        size_t runs = 0;
    };
    const struct {
        uint64_t latency_ns;
        size_t act_every;
    } cases[] = {{0, 37}, {50000, 37}, {50000, 1000}, {2000000, 64}};
    for(const auto& c : cases) {
        RunPeer rp{c.latency_ns, c.act_every, {}, {}, {}, 0};
        std::vector<uint8_t> data(300);
        for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>('A' + i % 26);
        data[100] = 0x01;
        data[250] = 0x01;
        const auto run = hal_run([&] {
            BoardSerialPeer peer{};
            peer.on_run = [](void* context, const uint8_t* bytes, size_t count, bool) {
                auto* self = static_cast<RunPeer*>(context);
                self->runs++;
                for(size_t i = 0; i < count; i++) {
                    self->bytes.push_back(bytes[i]);
                    self->ends_ns.push_back(board_serial_peer_run_byte_end_ns(BoardSerialUsart2, i));
                    self->handed_ns.push_back(sim_kernel_now_ns());
                }
            };
            peer.latency_ns = [](void* context) { return static_cast<RunPeer*>(context)->latency_ns; };
            peer.quiet_bytes = [](void* context) -> size_t {
                const auto* self = static_cast<RunPeer*>(context);
                const size_t n = self->bytes.size();
                return self->act_every - 1 - n % self->act_every; // up to the next byte it acts on
            };
            peer.wake_byte = 0x01;
            peer.context = &rp;
            board_serial_attach(BoardSerialUsart2, &peer);
            board_serial_peer_set_baud(BoardSerialUsart2, 921600);
            KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
            kivo_hal_serial_init(&handle, 921600);
            kivo_hal_serial_tx(&handle, data.data(), data.size(), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
            kivo_hal_serial_tx_wait_complete(&handle);
            kivo_delay_ms(5);
            kivo_hal_serial_deinit(&handle);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        const std::string name = std::to_string(c.latency_ns) + "/" + std::to_string(c.act_every);
        ASSERT_EQ(rp.bytes, data) << name;
        const double byte_ns = 1e10 / 919540.0;
        for(size_t i = 0; i < data.size(); i++) {
            EXPECT_NEAR(double(rp.ends_ns[i] - rp.ends_ns[0]), double(i) * byte_ns, 1.0) << name << " " << i;
            EXPECT_GE(rp.handed_ns[i], rp.ends_ns[i]) << name << " " << i;
            const bool may_act = (i + 1) % c.act_every == 0 || (i > 0 && data[i - 1] == 0x01);
            if(may_act) {
                EXPECT_LE(rp.handed_ns[i], rp.ends_ns[i] + c.latency_ns) << name << " " << i;
            }
        }
        // In runs, not byte by byte.
        EXPECT_LT(rp.runs, data.size() / 8) << name;
    }
}

// A rate change while bytes wait in the FIFO: the byte on the wire ends at the old
// rate, the waiting ones follow it back to back at the new one (and a peer still at
// the old rate gets them damaged).
TEST_F(SerialTest, RateChangeRetimesTheBytesStillInTheFifo) {
    TestPeer peer;
    std::vector<uint64_t> ends;
    uint64_t start_ns = 0;
    uint32_t slow_baud = 0;
    const auto run = hal_run([&] {
        BoardSerialPeer p{};
        p.on_byte = [](void* context, uint8_t byte, bool garbled) {
            auto* self = static_cast<TestPeer*>(context);
            self->bytes.push_back(byte);
            self->times_ns.push_back(board_serial_peer_byte_end_ns(BoardSerialUsart2));
            if(garbled) self->garbled++;
        };
        p.context = &peer;
        board_serial_attach(BoardSerialUsart2, &p);
        board_serial_peer_set_baud(BoardSerialUsart2, 115200);
        KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
        kivo_hal_serial_init(&handle, 115200);
        start_ns = sim_kernel_now_ns();
        kivo_hal_serial_tx(&handle, reinterpret_cast<const uint8_t*>("abcde"), 5, KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
        kivo_hal_serial_set_baud_rate(&handle, 57600);
        slow_baud = kivo_hal_serial_get_baud_rate(&handle);
        kivo_hal_serial_tx_wait_complete(&handle);
        kivo_hal_serial_deinit(&handle);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(peer.times_ns.size(), 5u);
    EXPECT_EQ(peer.bytes[0], 'a');
    EXPECT_EQ(peer.garbled, 4u);
    // The transmit call reads the cycle counter once before its first byte.
    EXPECT_NEAR(double(peer.times_ns[0] - start_ns), 1e10 / 115190.0 + SIM_KERNEL_CYCLE_READ_COST_NS, 1.0);
    for(size_t i = 1; i < 5; i++)
        EXPECT_NEAR(double(peer.times_ns[i] - peer.times_ns[0]), double(i) * 1e10 / slow_baud, 1.0) << i;
}

// A transmit bounded in time returns what fit: the shift register and the 8-byte FIFO.
TEST_F(SerialTest, TransmitTimeOutReturnsTheBytesThatFit) {
    size_t bounded = 0, unbounded = 0;
    uint64_t bounded_us = 0;
    const auto run = hal_run([&] {
        TestPeer peer;
        peer.attach(BoardSerialUsart2, 300);
        KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
        kivo_hal_serial_init(&handle, 300); // 33 ms a byte: stalled for a 10 ms budget
        std::vector<uint8_t> data(40, 'x');
        const uint64_t t0 = sim_kernel_now_us();
        bounded = kivo_hal_serial_tx(&handle, data.data(), data.size(), 10);
        bounded_us = sim_kernel_now_us() - t0;
        kivo_hal_serial_set_baud_rate(&handle, 115200);
        kivo_hal_serial_tx_wait_complete(&handle);
        unbounded = kivo_hal_serial_tx(&handle, data.data(), data.size(), KIVO_HAL_SERIAL_TIMEOUT_FOREVER);
        kivo_hal_serial_deinit(&handle);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(bounded, 9u);
    EXPECT_GE(bounded_us, 10000u);
    EXPECT_LT(bounded_us, 10100u);
    EXPECT_EQ(unbounded, 40u);
}

TEST_F(SerialTest, AutoBaudFindsThePeersRate) {
    struct Outcome {
        bool result = false;
        uint32_t baud = 0;
        std::string after;
        uint64_t took_us = 0;
    };
    // peer sends: 'U' at 921600, nothing, a wrong byte.
    const struct {
        const char* sends;
        bool result;
        bool detects;
    } cases[] = {{"U", true, true}, {"", true, false}, {"x", false, false}};
    for(const auto& c : cases) {
        Outcome outcome;
        RxLog rx;
        const auto run = hal_run([&] {
            TestPeer peer;
            peer.attach(BoardSerialUsart2, 921600);
            KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
            kivo_hal_serial_init(&handle, 115200);
            kivo_hal_serial_set_rx_callback(&handle, rx_callback, &rx);
            kivo_hal_serial_async_rx_start(&handle, false);
            const std::string sends = c.sends;
            sim_kernel_schedule_in(
                5000,
                [](void* text) {
                    auto* s = static_cast<std::string*>(text);
                    board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>(s->data()), s->size());
                },
                const_cast<std::string*>(&sends));
            const uint64_t t0 = sim_kernel_now_us();
            outcome.result = kivo_hal_serial_set_auto_baud_rate(&handle, KivoHalSerialAutoBaudRateMode0x55Frame, 100);
            outcome.took_us = sim_kernel_now_us() - t0;
            outcome.baud = kivo_hal_serial_get_baud_rate(&handle);
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("ok"), 2);
            kivo_delay_ms(2);
            kivo_hal_serial_async_rx_stop(&handle);
            kivo_hal_serial_deinit(&handle);
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(outcome.result, c.result) << c.sends;
        if(c.detects) {
            EXPECT_NEAR(double(outcome.baud), 921600.0, 921600.0 * 0.005);
            EXPECT_LT(outcome.took_us, 5100u);
            EXPECT_EQ(std::string(rx.bytes.begin(), rx.bytes.end()), "ok");
        } else {
            EXPECT_EQ(outcome.baud, 115190u) << c.sends;
        }
        if(!c.detects && c.result) {
            EXPECT_GE(outcome.took_us, 100000u); // plain time-out
        }
    }
}

TEST_F(SerialTest, MisuseStopsTheSystem) {
    const struct {
        std::function<void()> body;
        const char* text;
    } cases[] = {
        {[] { kivo_hal_serial_set_baud_rate(nullptr, 9600); }, "Serial: handle is NULL"},
        {[] {
             KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
             kivo_hal_serial_get_baud_rate(&handle);
         },
         "Serial: handle is not initialized"},
        {[] { kivo_hal_serial_rx(nullptr); }, "Serial: handle is NULL"},
        {[] {
             KivoHalSerialHandle handle{KivoHalSerialIdMax, true};
             kivo_hal_serial_init(&handle, 9600);
         },
         "Invalid serial id"},
        {[] {
             KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
             kivo_hal_serial_init(&handle, 9600);
             kivo_hal_serial_init(&handle, 9600);
         },
         "kivo_check failed"},
        {[] {
             KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
             kivo_hal_serial_init(&handle, 9600);
             kivo_hal_serial_set_config(
                 &handle, KivoHalSerialConfigDataBits8, static_cast<KivoHalSerialConfigParity>(3),
                 KivoHalSerialConfigStopBits_1);
         },
         "Serial: Invalid parity"},
        {[] {
             KivoHalSerialHandle handle{KivoHalSerialIdUsart2, true};
             kivo_hal_serial_init(&handle, 9600);
             kivo_hal_serial_set_baud_rate(&handle, 20000001);
         },
         "kivo_check failed"},
    };
    for(const auto& c : cases)
        EXPECT_EXIT(hal_run_and_exit(c.body), ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH), c.text);
}

// ---------------------------------------------------------------------------
// Serial control
// ---------------------------------------------------------------------------

// A client that releases its port while reception runs: the release stops reception,
// so a byte arriving later finds no handler of the freed port, and the next client can
// start reception again.
TEST_F(SerialTest, ReleasingAPortStopsItsReception) {
    static RxLog first, second;
    first = {};
    second = {};
    const auto run = hal_run(
        [] {
            TestPeer peer;
            peer.attach(BoardSerialUsart2, 115200);
            KivoHalSerialHandle* handle = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
            ASSERT_NE(handle, nullptr);
            kivo_hal_serial_init(handle, 115200);
            kivo_hal_serial_set_rx_callback(handle, rx_callback, &first);
            kivo_hal_serial_async_rx_start(handle, false);
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("a"), 1);
            kivo_delay_ms(2);
            kivo_hal_serial_control_release(handle); // reception never stopped
            EXPECT_FALSE(board_nvic_is_enabled(kivo_hal_interrupt_get_irqn(KivoHalInterruptIdUsart2)));
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("b"), 1);
            kivo_delay_ms(2);

            handle = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
            ASSERT_NE(handle, nullptr);
            kivo_hal_serial_init(handle, 115200);
            kivo_hal_serial_set_rx_callback(handle, rx_callback, &second);
            kivo_hal_serial_async_rx_start(handle, false);
            board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>("c"), 1);
            kivo_delay_ms(2);
            kivo_hal_serial_control_release(handle);
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.end()), "a");
    EXPECT_EQ(std::string(second.bytes.begin(), second.bytes.end()), "c");
}

TEST_F(SerialTest, AcquiringAPortTwiceGivesNull) {
    const auto run = hal_run(
        [] {
            KivoHalSerialHandle* first = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->id, KivoHalSerialIdUsart2);
            EXPECT_TRUE(first->in_use);
            EXPECT_EQ(kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2), nullptr);
            EXPECT_TRUE(kivo_hal_serial_control_is_busy(KivoHalSerialIdUsart2));
            kivo_hal_serial_control_release(first);
            EXPECT_FALSE(kivo_hal_serial_control_is_busy(KivoHalSerialIdUsart2));
            KivoHalSerialHandle* again = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
            EXPECT_EQ(again, first);
            kivo_hal_serial_control_release(again);
        },
        HalRunOptions{.full_init = true});
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(SerialTest, LogPortIsDetachedWhileAcquiredAndReattachedOnRelease) {
    const auto run = hal_run(
        [] {
            kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 230400);
            KIVO_LOG_I("Test", "first line");
            KivoHalSerialHandle* handle = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart6);
            ASSERT_NE(handle, nullptr);
            EXPECT_FALSE(board_serial_fw_is_enabled(BoardSerialUsart6));
            KIVO_LOG_I("Test", "while acquired");
            kivo_hal_serial_control_release(handle);
            EXPECT_TRUE(board_serial_fw_is_enabled(BoardSerialUsart6));
            EXPECT_NEAR(double(board_serial_firmware_baud(BoardSerialUsart6)), 230400.0, 230400 * 0.01);
            KIVO_LOG_I("Test", "after release");
            // Logging to no port.
            kivo_hal_serial_control_set_logging_config(KivoHalSerialIdMax, 230400);
            KIVO_LOG_I("Test", "to no port");
            EXPECT_FALSE(board_serial_fw_is_enabled(BoardSerialUsart6));
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.sink.find("[Test] \x1b[0mfirst line\r\n"), std::string::npos) << run.sink;
    EXPECT_EQ(run.sink.find("while acquired"), std::string::npos);
    EXPECT_NE(run.sink.find("after release"), std::string::npos);
    EXPECT_EQ(run.sink.find("to no port"), std::string::npos);
}

// The crash report runs with interrupts disabled: the port still drains, and the
// whole report reaches the log sink.
TEST_F(SerialTest, LogPortCarriesTheCrashReport) {
    const auto run = hal_run(
        [] {
            kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 230400);
            kivo_crash("Something broke");
        },
        HalRunOptions{.full_init = true});
    EXPECT_EQ(run.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(run.sink.find("[CRASH][Test] Something broke"), std::string::npos) << run.sink;
    EXPECT_NE(run.sink.find("System halted. Connect debugger for more info\r\n\x1b[0m\r\n"), std::string::npos)
        << run.sink;
}

TEST_F(SerialTest, LoggingConfigChecksItsArguments) {
    const std::function<void()> cases[] = {
        [] { kivo_hal_serial_control_set_logging_config(static_cast<KivoHalSerialId>(7), 230400); },
        [] { kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 9599); },
        [] { kivo_hal_serial_control_set_logging_config(KivoHalSerialIdUsart6, 4000001); },
        [] { kivo_hal_serial_control_release(nullptr); },
    };
    for(const auto& body : cases)
        EXPECT_EXIT(
            hal_run_and_exit(body, HalRunOptions{.full_init = true}),
            ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH),
            "kivo_check failed");
}

} // namespace
