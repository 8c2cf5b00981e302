#pragma once
// The displays of the simulated device: the panel models on the board, --screens,
// --view and --display-test. Host code.
#include <memory>
#include <string>
#include <vector>

#include "sim_options.h"
#include "sim_run_record.h"

class SimDisplays {
public:
    SimDisplays();
    ~SimDisplays();
    // Before the run, after board_power_on: the panel models, the screen recorder and
    // the terminal view as the options ask. False with `error` when --screens cannot
    // use its directory.
    bool attach(const SimOptions& options, std::string& error);
    // After the run: final pictures and contact sheets, the view gives the terminal
    // back, the models leave the board. Adds each display's figures.
    void finish(SimRunFigures& figures);
    // Whether the terminal view draws (then the log scrolls below it).
    bool viewing() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The firmware's main with the display test thread beside the services.
void sim_display_test_main(void* context);
