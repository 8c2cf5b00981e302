// The boot-loader client against the co-processor model on the simulated device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "coproc_device.h"
#include <fstream>

#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_power.h"
#include "kivo_hal/kivo_hal_serial.h"
#include "kivo_hal/kivo_hal_serial_control.h"
#include "models/board/board_card_timing.h"
#include "models/board/board_serial.h"
#include "system/updater/sl_updater/sl_updater.h"

namespace coproc_test {
namespace {

struct Progress {
    SlUpdaterProgressPhase phase;
    int percent;
};

class SlUpdaterTest : public CoprocDeviceTest {
protected:
    // One client, `attempts` runs at the throttles given.
    std::vector<bool> run_client(const char* path, bool stack, const std::vector<uint8_t>& throttles, uint8_t timeout = 30) {
        std::vector<bool> results;
        progress.clear();
        run([&] {
            SlUpdater* updater = sl_updater_alloc();
            sl_updater_set_progress_callback(
                updater,
                [](SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
                    static_cast<std::vector<Progress>*>(context)->push_back({phase, percent});
                },
                &progress);
            for(uint8_t throttle : throttles) results.push_back(sl_updater_run(updater, path, stack, timeout, throttle));
            sl_updater_free(updater);
        });
        return results;
    }
    std::vector<Progress> progress;
};

// A far end for USART2 that plays a script instead of the boot loader.
struct ScriptedPeer {
    struct Step {
        uint64_t after_us; // from the moment the client enabled the port
        std::string text;
    };
    std::vector<Step> steps;
    std::vector<std::pair<uint64_t, uint8_t>> received; // (time, byte)
    uint64_t port_enabled_us = 0;
    bool started = false;

    void attach() {
        BoardSerialPeer peer{};
        peer.context = this;
        peer.on_byte = [](void* context, uint8_t byte, bool) {
            static_cast<ScriptedPeer*>(context)->received.push_back({sim_kernel_now_us(), byte});
        };
        peer.on_port_config = [](void* context, uint32_t baud) {
            auto* self = static_cast<ScriptedPeer*>(context);
            if(baud == 0 || self->started) return;
            self->started = true;
            self->port_enabled_us = sim_kernel_now_us();
            for(Step& step : self->steps) {
                sim_kernel_schedule_in(
                    step.after_us,
                    [](void* c) {
                        auto* text = static_cast<std::string*>(c);
                        board_serial_peer_send(BoardSerialUsart2, reinterpret_cast<const uint8_t*>(text->data()), text->size());
                    },
                    &step.text);
            }
        };
        board_serial_attach(BoardSerialUsart2, &peer);
        board_serial_peer_set_baud(BoardSerialUsart2, 115200);
    }
};

TEST_F(SlUpdaterTest, RadioStackInstallsAtFullSpeed) {
    Bytes image = random_bytes(64 * 1024, 1);
    put(radio_path, image);
    EXPECT_EQ(run_client(radio_path, true, {0}), std::vector<bool>{true}) << log;
    EXPECT_EQ(state_file("coproc/nwp_slot0.rps"), image);
    EXPECT_EQ(model->transfer_baud(), 921600u);
    EXPECT_TRUE(log_has("Established max len: 90, max ext len: 4096"));
    // Upload progress climbs to the end; the install phase starts at 0.
    ASSERT_FALSE(progress.empty());
    int last = -1;
    for(const Progress& p : progress) {
        if(p.phase != SL_UPDATER_PROGRESS_PHASE_UPLOADING) break;
        EXPECT_GE(p.percent, last);
        last = p.percent;
    }
    EXPECT_EQ(last, 99); // position x 100 / (size + 1)
    EXPECT_EQ(progress.back().phase, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
    if(getenv("COPROC_SHOW_LOG")) printf("%s", log.c_str());
}

TEST_F(SlUpdaterTest, InstallsAtEveryRateOfTheMenu) {
    // Half random, half zeros: at 9600 baud a packet of prefixed zeros takes longer
    // on the wire than the 3 s watchdog.
    Bytes image = random_bytes(6000, 2);
    image.resize(12000, 0);
    for(uint8_t throttle = 0; throttle < SL_UPDATER_BAUD_RATE_COUNT; throttle++) {
        for(bool stack : {true, false}) {
            SCOPED_TRACE(std::to_string(throttle) + (stack ? " radio stack" : " firmware"));
            image[0] = throttle;
            image[1] = stack;
            put(stack ? radio_path : firmware_path, image);
            EXPECT_EQ(run_client(stack ? radio_path : firmware_path, stack, {throttle}), std::vector<bool>{true}) << log;
            EXPECT_EQ(state_file(stack ? "coproc/nwp_slot0.rps" : "coproc/m4_slot1.rps"), image);
            EXPECT_EQ(model->transfer_baud(), sl_updater_baudrate[throttle].baudrate);
            EXPECT_EQ(model->installs_succeeded(), 1u);
        }
    }
}

// A boot loader that answers the transfer with its verdict right behind the break
// acknowledgement, with no "Installing" line before it and nothing after it.
TEST_F(SlUpdaterTest, TerseBootLoaderIsUnderstood) {
    ASSERT_TRUE(pendrix::coproc::coproc_fault_parse("terse", model_config.fault));
    struct Case {
        const char* name;
        bool stack;
        Bytes image;
        bool installed; // the model refuses an empty image
    };
    const Case cases[] = {
        {"radio stack", true, random_bytes(20000, 7), true},
        {"firmware", false, random_bytes(5000, 8), true},
        {"empty firmware", false, {}, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* path = c.stack ? radio_path : firmware_path;
        put(path, c.image);
        EXPECT_EQ(run_client(path, c.stack, {0}), std::vector<bool>{c.installed}) << log;
        EXPECT_EQ(model->transfers_completed(), 1u);
        EXPECT_EQ(model->installs_succeeded(), c.installed ? 1u : 0u);
        EXPECT_TRUE(log_has(c.installed ? "Install success" : "Install failed")) << log;
        EXPECT_FALSE(log_has("Watchdog expired")) << log;
        // The verdict ends the run at once, not after a time-out.
        EXPECT_LT(end_us - model->transfer_end_us(), 1000000u);
        if(c.installed) {
            EXPECT_EQ(state_file(c.stack ? "coproc/nwp_slot0.rps" : "coproc/m4_slot1.rps"), c.image);
        }
    }
}

// The main menu right behind "Baud Rate was updated successfully!": both texts can
// come in one burst (the client is busy logging while they arrive), and the menu's
// "Enter Next Command" must not be dropped with the text before it.
TEST_F(SlUpdaterTest, MenuRightBehindTheRateChangeIsNotLost) {
    model_config.menu_gap_us = 0;
    for(bool stack : {true, false}) {
        SCOPED_TRACE(stack ? "radio stack" : "firmware");
        const Bytes image = random_bytes(3000, 9);
        const char* path = stack ? radio_path : firmware_path;
        put(path, image);
        EXPECT_EQ(run_client(path, stack, {0}), std::vector<bool>{true}) << log;
        EXPECT_EQ(log_count("Image type set to"), 1u);
        EXPECT_FALSE(log_has("Watchdog expired")) << log;
        EXPECT_EQ(state_file(stack ? "coproc/nwp_slot0.rps" : "coproc/m4_slot1.rps"), image);
    }
}

TEST_F(SlUpdaterTest, LeaderTextSplitOverTwoBurstsIsRecognised) {
    attach_model = false;
    ScriptedPeer peer;
    peer.steps = {{200000, "\r\nEnt"}, {400000, "er 'U' to start\r\n"}};
    before_run = [&] { peer.attach(); };
    put(firmware_path, random_bytes(100, 3));
    EXPECT_EQ(run_client(firmware_path, false, {0}), std::vector<bool>{false});
    std::vector<std::pair<uint64_t, uint8_t>> leaders;
    for(auto& r : peer.received) {
        if(r.second == 'U') leaders.push_back(r);
    }
    ASSERT_EQ(leaders.size(), 1u) << log;
    // The 'U' answers the second half, not the first.
    EXPECT_GE(leaders[0].first, peer.port_enabled_us + 400000);
    EXPECT_EQ(log_count("Leader sent: U"), 1u);
    EXPECT_TRUE(log_has("Watchdog expired")); // nothing else ever comes
}

TEST_F(SlUpdaterTest, LongNoiseBeforeTheLeaderTextIsCutButTheTextFound) {
    attach_model = false;
    ScriptedPeer peer;
    // The text crosses the 1024-byte limit of waiting text: only its tail is kept.
    peer.steps.push_back({200000, std::string(1020, 'a') + "Enter 'U'\r\n"});
    before_run = [&] { peer.attach(); };
    put(firmware_path, random_bytes(100, 3));
    EXPECT_EQ(run_client(firmware_path, false, {0}), std::vector<bool>{false});
    EXPECT_EQ(log_count("Leader sent: U"), 1u) << log;
    EXPECT_FALSE(log_has("overflow"));
}

TEST_F(SlUpdaterTest, FullReceiveBufferEndsTheAttemptAtOnce) {
    attach_model = false;
    ScriptedPeer peer;
    // 600 bytes while the client still resets the co-processor (its loop is not yet running).
    peer.steps = {{1000, std::string(600, 'x')}};
    before_run = [&] { peer.attach(); };
    put(firmware_path, random_bytes(100, 3));
    EXPECT_EQ(run_client(firmware_path, false, {0}), std::vector<bool>{false});
    EXPECT_TRUE(log_has("Receive buffer overflow, 88 bytes lost")) << log;
    EXPECT_FALSE(log_has("Watchdog expired"));
    EXPECT_LT(end_us, 1000000u); // not 3 s later
}

TEST_F(SlUpdaterTest, SilentBootLoaderFailsAfterThreeSeconds) {
    pendrix::coproc::coproc_fault_parse("silent", model_config.fault);
    put(firmware_path, random_bytes(100, 3));
    EXPECT_EQ(run_client(firmware_path, false, {0}), std::vector<bool>{false});
    long started = log_time_ms("Starting");
    long expired = log_time_ms("Watchdog expired");
    // The loop starts after the 170 ms reset; the watchdog gives it 3 s.
    EXPECT_GE(expired - started, 3170);
    EXPECT_LE(expired - started, 3200);
    EXPECT_TRUE(model->installed("m4", 1) == nullptr);
}

TEST_F(SlUpdaterTest, MissingImageFailsWithoutTouchingThePort) {
    EXPECT_EQ(run_client("/ext/nothing.rps", true, {0}), std::vector<bool>{false});
    EXPECT_TRUE(log_has("Failed to open firmware file"));
    EXPECT_EQ(model->boots_into_loader(), 0u);
}

TEST_F(SlUpdaterTest, LongInstallReportsTheElapsedShareOfItsTimeOut) {
    model_config.install_base_us = 9000000; // 9 s: the install time-out takes over after 3 s
    put(radio_path, random_bytes(4096, 4));
    EXPECT_EQ(run_client(radio_path, true, {0}, 30), std::vector<bool>{true}) << log;
    EXPECT_TRUE(log_has("Setting install timeout to 30 seconds"));
    std::vector<int> install;
    for(const Progress& p : progress) {
        if(p.phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL) install.push_back(p.percent);
    }
    ASSERT_GT(install.size(), 40u); // one per 100 ms tick for about 6 s
    EXPECT_EQ(install.front(), 0);
    for(size_t i = 1; i < install.size(); i++) EXPECT_GE(install[i], install[i - 1]);
    // About 6 s of the 30 s time-out had passed when the verdict came.
    EXPECT_GE(install.back(), 18);
    EXPECT_LE(install.back(), 22);
}

TEST_F(SlUpdaterTest, StrapHighStartsTheInstalledFirmware) {
    // Images a former run left in the state directory.
    std::filesystem::create_directories(root / "state" / "coproc");
    {
        std::ofstream(root / "state" / "coproc" / "nwp_slot0.rps", std::ios::binary) << std::string(1234, 'n');
        std::ofstream(root / "state" / "coproc" / "m4_slot1.rps", std::ios::binary) << std::string(99, 'm');
    }
    static std::string banner;
    banner.clear();
    run([] {
        KivoHalSerialHandle* port = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
        kivo_hal_serial_init(port, 115200);
        kivo_hal_serial_set_rx_callback(
            port,
            [](KivoHalSerialHandle* handle, KivoHalSerialRxEvent, void*) {
                while(kivo_hal_serial_rx_available(handle)) banner.push_back(static_cast<char>(kivo_hal_serial_rx(handle)));
            },
            nullptr);
        kivo_hal_serial_async_rx_start(port, false);
        kivo_hal_power_reset_917(false);
        kivo_delay_ms(100);
        kivo_hal_serial_async_rx_stop(port);
        kivo_hal_serial_control_release(port);
    });
    EXPECT_NE(banner.find("Pendrix co-processor firmware\r\nNWP 1234 bytes, M4 99 bytes\r\n"), std::string::npos) << banner;
    EXPECT_EQ(model->mode(), pendrix::coproc::CoprocModel::Mode::Firmware);
    EXPECT_EQ(model->boots_into_loader(), 0u);
}

// Link efficiency: image bytes / ((transfer time - card time) x baud / 10). The time
// between the Send-Init packet's first bit and the break acknowledgement's last must
// be the wire time of the bytes both sides sent plus the model's acknowledgement
// turnaround per packet and the card's time for the one read of the image that fills
// each packet, and nothing else. (With the log on its serial port, as on the device, the
// two log lines logged in mid-transfer each hold the sender about 2 ms; here the log
// is only collected.)
TEST_F(SlUpdaterTest, TransferIsLimitedOnlyByTheLinkAndTheProtocol) {
    log_port = false;
    struct Case {
        const char* name;
        Bytes image;
        uint8_t throttle;
    };
    Bytes zeros(256 * 1024, 0);
    const Case cases[] = {
        {"random, 921600", random_bytes(256 * 1024, 5), 0},
        {"zeros, 921600", zeros, 0},
        {"random, 230400", random_bytes(256 * 1024, 6), 2},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(radio_path, c.image);
        ASSERT_EQ(run_client(radio_path, true, {c.throttle}), std::vector<bool>{true});
        const double baud = sl_updater_baudrate[c.throttle].baudrate;
        const double fw_baud = model->transfer_firmware_baud();
        const double time_us = static_cast<double>(model->transfer_end_us() - model->transfer_start_us());
        const uint32_t packets = model->transfer_packets();
        const uint64_t per_packet = (c.image.size() + packets - 1) / packets;
        const double card_us = double(packets) * double(board_card_timing_read_us(per_packet));
        const double efficiency = c.image.size() / ((time_us - card_us) / 1e6 * baud / 10);
        const double wire_us = model->transfer_rx_bytes() * 10e6 / fw_baud + model->transfer_tx_bytes() * 10e6 / baud;
        const double idle_us = time_us - wire_us;
        const double turnaround_us = packets * static_cast<double>(model_config.ack_turnaround_us) + card_us;
        printf("%-16s efficiency %.3f, transfer %.1f ms, wire %.1f ms, idle %.1f ms (turnaround and card %.1f ms, "
               "%u packets)\n",
               c.name, efficiency, time_us / 1000, wire_us / 1000, idle_us / 1000, turnaround_us / 1000, packets);
        EXPECT_EQ(model->transfer_bytes(), c.image.size());
        EXPECT_LE(idle_us, turnaround_us + model->transfer_packets() * 2.0);
        EXPECT_GT(efficiency, c.name[0] == 'z' ? 0.49 : 0.78);
    }
}

} // namespace
} // namespace coproc_test
