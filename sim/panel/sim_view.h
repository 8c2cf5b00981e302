#pragma once
// --view: the panels drawn live at the top of the terminal with 24-bit colour
// half-block characters (two panel rows a text line), the log scrolling below them.
// A panel that does not fit is shown reduced by a whole factor (averaged pixels).
// Redraws follow the panels' changes, at most at the fastest panel's refresh rate
// and 30 times a wall-clock second. Host code.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "panel/sim_panel.h"

class SimView {
public:
    // Takes the top of the terminal on `fd`; false (and nothing drawn) when `fd` is
    // not a terminal.
    bool start(int fd);
    // Draws the last pictures, gives the whole terminal back to the log.
    void finish();
    bool active() const { return active_; }

    // The text that draws `panel` reduced by `factor` at terminal line `top` (tests).
    static std::string render(const SimPanel& panel, unsigned factor, unsigned top);

private:
    struct Placement {
        const SimPanel* panel;
        unsigned factor; // shown reduced by this
        unsigned top; // terminal line of the title, 1-based
    };
    void on_change(const SimPanel& panel, uint64_t time_us);
    void layout();
    void draw(bool force);

    std::vector<Placement> placements_;
    bool active_ = false;
    int fd_ = -1;
    int observer_ = 0;
    unsigned rows_ = 24;
    unsigned cols_ = 80;
    unsigned view_rows_ = 0;
    bool dirty_ = false;
    size_t laid_out_panels_ = 0;
    std::chrono::steady_clock::time_point last_draw_{};
};
