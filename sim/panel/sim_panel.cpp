/*
 * Keeps the process-wide list of registered panels and the list of observers, and passes each
 * panel change on to the observers. Both lists live in function-local statics that are created on
 * first use. Models call sim_panel_changed after updating pixels, and the observers run
 * synchronously inside that call, in the order they were added.
 */
#include "panel/sim_panel.h"

#include <algorithm>
#include <utility>

namespace {
std::vector<SimPanel*>& panels() {
    static std::vector<SimPanel*> list;
    return list;
}

struct Observers {
    // Ids start at 1 and only grow, so 0 never names an observer and callers can use it to mean
    // "none".
    int next_id = 1;
    std::vector<std::pair<int, SimPanelObserver>> list;
};

Observers& observers() {
    static Observers o;
    return o;
}
} // namespace

void sim_panel_register(SimPanel* panel) {
    auto& list = panels();
    if(std::find(list.begin(), list.end(), panel) == list.end()) list.push_back(panel);
}

void sim_panel_unregister(SimPanel* panel) {
    auto& list = panels();
    list.erase(std::remove(list.begin(), list.end(), panel), list.end());
}

const std::vector<SimPanel*>& sim_panel_list() {
    return panels();
}

SimPanel* sim_panel_find(const std::string& name) {
    for(SimPanel* p : panels())
        if(p->name == name) return p;
    return nullptr;
}

int sim_panel_add_observer(SimPanelObserver observer) {
    Observers& o = observers();
    int id = o.next_id++;
    o.list.emplace_back(id, std::move(observer));
    return id;
}

void sim_panel_remove_observer(int id) {
    auto& list = observers().list;
    list.erase(
        std::remove_if(list.begin(), list.end(), [id](const auto& entry) { return entry.first == id; }), list.end());
}

void sim_panel_reset() {
    panels().clear();
    observers().list.clear();
}

void sim_panel_changed(SimPanel* panel, uint64_t time_us, bool torn) {
    panel->frames++;
    if(torn) panel->torn_frames++;
    panel->changed_at_us = time_us;
    for(auto& entry : observers().list) entry.second(*panel, time_us);
}
