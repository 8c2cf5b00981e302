#pragma once
// The updater's screens in a test: an executor without a task (the containers, the
// scene manager over the updater's scenes, counted) fed with progress reports as
// the worker feeds it, and the pictures the panel models show. Runs inside gui_run.
#include <cstdint>
#include <string>
#include <vector>

#include "gui_run.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"
#include "system/updater/update_executor/update_executor.h"

// Enters and exits per scene since the last Executor was made.
struct SceneCounts {
    int enters[UpdateExecutorSceneIdsCount] = {};
    int exits[UpdateExecutorSceneIdsCount] = {};
};
const SceneCounts& updater_scene_counts();

class Executor {
public:
    explicit Executor(Gui* gui);
    ~Executor();
    void report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent);
    uint32_t scene() const;
    UpdateExecutor* get() { return &executor_; }
    // Views directly in the back container.
    uint32_t back_views();

private:
    UpdateExecutor executor_{};
};

// What both panels show now, in the library's RGB888 memory order (blue, green, red).
struct Panels {
    std::vector<uint8_t> back, front;
};
Panels panels_now();

// The panel picture of a --screens PNG (magnified with a grid) in the same form;
// false when it cannot be read or has another size.
bool panel_from_screens_png(const std::string& path, unsigned width, unsigned height, std::vector<uint8_t>& out);

struct ScreenReport {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};
// Renders, one after the other on one fresh device over `card`, the screens after
// each list of reports (each on an executor of its own); false when the device run
// failed (its log in `log`, when given).
bool render_updater_screens(
    const std::filesystem::path& card,
    const std::vector<std::vector<ScreenReport>>& runs,
    std::vector<Panels>& out,
    std::string* log = nullptr);
