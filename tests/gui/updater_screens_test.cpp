// The updater's screens on the simulated device, as the panels show them: the
// executor's progress path (scene choice, scenes, view modules, theme, fonts, the
// display services and the panel models) driven with progress reports, compared
// with the reference pictures in data/, and the scene moves behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "anim_encode.h"
#include "updater_screens.h"
#include "gui_picture.h"
#include "gui_run.h"
#include "kivo/core/kernel.h"
#include "kivo/core/thread.h"
#include "panel/sim_panel.h"
#include "services/gui/modules/widget.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"
#include "system/updater/update_executor/update_executor.h"

namespace {

void expect_panels(const Panels& panels, const std::string& name) {
    ASSERT_EQ(panels.back.size(), 160u * 80u * 3u);
    ASSERT_EQ(panels.front.size(), 72u * 16u * 3u);
    expect_gui_picture(panels.back.data(), 160, 80, true, "screens_" + name + "_back");
    expect_gui_picture(panels.front.data(), 72, 16, true, "screens_" + name + "_front");
}

// A spinner file: a dot that goes round a ring, one frame per second so that the
// first frame is still up a moment after the scene appears.
void write_spinner(const std::filesystem::path& path, int size) {
    anim_tool::Animation anim;
    anim.width = size;
    anim.height = size;
    anim.fps = 1;
    for(int f = 0; f < 4; f++) {
        anim_tool::Frame frame;
        frame.rgb.assign(size_t(size * size * 3), 0);
        const double angle = f * M_PI / 2;
        const double c = (size - 1) / 2.0, r = size / 2.0 - 1.5;
        for(int y = 0; y < size; y++) {
            for(int x = 0; x < size; x++) {
                const double d = std::hypot(x - c, y - c);
                const bool ring = std::fabs(d - r) < 0.8;
                const bool head = std::hypot(x - (c + r * std::cos(angle)), y - (c + r * std::sin(angle))) < 1.6;
                const uint8_t level = head ? 0xFF : ring ? 0x40 : 0;
                for(int k = 0; k < 3; k++) frame.rgb[size_t((y * size + x) * 3 + k)] = level;
            }
        }
        anim.frames.push_back(frame);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(anim_tool::encode(anim, &bytes, &error)) << error;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

std::string card_path(const std::filesystem::path& card, const char* device_path) {
    return (card / (device_path + 1)).string(); // "/ext/..." -> card/ext/...
}

struct Report {
    const char* status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

// A report on a thread of its own, as the worker makes it; `done_after_ms` is how
// long the report held that thread.
struct ReportThread {
    Executor* executor;
    Report report;
    uint32_t done_after_ms = 0;
    static int32_t run(void* context) {
        auto* self = static_cast<ReportThread*>(context);
        const uint32_t start = kivo_get_tick();
        self->executor->report(self->report.status, self->report.stage, self->report.percent);
        self->done_after_ms = kivo_get_tick() - start;
        return 0;
    }
};

class UpdaterScreensTest : public ::testing::Test {
protected:
    TestDir dir;
};

const std::string kErrorText =
    std::string(update_task_get_error_message(UpdateExecutorTaskStageFlashWrite, 42)) + "\n#[3-42]";

// The Install screen at its percentages and the Fail screen after an error, against
// the references; then what the scene moves were.
TEST_F(UpdaterScreensTest, InstallAndFailScreensMatchTheReferences) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        uint32_t scene;
        int install_enters, install_exits, fail_enters;
    };
    const std::vector<Case> cases = {
        // 0 %: "(0%)", "0%" and empty bars.
        {"install_0", {{"Reading manifest", UpdateExecutorTaskStageReadManifest, 0}},
         UpdateExecutorSceneIdInstall, 1, 0, 0},
        // Repeated reports of one stage only refresh Install.
        {"install_42",
         {{"Writing flash", UpdateExecutorTaskStageFlashWrite, 10},
          {"Writing flash", UpdateExecutorTaskStageFlashWrite, 30},
          {"Writing flash", UpdateExecutorTaskStageProgress, 42}},
         UpdateExecutorSceneIdInstall, 1, 0, 0},
        {"install_100", {{"Unpacking resources", UpdateExecutorTaskStageResourcesFileUnpack, 100}},
         UpdateExecutorSceneIdInstall, 1, 0, 0},
        // An error while Install is current: Install leaves, Fail shows the text.
        {"fail",
         {{"Writing flash", UpdateExecutorTaskStageFlashWrite, 42},
          {kErrorText.c_str(), UpdateExecutorTaskStageError, 42}},
         UpdateExecutorSceneIdFail, 1, 1, 1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panels panels;
        SceneCounts seen;
        uint32_t scene = 0, back_views = 0;
        const auto run = gui_run(dir.path(), [&](Gui* gui) {
            Executor executor(gui);
            for(const Report& r : c.reports) executor.report(r.status, r.stage, r.percent);
            gui_settle(200);
            panels = panels_now();
            scene = executor.scene();
            seen = updater_scene_counts();
            back_views = executor.back_views();
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(scene, c.scene);
        EXPECT_EQ(seen.enters[UpdateExecutorSceneIdInstall], c.install_enters);
        EXPECT_EQ(seen.exits[UpdateExecutorSceneIdInstall], c.install_exits);
        EXPECT_EQ(seen.enters[UpdateExecutorSceneIdFail], c.fail_enters);
        EXPECT_EQ(back_views, 1u); // one scene's view at a time
        expect_panels(panels, c.name);
    }
}

// Success: the Completed report holds its thread for 1.5 s without the GUI lock
// (the spinners turn meanwhile); the first spinner frame, or the load-error icon
// when the spinner files are missing.
TEST_F(UpdaterScreensTest, SuccessHoldsTheReportWhileTheSpinnersTurn) {
    struct Case {
        const char* name;
        bool spinners;
    };
    for(const Case& c : {Case{"success", true}, Case{"success_no_spinner", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "ext");
        if(c.spinners) {
            write_spinner(card_path(dir.path(), UPDATE_EXECUTOR_SPINNER_BACK), 16);
            write_spinner(card_path(dir.path(), UPDATE_EXECUTOR_SPINNER_FRONT), 8);
        }
        Panels first, later;
        ReportThread reporter{};
        uint32_t scene = 0;
        const auto run = gui_run(dir.path(), [&](Gui* gui) {
            Executor executor(gui);
            executor.report("Unpacking resources", UpdateExecutorTaskStageResourcesFileUnpack, 99);
            reporter.executor = &executor;
            reporter.report = {"Restarting...", UpdateExecutorTaskStageCompleted, 100};
            KivoThread* thread = kivo_thread_alloc_ex("UpdateWorker", 4096, ReportThread::run, &reporter);
            kivo_thread_start(thread);
            gui_settle(200);
            first = panels_now();
            gui_settle(1100);
            later = panels_now();
            kivo_thread_join(thread);
            kivo_thread_free(thread);
            scene = executor.scene();
        });
        ASSERT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(scene, UpdateExecutorSceneIdSuccess);
        EXPECT_GE(reporter.done_after_ms, UPDATE_EXECUTOR_SUCCESS_HOLD_MS);
        EXPECT_LT(reporter.done_after_ms, UPDATE_EXECUTOR_SUCCESS_HOLD_MS + 100);
        // The spinners turned while the report was held; a missing file stays still.
        EXPECT_EQ(first.back != later.back, c.spinners);
        EXPECT_EQ(first.front != later.front, c.spinners);
        expect_panels(first, c.name);
    }
}

// A report that changes nothing on the screens sends no new frame to the panels;
// one that changes the percentage does.
TEST_F(UpdaterScreensTest, UnchangedReportsCostNoFrames) {
    uint64_t settled = 0, after_same = 0, after_new = 0;
    const auto run = gui_run(dir.path(), [&](Gui* gui) {
        Executor executor(gui);
        executor.report("Writing flash", UpdateExecutorTaskStageFlashWrite, 42);
        gui_settle(200);
        settled = sim_panel_find("back")->frames;
        for(int i = 0; i < 5; i++) {
            executor.report("Writing flash", UpdateExecutorTaskStageProgress, 42);
            gui_settle(50);
        }
        after_same = sim_panel_find("back")->frames;
        executor.report("Writing flash", UpdateExecutorTaskStageProgress, 43);
        gui_settle(200);
        after_new = sim_panel_find("back")->frames;
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(after_same, settled);
    EXPECT_GT(after_new, after_same);
}

// The service itself on a card without an update: it stops on the Fail screen with
// the task's text, the same picture the scenes give for that text; stopped, it
// takes its views and containers off the main layer.
TEST_F(UpdaterScreensTest, ServiceShowsTheFailureAndLeavesNothingWhenStopped) {
    Panels shown, rendered;
    uint32_t back_roots_running = 0, back_roots_after = 0, front_roots_after = 0;
    const auto run = gui_run(dir.path(), [&](Gui* gui) {
        KivoThread* service = kivo_thread_alloc_ex("UpdateExecutorSvc", 2048, update_executor_srv, nullptr);
        kivo_thread_set_appid(service, "update_executor");
        kivo_thread_start(service);
        gui_settle(2000);
        shown = panels_now();
        GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
        gui_locked(gui, [&] {
            back_roots_running = px_obj_get_child_count(&gui_layer_get_root_widget(layer, GuiDisplayIdBack)->base);
        });
        update_executor_srv_stop();
        kivo_thread_join(service);
        kivo_thread_free(service);
        gui_locked(gui, [&] {
            back_roots_after = px_obj_get_child_count(&gui_layer_get_root_widget(layer, GuiDisplayIdBack)->base);
            front_roots_after = px_obj_get_child_count(&gui_layer_get_root_widget(layer, GuiDisplayIdFront)->base);
        });
        Executor executor(gui);
        executor.report("Manifest pointer error\n#[1-14]", UpdateExecutorTaskStageError, 0);
        gui_settle(200);
        rendered = panels_now();
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("Stage 13"), std::string::npos) << run.log;
    EXPECT_EQ(back_roots_running, 1u);
    EXPECT_EQ(back_roots_after, 0u);
    EXPECT_EQ(front_roots_after, 0u);
    EXPECT_TRUE(shown.back == rendered.back);
    EXPECT_TRUE(shown.front == rendered.front);
}

} // namespace
