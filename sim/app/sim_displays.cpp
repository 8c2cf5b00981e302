/*
 * Sets up the simulated device's displays around a run and offers a firmware main that adds the
 * display test. SimDisplays keeps the back OLED model, the screen recorder and the terminal view
 * in a hidden Impl. attach wires the back model and the front LED matrix to the board, then starts
 * the recorder and the view only when the options ask for them. finish stops the recorder and the
 * view, collects each panel's figures, and detaches the two models in the reverse of the order
 * attach used.
 */
#include "sim_displays.h"

#include <unistd.h>

#include <cstdio>

#include "kivo/core/thread.h"
#include "kivo/kivo.h"
#include "kivo_hal/kivo_hal.h"
#include "models/led_matrix/led_matrix.h"
#include "models/oled/ssd1320_model.h"
#include "panel/sim_panel.h"
#include "panel/sim_screens.h"
#include "panel/sim_view.h"
#include "system/display_test/display_test.h"
#include "target/src/main.h"

// recording is set only after screens.start succeeded, so finish asks the recorder to finish only
// when it actually ran.
struct SimDisplays::Impl {
    pendrix::oled::Ssd1320Model back;
    SimScreens screens;
    SimView view;
    bool recording = false;
};

SimDisplays::SimDisplays() : impl_(std::make_unique<Impl>()) {}
SimDisplays::~SimDisplays() = default;

bool SimDisplays::attach(const SimOptions& options, std::string& error) {
    // Error lines from the back panel model go to stderr with the same program prefix that the
    // rest of the simulator uses.
    impl_->back.set_error_handler([](const std::string& line) { std::fprintf(stderr, "pendrix-sim: %s\n", line.c_str()); });
    impl_->back.attach();
    led_matrix_attach();
    if(!options.screens.empty()) {
        if(!impl_->screens.start(options.screens, error)) return false;
        impl_->recording = true;
    }
    if(options.view) impl_->view.start(STDOUT_FILENO);
    return true;
}

bool SimDisplays::viewing() const {
    return impl_->view.active();
}

void SimDisplays::finish(SimRunFigures& figures) {
    if(impl_->recording) {
        impl_->screens.finish();
        for(const std::string& e : impl_->screens.errors()) std::fprintf(stderr, "pendrix-sim: %s\n", e.c_str());
    }
    impl_->view.finish();
    // Frame counts come from each panel itself. The picture, sheet and pictures_written come from
    // the recorder result with the same panel name, and a panel with no matching result keeps
    // SimDisplayFigures' defaults for them.
    for(const SimPanel* panel : sim_panel_list()) {
        SimDisplayFigures d;
        d.name = panel->name;
        d.frames = panel->frames;
        d.torn_frames = panel->torn_frames;
        for(const auto& r : impl_->screens.results())
            if(r.name == panel->name) {
                d.picture = r.final_picture;
                d.sheet = r.sheet;
                d.pictures_written = r.pictures_written;
            }
        figures.displays.push_back(d);
    }
    // Rule violations that the front matrix model collected are printed before it leaves the
    // board.
    for(const std::string& v : led_matrix_violations()) std::fprintf(stderr, "pendrix-sim: front matrix: %s\n", v.c_str());
    led_matrix_detach();
    impl_->back.detach();
}

void sim_display_test_main(void*) {
    // As the firmware's main, with the display test beside the services.
    kivo_init();
    kivo_hal_init_early();
    // The same start-up as the firmware's main: an Init thread with a 4096-byte stack at Init
    // priority. The display test thread is added at Low priority, and kivo_run then hands control
    // to the scheduler.
    KivoThread* init = kivo_thread_alloc_ex("Init", 4096, init_task, nullptr);
    kivo_thread_set_priority(init, KivoThreadPriorityInit);
    kivo_thread_start(init);
    KivoThread* test = kivo_thread_alloc_ex(DISPLAY_TEST_THREAD_NAME, DISPLAY_TEST_STACK_SIZE, display_test_app, nullptr);
    kivo_thread_set_priority(test, KivoThreadPriorityLow);
    kivo_thread_start(test);
    kivo_run();
}
