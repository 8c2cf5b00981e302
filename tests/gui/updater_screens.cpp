/*
 * Counts every enter and exit of the updater's scenes by wrapping each real scene in a table of
 * its own, builds an updater executor around that table with back and front containers on the main
 * layer, and turns both simulated panels into byte buffers that tests compare with reference
 * pictures. Each Executor resets the shared counts, rebuilds the wrapped table, allocates the
 * scene manager over it and enters Install. Its destructor frees the manager, then the containers,
 * under the GUI lock. render_updater_screens gives every report list its own Executor inside one
 * gui_run and captures the panels once each list has settled.
 */
#include "updater_screens.h"

#include "panel/sim_panel.h"
#include "panel/sim_png.h"
#include "services/gui/modules/widget.h"

namespace {

// Shared by every Executor: each constructor zeroes it, the counted wrappers below add to it, and
// updater_scene_counts hands it out read-only.
SceneCounts counts;

// One instantiation per scene id gives each slot a plain function pointer; Id picks both the
// counter slot and the real scene the call is passed on to.
template <int Id>
void counted_enter(void* context) {
    counts.enters[Id]++;
    update_executor_scenes[Id]->enter_callback(context);
}
template <int Id>
void counted_exit(void* context) {
    counts.exits[Id]++;
    update_executor_scenes[Id]->exit_callback(context);
}
// Events are passed on without being counted; only enters and exits are tallied.
template <int Id>
bool counted_event(const SceneManagerEvent* event, void* context) {
    return update_executor_scenes[Id]->event_callback(event, context);
}

// Filled by the Executor constructor; each entry keeps the real scene's data_size, so the scene
// manager sizes scene data as it would for the real table.
Scene counted_scenes[UpdateExecutorSceneIdsCount];
// Pointers into counted_scenes, reinterpreted as the SceneArray the scene manager takes.
const Scene* counted_table[UpdateExecutorSceneIdsCount];

// Splits each packed pixel into three bytes, low byte first: 0x00112233 becomes 0x33, 0x22, 0x11,
// and the top byte is dropped.
std::vector<uint8_t> bgr_of(const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> out;
    out.reserve(pixels.size() * 3);
    for(uint32_t p : pixels) {
        out.push_back(uint8_t(p));
        out.push_back(uint8_t(p >> 8));
        out.push_back(uint8_t(p >> 16));
    }
    return out;
}

} // namespace

const SceneCounts& updater_scene_counts() {
    return counts;
}

Executor::Executor(Gui* gui) {
    // Zeroed before the scene manager exists, so the Install enter made at the end of the
    // constructor is counted as enters[Install] == 1.
    counts = {};
    counted_scenes[0] = {counted_enter<0>, counted_exit<0>, counted_event<0>, update_executor_scenes[0]->data_size};
    counted_scenes[1] = {counted_enter<1>, counted_exit<1>, counted_event<1>, update_executor_scenes[1]->data_size};
    counted_scenes[2] = {counted_enter<2>, counted_exit<2>, counted_event<2>, update_executor_scenes[2]->data_size};
    for(uint32_t i = 0; i < UpdateExecutorSceneIdsCount; i++) counted_table[i] = &counted_scenes[i];
    executor_.gui = gui;
    executor_.update_status = "";
    executor_.scene_manager = scene_manager_alloc(
        reinterpret_cast<const SceneArray*>(&counted_table), UpdateExecutorSceneIdsCount, &executor_);
    // Both containers are created under the GUI lock, and the destructor frees them under it too.
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    executor_.back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor_.front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(gui);
    // Install is entered only after both containers are set in executor_. This enter goes through
    // counted_enter, so it is counted.
    scene_manager_next_scene(executor_.scene_manager, UpdateExecutorSceneIdInstall);
}

Executor::~Executor() {
    // The scene manager is freed before the containers are.
    scene_manager_free(executor_.scene_manager);
    gui_lock(executor_.gui);
    widget_free(executor_.back_container);
    widget_free(executor_.front_container);
    gui_unlock(executor_.gui);
}

// Takes the same progress path the worker uses, with executor_ as its context, so scene choice and
// redraws follow from the reports alone.
void Executor::report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent) {
    update_executor_task_on_progress(status, stage, percent, &executor_);
}

uint32_t Executor::scene() const {
    return scene_manager_get_current_scene_id(executor_.scene_manager);
}

// Counts only the direct children of the back container, read under the GUI lock.
uint32_t Executor::back_views() {
    gui_lock(executor_.gui);
    uint32_t n = px_obj_get_child_count(&executor_.back_container->base);
    gui_unlock(executor_.gui);
    return n;
}

Panels panels_now() {
    return {bgr_of(sim_panel_find("back")->pixels), bgr_of(sim_panel_find("front")->pixels)};
}

// Samples the centre of each scale × scale cell. With scale 4, panel pixel (2, 1) reads PNG row
// 1·4+2 = 6 and column 2·4+2 = 10. The 0xFFFFFF mask clears the top byte before bgr_of. A PNG
// larger than width·scale by height·scale is still accepted.
bool panel_from_screens_png(const std::string& path, unsigned width, unsigned height, std::vector<uint8_t>& out) {
    SimImage png;
    if(!sim_png_read(path, png)) return false;
    const unsigned scale = sim_png_scale_for(width);
    if(png.width < width * scale || png.height < height * scale) return false;
    std::vector<uint32_t> pixels;
    for(unsigned y = 0; y < height; y++) {
        for(unsigned x = 0; x < width; x++) {
            pixels.push_back(png.pixels[size_t(y * scale + scale / 2) * png.width + x * scale + scale / 2] & 0xFFFFFF);
        }
    }
    out = bgr_of(pixels);
    return true;
}

// Each list gets a fresh Executor that is destroyed at the end of its iteration, after a 200 ms
// settle and a capture. The result is true only if the device run exited with 0 and every list
// produced a capture.
bool render_updater_screens(
    const std::filesystem::path& card,
    const std::vector<std::vector<ScreenReport>>& runs,
    std::vector<Panels>& out,
    std::string* log) {
    out.clear();
    const auto run = gui_run(card, [&](Gui* gui) {
        for(const auto& reports : runs) {
            Executor executor(gui);
            for(const ScreenReport& r : reports) executor.report(r.status.c_str(), r.stage, r.percent);
            gui_settle(200);
            out.push_back(panels_now());
        }
    });
    // The log is copied whether or not the run succeeded.
    if(log) *log = run.log;
    return run.status == 0 && out.size() == runs.size();
}
