// The back display from frame to glass: BackDisplaySrv, the SSD1320 driver and the
// panel model on the simulated board, in virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../hal/hal_test_support.h"
#include "drivers/ssd1320/ssd1320.h"
#include "kivo/rtos/rtos.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "kivo_hal/kivo_hal_spi.h"
#include "models/board/board_gpio.h"
#include "models/board/board_spi.h"
#include "models/oled/ssd1320_model.h"
#include "panel/sim_panel.h"
#include "services/back_display/back_display.h"
#include "services/back_display/back_display_i.h"
#include "system/display_test/display_test.h"

using pendrix::oled::Ssd1320Model;

namespace {

class BackDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        board_settings_reset();
        sim_panel_reset();
    }
};

// Starts "BackDisplaySrv" as the service table does and returns its record.
BackDisplaySrv* start_service(KivoThread** thread_out = nullptr) {
    // Runs back_display_srv on its own thread with a 4096-byte stack and no context argument, then
    // fetches the service through RECORD_BACK_DISPLAY. The thread is returned through thread_out
    // only when a pointer is given.
    KivoThread* thread = kivo_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    kivo_thread_start(thread);
    if(thread_out) *thread_out = thread;
    return static_cast<BackDisplaySrv*>(kivo_record_open(RECORD_BACK_DISPLAY));
}

// Truncates the model's frame period to whole milliseconds and adds one, so a wait of frame_ms
// always covers at least one full period. For example, a period of 8.4 ms gives 8 + 1 = 9 ms.
uint32_t frame_ms(const Ssd1320Model& model) {
    return uint32_t(model.frame_period_ns() / 1000000) + 1;
}

// The panel keeps four bits per pixel, so each 8-bit level is cut to its top nibble. 0x12 becomes
// 1 and 0xFE becomes 15. The tests compare glass_levels() against this result.
std::vector<uint8_t> expected_levels(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> levels(frame.size());
    for(size_t i = 0; i < frame.size(); i++) levels[i] = frame[i] >> 4;
    return levels;
}

// The bytes a driver sends, on an acquired bus with the controller selected.
void send(bool data, const std::vector<uint8_t>& bytes) {
    kivo_hal_gpio_write(&gpio_back_display_dc, data);
    kivo_hal_spi_bus_tx(&kivo_hal_spi_bus_handle_back_display, bytes.data(), bytes.size(), 100);
}

// Chip select is active low, so selecting writes 0. On selecting, DC is configured and the bus is
// taken before CS goes low. On deselecting, CS goes high before the bus is released, so the bus is
// never freed while the part is still selected.
void select_controller(bool selected) {
    if(selected) {
        kivo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullNo, GpioSpeedVeryHigh);
        kivo_hal_spi_acquire(&kivo_hal_spi_bus_handle_back_display);
    }
    kivo_hal_gpio_write(&gpio_back_display_cs, !selected);
    if(!selected) kivo_hal_spi_release(&kivo_hal_spi_bus_handle_back_display);
}

// Each byte the model receives is recorded together with whether the panel supply was on at that
// moment. This lets the test check the command order and the supply timing against each other.
TEST_F(BackDisplayTest, StartUpSendsTheControllerSequenceAndPowersThePanelInOrder) {
    Ssd1320Model model;
    struct Seen {
        bool data;
        uint8_t byte;
        bool supply;
    };
    std::vector<Seen> seen;
    // Starts at Idle so the check fails if the priority is never read.
    KivoThreadPriority priority = KivoThreadPriorityIdle;
    const auto run = hal_run(
        [&] {
            model.attach();
            model.set_trace([&](bool data, uint8_t byte) { seen.push_back({data, byte, model.supply_on()}); });
            KivoThread* thread = nullptr;
            start_service(&thread);
            // The service raised itself once started.
            priority = KivoThreadPriority(uxTaskPriorityGet((TaskHandle_t)kivo_thread_get_id(thread)));
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(model.errors().empty()) << model.errors().front();
    EXPECT_EQ(priority, KivoThreadPriorityHigh);

    // Commands in order; the clearing data is counted, not listed.
    std::vector<uint8_t> commands;
    // zeros counts the clearing data bytes. clear_at records how many commands had been sent when
    // the first data byte arrived.
    size_t zeros = 0, clear_at = 0;
    for(const Seen& s : seen) {
        if(s.data) {
            EXPECT_EQ(s.byte, 0);
            EXPECT_FALSE(s.supply) << "the panel RAM is cleared before the supply is on";
            // The post-increment tests the old count, so only the first data byte sets clear_at.
            if(zeros++ == 0) clear_at = commands.size();
        } else {
            commands.push_back(s.byte);
        }
    }
    const std::vector<uint8_t> expected = {
        0xAE, 0xD5, 0x22, 0xA8, 0x4F, 0xD3, 0x78, 0xA2, 0x00, 0xA1, 0xC0, 0xDA, 0x32, 0x81, 0x27, 0xBC, 0x10,
        0xD9, 0x42, 0xDB, 0x30, 0xAD, 0x10, 0xD8, 0xD5, 0xF0, 0x21, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D,
        0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F, 0x20, 0x00, 0xA4, 0xA6,
        0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F, // the clearing window
        0xAF, 0x81, 25};
    EXPECT_EQ(commands, expected);
    // The clearing pass is a fixed count of zero data bytes. No data other than zeros may be sent
    // during start-up.
    EXPECT_EQ(zeros, 6400u);
    // The clearing data must follow the window commands and come before the last three commands in
    // the list (0xAF, 0x81, 25). In other words, RAM is cleared before the display is switched on
    // and the contrast is set.
    EXPECT_EQ(clear_at, expected.size() - 3);
    // Display on only with the supply on; everything before it with the supply off.
    for(size_t i = 0; i < seen.size(); i++) {
        // At the 0xAF command the supply must be on, and it must have been off for every byte
        // before it.
        if(!seen[i].data && seen[i].byte == 0xAF) {
            EXPECT_TRUE(seen[i].supply);
            for(size_t j = 0; j < i; j++) EXPECT_FALSE(seen[j].supply) << j;
        }
    }
    EXPECT_TRUE(model.display_on());
    EXPECT_EQ(model.contrast(), 25);
}

TEST_F(BackDisplayTest, FramesComeBackFromThePanelAsTheirFourBitConversion) {
    // A fixed seed makes the noise frame the same on every run.
    std::mt19937 rng(12);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> first(BACK_DISPLAY_FRAME_SIZE, 0);
    first[0] = 0x12;
    first[1] = 0xFE;
    frames.push_back(first);
    std::vector<uint8_t> noise(BACK_DISPLAY_FRAME_SIZE);
    for(auto& b : noise) b = uint8_t(rng());
    frames.push_back(noise);
    std::vector<uint8_t> pattern(BACK_DISPLAY_FRAME_SIZE);
    display_test_back_pattern(pattern.data(), 7);
    frames.push_back(pattern);

    Ssd1320Model model;
    std::vector<std::vector<uint8_t>> shown;
    uint8_t first_byte = 0;
    const auto run = hal_run(
        [&] {
            model.attach();
            BackDisplaySrv* srv = start_service();
            for(const auto& frame : frames) {
                back_display_draw(srv, frame.data());
                // Three frame periods give the service time to wait for a refresh pulse, write the
                // frame and have it scanned out to the glass.
                kivo_delay_ms(3 * frame_ms(model));
                shown.push_back(model.glass_levels());
                // The raw RAM byte is only read for the first frame, whose first two pixels are
                // known.
                if(shown.size() == 1) first_byte = model.ram(0, 0);
            }
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(model.errors().empty()) << model.errors().front();
    // 0x12 >> 4 = 1 and 0xFE >> 4 = 15. The packed RAM byte 0xF1 therefore holds the second pixel
    // in its high nibble and the first pixel in its low nibble.
    EXPECT_EQ(first_byte, 0xF1);
    ASSERT_EQ(shown.size(), frames.size());
    for(size_t i = 0; i < frames.size(); i++) EXPECT_EQ(shown[i], expected_levels(frames[i])) << "frame " << i;
    EXPECT_EQ(model.panel().torn_frames, 0u);
    // The picture is white on black: level 15 full white, level 0 black.
    EXPECT_EQ(model.panel().pixels[0], 0u);
}

TEST_F(BackDisplayTest, OnlyTheNewestFrameIsWrittenAndOnlyOnARefreshPulse) {
    Ssd1320Model model;
    uint64_t written_after_two_draws = 0, written_idle = 0, written_before_pulse = 0;
    std::vector<uint8_t> shown;
    std::vector<uint8_t> a(BACK_DISPLAY_FRAME_SIZE, 0x50), b(BACK_DISPLAY_FRAME_SIZE, 0xA0);
    const auto run = hal_run(
        [&] {
            model.attach();
            BackDisplaySrv* srv = start_service();
            // Waits for start-up to finish so its writes are not counted.
            kivo_delay_ms(3 * frame_ms(model));
            // Right after a pulse: two frames, then nothing reaches the panel before
            // the next pulse.
            while(!board_gpio_level(&board_gpio_port_c, 5)) kivo_delay_us(20);
            kivo_delay_ms(2);
            const uint64_t before = model.data_bytes();
            back_display_draw(srv, a.data());
            back_display_draw(srv, b.data());
            // Half a frame after the draws nothing has been written, because the service holds the
            // frame until the next pulse.
            kivo_delay_ms(frame_ms(model) / 2);
            written_before_pulse = model.data_bytes() - before;
            kivo_delay_ms(2 * frame_ms(model));
            // Exactly 6400 data bytes means exactly one frame was written: frame a was replaced by
            // b before any pulse came.
            written_after_two_draws = model.data_bytes() - before;
            shown = model.glass_levels();
            // Pulses without a new frame write nothing.
            const uint64_t idle = model.data_bytes();
            // Ten idle periods bring ten pulses, and none of them may write, since no new frame is
            // pending.
            kivo_delay_ms(10 * frame_ms(model));
            written_idle = model.data_bytes() - idle;
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(written_before_pulse, 0u);
    EXPECT_EQ(written_after_two_draws, 6400u);
    EXPECT_EQ(shown, expected_levels(b));
    EXPECT_EQ(written_idle, 0u);
    // The run waits more than fifteen frame periods in total, so at least twelve refreshes must
    // have been counted.
    EXPECT_GE(model.refreshes(), 12u);
}

// Frames at every phase of the refresh: written on the pulse they never tear. The
// same frames written straight through the driver in the middle of a refresh do, so
// the model can tell.
TEST_F(BackDisplayTest, FramesWrittenOnThePulseNeverTear) {
    struct Case {
        bool through_service;
        bool torn_expected;
    };
    // The service case must show no tearing. The direct-driver case must tear, which shows the
    // model can detect tearing at all.
    for(const Case c : {Case{true, false}, Case{false, true}}) {
        // Each case builds its own model, so the panel registry from the previous case is cleared.
        sim_panel_reset();
        Ssd1320Model model;
        const auto run = hal_run(
            [&] {
                model.attach();
                BackDisplaySrv* srv = start_service();
                std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE);
                std::vector<uint8_t> panel_frame(BACK_DISPLAY_PANEL_FRAME_SIZE);
                for(uint32_t n = 0; n < 40; n++) {
                    display_test_back_pattern(frame.data(), n);
                    if(c.through_service) {
                        back_display_draw(srv, frame.data());
                        // The wait after each draw moves through the refresh phase. n = 0 waits
                        // 3000 µs, n = 1 waits 4700 µs, and n = 7 waits 3000 + 11900 % 11000 =
                        // 3900 µs.
                        kivo_delay_us(3000 + (n * 1700) % 11000);
                    } else {
                        while(!board_gpio_level(&board_gpio_port_c, 5)) kivo_delay_us(20);
                        // Starting 8 ms after the pulse puts the direct write in the middle of a
                        // refresh.
                        kivo_delay_ms(8);
                        // Performs the same 8-to-4-bit packing the service does, then draws
                        // through the driver without waiting for a pulse.
                        buffer_l8_to_l4(frame.data(), panel_frame.data(), BACK_DISPLAY_FRAME_SIZE);
                        ssd1320_draw(panel_frame.data());
                        kivo_delay_ms(frame_ms(model));
                    }
                }
                kivo_delay_ms(3 * frame_ms(model));
            },
            HalRunOptions{.full_init = true});
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_TRUE(model.errors().empty());
        // At least twenty frames must have been counted, so the tearing result is not based on
        // just a few frames.
        EXPECT_GE(model.panel().frames, 20u);
        if(c.torn_expected) {
            EXPECT_GT(model.panel().torn_frames, 0u);
        } else {
            EXPECT_EQ(model.panel().torn_frames, 0u);
        }
    }
}

TEST_F(BackDisplayTest, ContrastAndSleepReachThePanel) {
    Ssd1320Model model;
    uint8_t contrast = 0;
    // Each flag starts at the opposite of its expected value, so a step that never runs makes its
    // check fail.
    bool on_after_one = true, on_after_two = true, on_after_one_wake = true, on_after_wake = false;
    bool black_while_asleep = false;
    uint64_t refreshes_asleep = 1, written_asleep = 1;
    std::vector<uint8_t> shown_after_wake;
    std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE, 0xFF);
    const auto run = hal_run(
        [&] {
            model.attach();
            BackDisplaySrv* srv = start_service();
            back_display_set_contrast(srv, BackDisplayContrast{200});
            // One millisecond is given for the service to pass each request to the controller.
            kivo_delay_ms(1);
            contrast = model.contrast();
            back_display_sleep_mode(srv, true);
            kivo_delay_ms(1);
            on_after_one = model.display_on();
            // Two sleep requests followed by one wake leave one request still standing, so the
            // panel must stay off.
            back_display_sleep_mode(srv, true);
            back_display_sleep_mode(srv, false);
            kivo_delay_ms(1);
            on_after_one_wake = model.display_on(); // one party still asks for sleep
            // Asleep: no refresh, no pulse, the frame waits.
            const uint64_t refreshes = model.refreshes(), written = model.data_bytes();
            back_display_draw(srv, frame.data());
            kivo_delay_ms(10 * frame_ms(model));
            refreshes_asleep = model.refreshes() - refreshes;
            written_asleep = model.data_bytes() - written;
            black_while_asleep = true;
            // Every glass pixel must be black while asleep, which shows the pending frame was not
            // shown.
            for(uint32_t p : model.panel().pixels) black_while_asleep = black_while_asleep && p == 0;
            on_after_two = model.display_on();
            // The second wake releases the last sleep request. The frame drawn during sleep must
            // then appear.
            back_display_sleep_mode(srv, false);
            kivo_delay_ms(3 * frame_ms(model));
            on_after_wake = model.display_on();
            shown_after_wake = model.glass_levels();
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(contrast, 200);
    EXPECT_FALSE(on_after_one);
    EXPECT_FALSE(on_after_one_wake);
    EXPECT_FALSE(on_after_two);
    EXPECT_EQ(refreshes_asleep, 0u);
    EXPECT_EQ(written_asleep, 0u);
    EXPECT_TRUE(black_while_asleep);
    EXPECT_TRUE(on_after_wake);
    EXPECT_EQ(shown_after_wake, expected_levels(frame));
    EXPECT_TRUE(model.errors().empty());
}

// What the part does not accept is an error of the model, and the bytes are not acted on.
TEST_F(BackDisplayTest, ThePanelRefusesWhatThePartRefuses) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::vector<uint8_t>>> transfers;
        const char* error;
    };
    const Case cases[] = {
        {"unknown command", {{false, {0x5A}}}, "unknown command 0x5A"},
        {"column window past the RAM", {{false, {0x21, 0x00, 0x50}}}, "column window 0x00..0x50"},
        {"row window past the RAM", {{false, {0x22, 0x00, 0xA0}}}, "row window 0x00..0xA0"},
        {"reversed window", {{false, {0x21, 0x10, 0x05}}}, "column window 0x10..0x05"},
        {"data before the parameters", {{false, {0x81}}, {true, {0x11}}}, "display data while command 0x81"},
        {"multiplex ratio too small", {{false, {0xA8, 0x05}}}, "multiplex ratio 0x05"},
        {"locked", {{false, {0xFD, 0x16, 0xAF}}}, "command 0xAF while the command lock is set"},
        {"addressing mode", {{false, {0x20, 0x02}}}, "addressing mode 0x02"},
    };
    // Each refused transfer runs on a fresh model, so the first error recorded belongs to this
    // case.
    for(const Case& c : cases) {
        sim_panel_reset();
        Ssd1320Model model;
        // 0xEE is a marker value; reaching the corner check with it still in place means the RAM
        // was never read.
        uint8_t corner = 0xEE;
        const auto run = hal_run(
            [&] {
                model.attach();
                select_controller(true);
                // Sets the window to the whole RAM first, which puts the write pointer at the top
                // left before the refused bytes are sent.
                send(false, {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F});
                for(const auto& [data, bytes] : c.transfers) send(data, bytes);
                // A refused window leaves the pointer where it was: at the top left.
                send(false, {0xE3});
                send(true, {0x77});
                select_controller(false);
                corner = model.ram(0, 0);
            },
            HalRunOptions{.full_init = true});
        ASSERT_EQ(run.status, 0) << c.name;
        ASSERT_FALSE(model.errors().empty()) << c.name;
        EXPECT_NE(model.errors().front().find(c.error), std::string::npos) << c.name << ": " << model.errors().front();
        // These two cases are excluded from the corner check. In every other case the refused
        // bytes must not move the pointer, so the single data byte 0x77 must land at row 0, column
        // 0.
        if(std::string(c.name) != "locked" && std::string(c.name) != "data before the parameters") {
            EXPECT_EQ(corner, 0x77) << c.name;
        }
    }
}

// Data walks the column and row window in the addressing mode and wraps inside it.
TEST_F(BackDisplayTest, DisplayDataFillsTheAddressWindow) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<std::pair<unsigned, unsigned>> order; // (row, column) of bytes 1, 2, ...
    };
    const Case cases[] = {
        {"horizontal", 0x00, {{5, 2}, {5, 3}, {6, 2}, {6, 3}}},
        {"vertical", 0x01, {{5, 2}, {6, 2}, {5, 3}, {6, 3}}},
    };
    for(const Case& c : cases) {
        sim_panel_reset();
        Ssd1320Model model;
        const auto run = hal_run(
            [&] {
                model.attach();
                select_controller(true);
                // Columns 2 to 3 and rows 5 to 6 form a 2 × 2 window, so four bytes fill it and
                // the fifth wraps back to the start.
                send(false, {0x20, c.mode, 0x21, 0x02, 0x03, 0x22, 0x05, 0x06});
                send(true, {1, 2, 3, 4, 5, 6}); // 5 and 6 wrap to the window's start
                select_controller(false);
            },
            HalRunOptions{.full_init = true});
        ASSERT_EQ(run.status, 0) << c.name;
        EXPECT_TRUE(model.errors().empty()) << c.name;
        // Bytes 5 and 6 overwrite the cells of bytes 1 and 2. Bytes 3 and 4 keep their cells, and
        // the order of the cells shows the addressing mode.
        EXPECT_EQ(model.ram(c.order[0].first, c.order[0].second), 5) << c.name;
        EXPECT_EQ(model.ram(c.order[1].first, c.order[1].second), 6) << c.name;
        EXPECT_EQ(model.ram(c.order[2].first, c.order[2].second), 3) << c.name;
        EXPECT_EQ(model.ram(c.order[3].first, c.order[3].second), 4) << c.name;
        // The cells just left of, right of and below the window must stay zero, which shows the
        // wrap stays inside the window.
        EXPECT_EQ(model.ram(5, 1), 0) << c.name;
        EXPECT_EQ(model.ram(5, 4), 0) << c.name;
        EXPECT_EQ(model.ram(7, 2), 0) << c.name;
        EXPECT_EQ(model.data_bytes(), 6u) << c.name;
    }
}

TEST_F(BackDisplayTest, ThePanelRefusesASerialClockAboveItsLimit) {
    Ssd1320Model model;
    const auto run = hal_run(
        [&] {
            model.attach();
            select_controller(true);
            BoardSpiConfig config = board_spi_fw_config(&board_spi1);
            config.prescaler = 1; // 16 MHz
            // The prescaler is changed after selecting the controller, so the next transfer runs
            // at the faster clock.
            board_spi_fw_configure(&board_spi1, &config);
            send(false, {0xE3});
            select_controller(false);
        },
        HalRunOptions{.full_init = true});
    ASSERT_EQ(run.status, 0);
    // Exactly one error: the clock is refused once, and the byte sent does not raise a second
    // error.
    ASSERT_EQ(model.errors().size(), 1u);
    EXPECT_NE(model.errors()[0].find("above the part's 10 MHz"), std::string::npos);
}

TEST_F(BackDisplayTest, MisuseStopsTheSystem) {
    // These three tables are handed to ssd1320_run_table, each broken in the way its case name
    // states: a length byte above 15, no end marker, and an entry that runs past the end of the
    // table.
    static const uint8_t long_entry[] = {0x10, 0xAE, 0xFF};
    static const uint8_t no_end[] = {0x00, 0xAE};
    static const uint8_t short_entry[] = {0x03, 0xD8, 0xD5};
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* text;
    };
    const Case cases[] = {
        {"length above 15", [] { ssd1320_run_table(long_entry, sizeof(long_entry)); }, "kivo_check failed"},
        {"no end marker", [] { ssd1320_run_table(no_end, sizeof(no_end)); }, "kivo_check failed"},
        {"entry past the end", [] { ssd1320_run_table(short_entry, sizeof(short_entry)); }, "kivo_check failed"},
        {"null frame",
         [] {
             BackDisplaySrv* srv = start_service();
             back_display_draw(srv, nullptr);
         },
         "kivo_assert failed"},
        {"null service", [] { back_display_draw(nullptr, nullptr); }, "kivo_assert failed"},
        {"waking a panel nobody put to sleep",
         [] {
             BackDisplaySrv* srv = start_service();
             back_display_sleep_mode(srv, false);
         },
         "kivo_check failed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each body runs in a death-test child process. It must exit with SIM_KERNEL_EXIT_CRASH,
        // and its stderr output must contain the text of the failed check.
        EXPECT_EXIT(hal_run_and_exit(c.body, HalRunOptions{.full_init = true, .echo_stderr = true}),
                    ::testing::ExitedWithCode(SIM_KERNEL_EXIT_CRASH), c.text);
    }
}

} // namespace
