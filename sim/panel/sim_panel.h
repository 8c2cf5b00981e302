#pragma once
// A panel model that produces pictures: the common face of the display models
// (the front LED matrix, the back OLED) towards what shows or saves their pictures
// (--screens, --view, the run report). Host code.
//
// A model owns one SimPanel, fills in its name and size once, registers it with
// sim_panel_register when it is attached to the board, and calls sim_panel_changed
// whenever the picture the panel shows has been updated (a new frame reached the
// glass). `pixels` then holds the picture the panel shows now: 0xRRGGBB per pixel,
// row by row, top left first, width * height entries. A panel that is off or blank
// shows black. The observers (one per tool) run synchronously in the model's
// context (usually a device event on the virtual clock); they must only copy the
// picture or note the time, never call into the firmware or block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimPanel {
    std::string name; // short name used in file names and the report: "front", "back"
    unsigned width = 0;
    unsigned height = 0;
    // The panel's refresh rate in Hz (how often the glass is redrawn); a live view
    // needs not draw faster than this.
    double refresh_hz = 60.0;
    std::vector<uint32_t> pixels; // 0xRRGGBB, width * height
    // Frames shown: new pictures that reached the glass since power-on (a frame that
    // repeats the previous picture still counts).
    uint64_t frames = 0;
    // Frames the panel showed damaged (torn, half written); a model that can tell
    // counts them here.
    uint64_t torn_frames = 0;
    // Virtual time (us) of the last sim_panel_changed.
    uint64_t changed_at_us = 0;
};

// Called with the panel whose picture changed and the virtual time in microseconds.
using SimPanelObserver = std::function<void(const SimPanel& panel, uint64_t time_us)>;

// Panels on the board, in registration order. Registering a panel twice is a no-op;
// sim_panel_unregister removes it (models call it when detached).
void sim_panel_register(SimPanel* panel);
void sim_panel_unregister(SimPanel* panel);
const std::vector<SimPanel*>& sim_panel_list();
// The registered panel of that name, or null.
SimPanel* sim_panel_find(const std::string& name);

// Observers see every change of every registered panel. Returns an id for removal.
int sim_panel_add_observer(SimPanelObserver observer);
void sim_panel_remove_observer(int id);
// Removes every panel and observer (a fresh board, a new test).
void sim_panel_reset();

// For models: the panel's pixels were updated and a frame was shown (counts it,
// stamps the time, tells every observer). `torn` counts the frame as damaged.
void sim_panel_changed(SimPanel* panel, uint64_t time_us, bool torn = false);
