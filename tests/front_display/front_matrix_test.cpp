// The LED driver chain and the row scan on the simulated board: frames go through
// the OCTOSPI upload and come back from the LED matrix model as pictures; the model
// refuses what the chips would not take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../hal/hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_display.h"
#include "kivo_hal/kivo_hal_octospi.h"
#include "models/board/board_tim.h"
#include "models/led_matrix/led_matrix.h"
#include "services/front_display/front_display_driver.h"
#include "services/front_display/front_display_scan.h"

namespace {

struct Uploads {
    int done = 0;
    uint64_t last_ns = 0;
};

void upload_done(void* context) {
    auto* uploads = static_cast<Uploads*>(context);
    uploads->done++;
    uploads->last_ns = sim_kernel_now_ns();
}

// What the service does to start the display, with the matrix model attached.
void bring_up(Uploads* uploads, uint8_t brightness = 100) {
    led_matrix_attach();
    kivo_hal_display_power_pin_init();
    kivo_hal_display_power_enable();
    kivo_delay_ms(50);
    front_display_scan_init();
    front_display_driver_init(brightness);
    front_display_driver_set_update_callback(upload_done, uploads);
    front_display_scan_start();
    front_display_driver_start();
    kivo_delay_ms(5);
}

void send_and_wait(const std::vector<uint8_t>& frame, Uploads* uploads) {
    const int before = uploads->done;
    front_display_driver_send_frame(frame.data());
    for(int i = 0; i < 20 && uploads->done == before; i++) kivo_delay_ms(1);
    kivo_delay_ms(1); // the frame is shown from the next scan cycle
}

std::vector<uint8_t> pattern_frame(unsigned seed) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>((i * 37 + seed * 101 + i / 216) & 0xFF);
    // Some black pixels and some full ones.
    for(size_t p = 0; p < FRONT_DISPLAY_PIXELS; p += 17) std::memset(&frame[3 * p], 0, 3);
    for(size_t p = 5; p < FRONT_DISPLAY_PIXELS; p += 29) std::memset(&frame[3 * p], 0xFF, 3);
    return frame;
}

// Compares the model's picture with the frame through the gamma table.
::testing::AssertionResult shows(const std::vector<uint8_t>& frame, uint8_t brightness) {
    std::vector<uint16_t> gamma(256);
    front_display_gamma_lut_generate(gamma.data(), FRONT_DISPLAY_GAMMA, brightness);
    const LedMatrixPicture& picture = led_matrix_picture();
    if(picture.status != LedMatrixStatus::Shown)
        return ::testing::AssertionFailure() << "status " << led_matrix_status_name(picture.status);
    for(unsigned y = 0; y < FRONT_DISPLAY_HEIGHT; y++)
        for(unsigned x = 0; x < FRONT_DISPLAY_WIDTH; x++) {
            const uint8_t* px = &frame[3 * (x + FRONT_DISPLAY_WIDTH * y)];
            const uint16_t want[3] = {gamma[px[2]], gamma[px[1]], gamma[px[0]]};
            for(int c = 0; c < 3; c++)
                if(picture.pwm[y][x][c] != want[c])
                    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " channel " << c << ": "
                                                         << picture.pwm[y][x][c] << " instead of " << want[c];
        }
    return ::testing::AssertionSuccess();
}

std::string violations_text() {
    std::string text;
    for(const auto& v : led_matrix_violations()) text += v + "\n";
    return text;
}

class FrontMatrixTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_settings_reset();
    }
    void TearDown() override {
        led_matrix_detach();
    }
};

TEST_F(FrontMatrixTest, FramesComeBackAsTheGammaMappedPicture) {
    Uploads uploads;
    const auto run = hal_run([&] {
        bring_up(&uploads);
        // Ten blank uploads, each after a vsync; the rows stay off.
        EXPECT_EQ(front_display_driver_get()->refresh_count, 10u);
        EXPECT_EQ(front_display_driver_get()->vsync_count, 10u);
        EXPECT_EQ(uploads.done, 0);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::OutputDisabled);
        EXPECT_EQ(led_matrix_frames(), 10u);

        const auto first = pattern_frame(1);
        send_and_wait(first, &uploads);
        EXPECT_EQ(uploads.done, 1);
        EXPECT_TRUE(shows(first, 100));

        // Brightness applies from the next encoded frame.
        front_display_driver_set_brightness(40);
        EXPECT_TRUE(shows(first, 100));
        const auto second = pattern_frame(2);
        send_and_wait(second, &uploads);
        EXPECT_TRUE(shows(second, 40));
        EXPECT_FALSE(led_matrix_picture().torn);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(violations_text(), "");
    EXPECT_EQ(led_matrix_frames(), 12u);
    EXPECT_EQ(led_matrix_torn_frames(), 0u);
    // Five register writes after preactives, ten vsyncs, 384 latches per upload.
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdPreactive), 5u);
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdWriteCfg1), 1u);
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdWriteCfg4), 1u);
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdEnOp), 1u);
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdVsync), 10u);
    EXPECT_EQ(led_matrix_command_count(LedDriverCmdDataLatch), 12u * LED_DRIVER_TRANSFERS);
}

TEST_F(FrontMatrixTest, UploadStartsAtTheLastScanLineAndTakesTheOctospiTime) {
    Uploads uploads;
    uint64_t armed_ns = 0;
    uint64_t first_update = 0;
    const auto run = hal_run([&] {
        bring_up(&uploads);
        EXPECT_TRUE(board_tim5_scan_dma_first_update(&first_update));
        EXPECT_EQ(board_tim_period_ns(&board_tim5), 18000u);
        kivo_delay_us(1234); // anywhere in a scan cycle
        armed_ns = sim_kernel_now_ns();
        send_and_wait(pattern_frame(3), &uploads);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(uploads.done, 1);
    // 13,824 bytes at 4 clocks of 50 ns; the DMA finishes when its last 32 bytes are
    // in the FIFO. The upload starts at the latch compare (count 176) of the scan
    // line whose update moved row byte 23: the first byte moves at update 1, so
    // byte 23 at update 24 + 24 j.
    const uint64_t start_ns = uploads.last_ns - (13824 - 32) * 200;
    EXPECT_EQ(first_update, 1u);
    EXPECT_EQ((start_ns - board_tim_started_ns(&board_tim5)) % 432000, (24 * 18000 + 17600u) % 432000);
    EXPECT_GE(start_ns, armed_ns);
    EXPECT_LT(start_ns - armed_ns, 432000u);
}

TEST_F(FrontMatrixTest, ModelTellsBlackNoVsyncAndTornFramesApart) {
    Uploads uploads;
    const auto run = hal_run([&] {
        bring_up(&uploads);
        send_and_wait(pattern_frame(4), &uploads);
        ASSERT_EQ(led_matrix_picture().status, LedMatrixStatus::Shown);

        // A frame overwritten while the DMA reads it goes out torn.
        front_display_driver_send_frame(pattern_frame(5).data());
        kivo_delay_us(1500);
        auto* spi_buf = const_cast<uint8_t*>(front_display_driver_get()->spi_buf);
        led_driver_encode_empty_buffer(spi_buf);
        kivo_delay_ms(5);
        EXPECT_TRUE(led_matrix_picture().torn);
        EXPECT_EQ(led_matrix_torn_frames(), 1u);

        // Output disabled: black.
        front_display_scan_output_enable(false);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::OutputDisabled);
        front_display_scan_output_enable(true);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Shown);

        // The scan restarted without a new vsync: the chips' lines no longer match.
        front_display_scan_deinit();
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::NoScan);
        front_display_scan_init();
        front_display_scan_start();
        front_display_scan_output_enable(true);
        send_and_wait(pattern_frame(6), &uploads);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::NoVsync);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(violations_text(), "");
}

TEST_F(FrontMatrixTest, UploadWhileTheChipsAreNotEnabledIsRefused) {
    Uploads uploads;
    const auto run = hal_run([&] {
        bring_up(&uploads);
        // Someone cuts the matrix's power for a moment: the chips lose their set-up.
        led_matrix_pull_power_low(true);
        kivo_delay_ms(1);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Off);
        led_matrix_pull_power_low(false);
        kivo_delay_ms(1);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Disabled);
        send_and_wait(pattern_frame(7), &uploads);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Disabled);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    ASSERT_FALSE(led_matrix_violations().empty());
    EXPECT_EQ(led_matrix_violations().front(), "data latched while the chips are not enabled");
}

// Raw streams the chips must refuse, sent straight through the OCTOSPI.
TEST_F(FrontMatrixTest, ChipsRefuseCommandsTheBoardDoesNotUse) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint8_t>> words; // word, latch clocks
        const char* violation;
    } const cases[] = {
        {"write without preactive", {{0x1730, LedDriverCmdWriteCfg1}}, "configuration register 1 written without preactive"},
        {"enable without preactive", {{0, LedDriverCmdEnOp}}, "output enabled without preactive"},
        {"latch too long", {{0, 0}, {0xFFFF, 0}}, nullptr},
        {"read", {{0, LedDriverCmdReadCfg2}}, "register read: the chain's output is not connected"},
        {"self test", {{0, LedDriverCmdMbist}}, "memory self-test command: not used on this board"},
        {"debug write", {{0, LedDriverCmdPreactive}, {0, LedDriverCmdWriteCfg5Dbg}}, "debug configuration write: not used on this board"},
        {"vsync in a frame", {{1, LedDriverCmdDataLatch}, {0, LedDriverCmdVsync}}, "vsync in the middle of a frame (1 latches)"},
    };
    for(const auto& c : cases) {
        Uploads uploads;
        const auto run = hal_run([&] {
            bring_up(&uploads);
            kivo_delay_ms(1);
            for(const auto& [word, clocks] : c.words) {
                uint8_t bytes[4];
                led_driver_encode_cmd_16(bytes, word, static_cast<LedDriverCommand>(clocks));
                for(uint8_t b : bytes) kivo_hal_octospi_write_byte(b);
            }
            if(!c.violation) {
                // 20 clocks with the latch high: 4 bytes of 0xAA, then one more.
                for(int i = 0; i < 5; i++) kivo_hal_octospi_write_byte(0xAA);
            }
            kivo_delay_ms(1);
        });
        EXPECT_EQ(run.status, 0) << c.name << run.log;
        ASSERT_FALSE(led_matrix_violations().empty()) << c.name;
        if(c.violation) {
            EXPECT_EQ(led_matrix_violations().back(), c.violation) << c.name;
        } else {
            EXPECT_EQ(led_matrix_violations().back(), "latch held high for 20 clocks: no such command") << c.name;
        }
        led_matrix_detach();
    }
}

} // namespace
