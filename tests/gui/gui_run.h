#pragma once
// The GUI on the simulated device: storage, power (with the charger and battery
// models), both display services (with the OLED and LED matrix models) and the GUI
// service, started as the service table starts them; the test body runs in a
// firmware thread with the record "gui" open. Virtual time only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kivo/core/log.h"
#include "services/gui/gui_i.h"

// A fresh directory for a test's card, removed at destruction.
class TestDir {
public:
    TestDir();
    ~TestDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct GuiRunResult {
    int status = -1;
    std::string log;
};

struct GuiRunOptions {
    bool start_gui = true; // false: the body starts what it needs itself
    KivoLogLevel log_level = KivoLogLevelDefault;
};

// `card` is a directory that holds ext/ and bkp/ (created when missing).
GuiRunResult gui_run(
    const std::filesystem::path& card,
    const std::function<void(Gui*)>& body,
    const GuiRunOptions& options = {});

// What the panels showed last: the back glass's grey levels (0..15) and the front
// matrix's PWM values (red, green, blue per pixel), copied when the run ends.
const std::vector<uint8_t>& gui_run_back_levels();
const std::vector<uint16_t>& gui_run_front_pwm();

// Runs `fn` under the GUI lock.
void gui_locked(Gui* gui, const std::function<void()>& fn);
// Lets the GUI render and flush (and the panels show) for `ms` of virtual time.
void gui_settle(uint32_t ms = 100);
