/*
 * Runs one simulated device session against a card directory. It resets board and panel state,
 * creates the battery, charger and back OLED models, and configures the card root. It then runs
 * firmware that starts the power, back display and front display services, plus the GUI service
 * when asked, before calling the test body. After the body returns, the back display levels and
 * front LED PWM are copied into file-scope vectors. The getters return those copies until the next
 * run replaces them.
 */
#include "gui_run.h"

#include <stdlib.h>

#include "card/card.h"
#include "firmware_run.h"
#include "kivo/core/kernel.h"
#include "kivo/core/record.h"
#include "kivo/core/thread.h"
#include "models/board/board.h"
#include "models/board/board_settings.h"
#include "models/charger/battery_model.h"
#include "models/charger/charger_model.h"
#include "models/led_matrix/led_matrix.h"
#include "models/oled/ssd1320_model.h"
#include "panel/sim_panel.h"
#include "services/back_display/back_display.h"
#include "services/front_display/front_display.h"
#include "services/power/power_service/power.h"

namespace {

// These keep the last completed run's output and are written only after the body returns.
std::vector<uint8_t> back_levels;
std::vector<uint16_t> front_pwm;

void start_service(const char* name, const char* appid, uint32_t stack, KivoThreadCallback entry) {
    KivoThread* thread = kivo_thread_alloc_service(name, stack, entry, nullptr);
    kivo_thread_set_appid(thread, appid);
    kivo_thread_start(thread);
}

} // namespace

TestDir::TestDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer from data().
    std::string pattern = (std::filesystem::temp_directory_path() / "pendrix-gui-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    // On failure the path stays empty, so the destructor removes nothing.
    path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

TestDir::~TestDir() {
    std::error_code error;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    if(!path_.empty()) std::filesystem::remove_all(path_, error);
}

GuiRunResult gui_run(
    const std::filesystem::path& card,
    const std::function<void(Gui*)>& body,
    const GuiRunOptions& options) {
    std::filesystem::create_directories(card / "ext");
    std::filesystem::create_directories(card / "bkp");
    board_settings_reset();
    sim_panel_reset();
    board_settings().log_sink = [](const uint8_t*, size_t) {};
    // These models live on this stack frame and must outlive the firmware run, so they are
    // detached before gui_run returns.
    pendrix::power::BatteryModel battery;
    pendrix::power::ChargerModel charger(battery);
    pendrix::oled::Ssd1320Model back;
    board_power_on();
    PendrixCardSettings card_settings;
    card_settings.root = card.string();
    pendrix_card_configure(card_settings);

    // Each run is a fresh device: the library starts from nothing.
    px_abandon();
    GuiRunResult result;
    test_support::FirmwareRunOptions run_options;
    run_options.hal_init = true;
    run_options.body_stack = 32768;
    run_options.log_level = options.log_level;
    result.status = test_support::run_firmware(
        [&] {
            charger.attach();
            back.attach();
            led_matrix_attach();
            start_service("PowerSrv", "power_srv", 2048, power_srv_app);
            start_service("BackDisplaySrv", "back_display", 4096, back_display_srv);
            start_service("FrontDisplaySrv", "front_display", 4096, front_display_srv);
            if(options.start_gui) start_service("Gui", "gui", 8192, gui_srv);
            // The gui is null when start_gui is false, and body must accept that.
            Gui* gui = options.start_gui ? static_cast<Gui*>(kivo_record_open(RECORD_GUI)) : nullptr;
            body(gui);
            back_levels = back.glass_levels();
            const LedMatrixPicture& picture = led_matrix_picture();
            // Flattens the 3-D pwm array in row-major order; for example, an array of 2×3×4
            // entries gives 24 values.
            front_pwm.assign(&picture.pwm[0][0][0], &picture.pwm[0][0][0] + sizeof(picture.pwm) / sizeof(uint16_t));
            charger.detach();
        },
        &result.log,
        run_options);
    // Clearing the library again leaves no state behind for the next run.
    px_abandon();
    led_matrix_detach();
    back.detach();
    board_power_off();
    return result;
}

const std::vector<uint8_t>& gui_run_back_levels() {
    return back_levels;
}

const std::vector<uint16_t>& gui_run_front_pwm() {
    return front_pwm;
}

void gui_locked(Gui* gui, const std::function<void()>& fn) {
    gui_lock(gui);
    fn();
    gui_unlock(gui);
}

void gui_settle(uint32_t ms) {
    kivo_delay_ms(ms);
}
