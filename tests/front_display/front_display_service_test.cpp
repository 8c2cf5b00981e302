// The front display service on the simulated board, with the power service and its
// charger, and the LED matrix model showing what reaches the matrix: the newest frame
// wins, blanking ramps, frames stored while the battery is not ready, power line.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../hal/hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "models/board/board_octospi.h"
#include "models/charger/battery_model.h"
#include "models/charger/charger_model.h"
#include "models/led_matrix/led_matrix.h"
#include "panel/sim_panel.h"
#include "panel/sim_png.h"
#include "panel/sim_screens.h"
#include "system/display_test/display_test.h"
#include "services/front_display/front_display_i.h"

// The entry point of the power service. run() starts it as its own thread before the front display
// service.
extern "C" int32_t power_srv_app(void* context);

using pendrix::power::BatteryModel;
using pendrix::power::ChargerModel;

namespace {

// A frame holds three bytes per pixel in blue, green, red order, and picture_is reads the bytes
// back in that order.
std::vector<uint8_t> solid_frame(uint8_t blue, uint8_t green, uint8_t red) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t p = 0; p < FRONT_DISPLAY_PIXELS; p++) {
        frame[3 * p] = blue;
        frame[3 * p + 1] = green;
        frame[3 * p + 2] = red;
    }
    return frame;
}

// Frame n: pixel n lit white on a dim blue ground, so every frame is told apart.
std::vector<uint8_t> numbered_frame(unsigned n) {
    // n wraps modulo the pixel count, so frames n and n + FRONT_DISPLAY_PIXELS look the same.
    auto frame = solid_frame(40, 0, 0);
    std::memset(&frame[3 * (n % FRONT_DISPLAY_PIXELS)], 0xFF, 3);
    return frame;
}

// Brightness (percent) of a white pixel as the matrix shows it.
int shown_brightness(unsigned x = 0, unsigned y = 0) {
    // pwm is indexed [y][x][channel], and channel 0 is compared against the frame's red byte in
    // picture_is. The division rounds up, so any non-zero PWM shows as at least 1 percent: pwm 1
    // gives 1, 65535 gives 100, and 0 gives 0.
    const uint32_t pwm = led_matrix_picture().pwm[y][x][0];
    return static_cast<int>((pwm * 100 + 65534) / 65535);
}

bool picture_is(const std::vector<uint8_t>& frame, uint8_t brightness) {
    std::vector<uint16_t> gamma(256);
    // Builds the expected table with the same generator and gamma the service uses, at the given
    // brightness. This is why exact PWM equality can be required.
    front_display_gamma_lut_generate(gamma.data(), FRONT_DISPLAY_GAMMA, brightness);
    const LedMatrixPicture& picture = led_matrix_picture();
    // A picture that is not Shown (disabled or off) never matches, whatever PWM values it still
    // holds.
    if(picture.status != LedMatrixStatus::Shown) return false;
    for(unsigned p = 0; p < FRONT_DISPLAY_PIXELS; p++) {
        const auto& px = picture.pwm[p / FRONT_DISPLAY_WIDTH][p % FRONT_DISPLAY_WIDTH];
        // Matrix channels run red, green, blue while frames are stored blue, green, red, hence
        // bytes 2, 1, 0.
        if(px[0] != gamma[frame[3 * p + 2]] || px[1] != gamma[frame[3 * p + 1]] || px[2] != gamma[frame[3 * p]])
            return false;
    }
    return true;
}

// One observed frame: the simulated time at which it was shown and the brightness of pixel (0, 0).
struct Shown {
    uint64_t time_us;
    int brightness;
};

class FrontDisplayServiceTest : public ::testing::Test {
protected:
    // Resets the board settings and the panel, so every test starts from the same simulated board.
    void SetUp() override {
        board_settings_reset();
        sim_panel_reset();
    }
    void TearDown() override {
        // Runs after the test body, so led_matrix_violations() and the picture can still be
        // checked after run() returns.
        led_matrix_detach();
        sim_panel_reset();
    }

    // Runs the power and front display services, then body with the service object.
    HalRunResult run(bool battery_present, const std::function<void(FrontDisplaySrv*)>& body) {
        // The battery and charger live on run()'s stack and are captured by reference. hal_run
        // returns before they go out of scope.
        BatteryModel battery;
        ChargerModel charger(battery);
        charger.set_battery_present(battery_present);
        return hal_run([&] {
            charger.attach();
            led_matrix_attach();
            // The power service thread is started before the front display's. The front display's
            // record is then opened, and body runs inside hal_run, where kivo_delay_ms advances
            // simulated time.
            KivoThread* power = kivo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            kivo_thread_set_appid(power, "power_srv");
            kivo_thread_start(power);
            KivoThread* front = kivo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
            kivo_thread_set_appid(front, "front_display");
            kivo_thread_start(front);
            auto* instance = static_cast<FrontDisplaySrv*>(kivo_record_open(RECORD_FRONT_DISPLAY));
            body(instance);
            // The charger is detached before hal_run ends, while the matrix model stays attached
            // until TearDown.
            charger.detach();
        });
    }

    // Every new frame the matrix shows: its time and the brightness of pixel (0, 0).
    void record_frames() {
        // Only Shown pictures are recorded, so while the matrix is disabled or off the observer
        // adds nothing.
        sim_panel_add_observer([this](const SimPanel&, uint64_t time_us) {
            if(led_matrix_picture().status == LedMatrixStatus::Shown) shown_.push_back({time_us, shown_brightness()});
        });
    }

    // Drops frames shown before from_us, such as the first full-brightness frame, and keeps the
    // order of the rest.
    std::vector<int> brightness_steps(uint64_t from_us) const {
        std::vector<int> steps;
        for(const auto& s : shown_)
            if(s.time_us >= from_us) steps.push_back(s.brightness);
        return steps;
    }

    std::vector<Shown> shown_;
};

// 10 ms is enough for one upload to finish, since send_in_progress is false again. The message
// with .front() is only evaluated when the expectation fails, so an empty list is never
// dereferenced.
TEST_F(FrontDisplayServiceTest, StartsTheMatrixAndShowsDrawnFrames) {
    const auto frame = numbered_frame(77);
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        EXPECT_TRUE(fd->enabled);
        front_display_draw(fd, frame.data());
        kivo_delay_ms(10);
        EXPECT_TRUE(picture_is(frame, 100));
        EXPECT_FALSE(fd->send_in_progress);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_NE(result.log.find("[I][FrontDisplaySrv] \x1b[0mFront Display Service started\r\n"), std::string::npos)
        << result.log;
    EXPECT_TRUE(led_matrix_violations().empty()) << led_matrix_violations().front();
}

// Frame 2 starts an upload at once. Frames 3 to 5 each replace a single pending frame marked by
// need_update. So exactly two uploads follow, frame 2 and then frame 5, each of
// LED_DRIVER_FRAME_BYTES, and frames 3 and 4 never reach the matrix.
TEST_F(FrontDisplayServiceTest, NewestFrameWinsDuringAnUpload) {
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        front_display_draw(fd, numbered_frame(1).data());
        kivo_delay_ms(10);
        const uint64_t frames_before = led_matrix_frames();
        const uint64_t bytes_before = board_octospi_byte_count();
        // One upload starts; three frames arrive while it runs.
        front_display_draw(fd, numbered_frame(2).data());
        EXPECT_TRUE(fd->send_in_progress);
        front_display_draw(fd, numbered_frame(3).data());
        front_display_draw(fd, numbered_frame(4).data());
        front_display_draw(fd, numbered_frame(5).data());
        EXPECT_TRUE(fd->need_update);
        kivo_delay_ms(20);
        EXPECT_EQ(led_matrix_frames() - frames_before, 2u);
        EXPECT_EQ(board_octospi_byte_count() - bytes_before, 2u * LED_DRIVER_FRAME_BYTES);
        EXPECT_TRUE(picture_is(numbered_frame(5), 100));
        EXPECT_FALSE(fd->send_in_progress);
        EXPECT_FALSE(fd->need_update);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    // The matrix model must have counted no torn frames across the whole run.
    EXPECT_EQ(led_matrix_torn_frames(), 0u);
    EXPECT_TRUE(led_matrix_violations().empty()) << led_matrix_violations().front();
}

// Each ramp step lowers brightness by 8 from 100: 92 through 4, then 0 at the thirteenth step.
TEST_F(FrontDisplayServiceTest, BlankingStepsDownInThirteenStepsAndIgnoresFrames) {
    record_frames();
    uint64_t start_us = 0;
    const auto white = solid_frame(255, 255, 255);
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        front_display_draw(fd, white.data());
        kivo_delay_ms(10);
        start_us = sim_kernel_now_us();
        front_display_set_blanked(fd, true);
        // Waits for all thirteen steps plus less than one more period. Brightness is then 0, but
        // the timer is still due one more tick before it stops.
        kivo_delay_ms(13 * FRONT_DISPLAY_RAMP_PERIOD_MS + 8);
        EXPECT_EQ(fd->brightness_current, 0);
        EXPECT_TRUE(kivo_event_loop_timer_is_running(fd->transition_timer));
        kivo_delay_ms(FRONT_DISPLAY_RAMP_PERIOD_MS);
        EXPECT_FALSE(kivo_event_loop_timer_is_running(fd->transition_timer));
        // Frames drawn while blanked are dropped, not stored.
        front_display_draw(fd, numbered_frame(9).data());
        kivo_delay_ms(10);
        // Frame 9 would light pixel 9. The stored frame is still white and pixel 9 is dark, so the
        // frame was neither kept nor shown.
        EXPECT_EQ(std::memcmp(fd->last_frame, white.data(), white.size()), 0);
        EXPECT_EQ(shown_brightness(9, 0), 0);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(brightness_steps(start_us), (std::vector<int>{92, 84, 76, 68, 60, 52, 44, 36, 28, 20, 12, 4, 0}));
    // 14 entries: the white frame shown before blanking, plus the 13 steps.
    ASSERT_EQ(shown_.size(), 14u);
    // One step every 16 ms (each frame shown from the scan cycle after its upload).
    for(size_t i = 1; i < shown_.size(); i++) {
        // The checks assume a 16 ms ramp period. Step i must appear within 4 ms after start + 16
        // ms · i.
        const uint64_t due = start_us + 16000 * i;
        EXPECT_GE(shown_[i].time_us, due) << i;
        EXPECT_LT(shown_[i].time_us, due + 4000) << i;
    }
}

// After 40 ms two steps down have been shown, 92 and 84. Unblanking turns the ramp round from 84
// in steps of 8: 92, then 100, where it stops.
TEST_F(FrontDisplayServiceTest, UnblankingDuringTheRampTurnsItRound) {
    record_frames();
    uint64_t start_us = 0;
    const auto white = solid_frame(255, 255, 255);
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        front_display_draw(fd, white.data());
        kivo_delay_ms(10);
        start_us = sim_kernel_now_us();
        front_display_set_blanked(fd, true);
        kivo_delay_ms(40); // two steps down
        front_display_set_blanked(fd, false);
        kivo_delay_ms(100);
        EXPECT_FALSE(kivo_event_loop_timer_is_running(fd->transition_timer));
        EXPECT_EQ(fd->brightness_current, 100);
        EXPECT_TRUE(picture_is(white, 100));
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(brightness_steps(start_us), (std::vector<int>{92, 84, 92, 100}));
}

// Without a battery the service stays disabled. Drawn frames are only stored, with need_update
// set, and no OCTOSPI bytes are sent.
TEST_F(FrontDisplayServiceTest, FramesWaitForTheBatteryAndAnOnFromThePowerLine) {
    const auto result = run(false, [&](FrontDisplaySrv* fd) {
        EXPECT_FALSE(fd->enabled);
        front_display_draw(fd, numbered_frame(1).data());
        front_display_draw(fd, numbered_frame(2).data());
        kivo_delay_ms(20);
        EXPECT_EQ(board_octospi_byte_count(), 0u);
        EXPECT_TRUE(fd->need_update);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Disabled);

        // Someone pulls the power line low (Off while disabled: nothing to stop), then
        // lets go: the On starts the display with the latest stored frame.
        led_matrix_pull_power_low(true);
        kivo_delay_ms(5);
        EXPECT_FALSE(fd->enabled);
        led_matrix_pull_power_low(false);
        kivo_delay_ms(200);
        EXPECT_TRUE(fd->enabled);
        EXPECT_TRUE(picture_is(numbered_frame(2), 100));

        // Cut while running: the display stops; back on: it starts again and resends.
        led_matrix_pull_power_low(true);
        kivo_delay_ms(5);
        EXPECT_FALSE(fd->enabled);
        EXPECT_EQ(led_matrix_picture().status, LedMatrixStatus::Off);
        front_display_draw(fd, numbered_frame(3).data());
        led_matrix_pull_power_low(false);
        kivo_delay_ms(200);
        EXPECT_TRUE(fd->enabled);
        EXPECT_TRUE(picture_is(numbered_frame(3), 100));
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_TRUE(led_matrix_violations().empty()) << led_matrix_violations().front();
}

TEST_F(FrontDisplayServiceTest, BrightnessAppliesToTheStoredFrame) {
    const auto frame = numbered_frame(30);
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        front_display_draw(fd, frame.data());
        kivo_delay_ms(10);
        // A brightness change re-renders the stored frame without a new draw. Asking for 150 shows
        // the same as 100, so the value is capped.
        front_display_set_brightness(fd, FrontDisplayBrightness{40});
        kivo_delay_ms(10);
        EXPECT_TRUE(picture_is(frame, 40));
        front_display_set_brightness(fd, FrontDisplayBrightness{150});
        kivo_delay_ms(10);
        EXPECT_TRUE(picture_is(frame, 100));
    });
    EXPECT_EQ(result.status, 0) << result.log;
}

// The display test's colour bars through the service to the matrix and into the
// screens tool's pictures.
TEST_F(FrontDisplayServiceTest, ColourBarsReachThePictures) {
    const std::string dir = ::testing::TempDir() + "front_display_screens";
    // Clears earlier pictures so that only this run's output is counted.
    std::filesystem::remove_all(dir);
    SimScreens screens;
    std::string error;
    ASSERT_TRUE(screens.start(dir, error)) << error;
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    const auto result = run(true, [&](FrontDisplaySrv* fd) {
        // Patterns 0 to 4 are drawn 100 ms apart, and frame ends up holding the last one, which is
        // the one compared.
        for(uint32_t n = 0; n < 5; n++) {
            display_test_front_pattern(frame.data(), n);
            front_display_draw(fd, frame.data());
            kivo_delay_ms(100);
        }
        EXPECT_TRUE(picture_is(frame, 100));
        // Called inside body, while the simulation is still running.
        screens.finish();
    });
    ASSERT_EQ(result.status, 0) << result.log;
    ASSERT_EQ(screens.results().size(), 1u);
    EXPECT_EQ(screens.results()[0].name, "front");
    EXPECT_GE(screens.results()[0].pictures_written, 5u);
    SimImage png;
    ASSERT_TRUE(sim_png_read(dir + "/front-final.png", png));
    // The middle of each bar (9 columns of a 72-pixel row) in the magnified picture.
    const unsigned scale = png.width / FRONT_DISPLAY_WIDTH;
    const uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    for(unsigned bar = 0; bar < 8; bar++) {
        // Column bar·9+4 is the middle of a 9-column bar, and the half-scale sample lands in the
        // centre of its magnified pixel. For bar 2 at scale 10, column 22 becomes x 225, and row 5
        // becomes y 55.
        const unsigned x = (bar * 9 + 4) * scale + scale / 2;
        const unsigned y = 5 * scale + scale / 2;
        EXPECT_EQ(png.pixels[y * png.width + x], bars[bar]) << "bar " << bar;
    }
}

} // namespace
