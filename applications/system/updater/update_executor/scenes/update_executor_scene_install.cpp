// Install: the chip icon, "Installing" and the percentage over a progress bar and
// the stage text on the back; "Installing", the percentage and a thin bar on the
// front. Refreshed on every report.
#include "kivo/core/check.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/progress_bar.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"
#include "system/updater/update_executor/update_executor.h"

// Keeps the roots for on_exit, plus every view that each report refreshes: the percent label and
// bar on both displays, and the back status line.
typedef struct {
    FlexLayout* back_flex;
    Label* back_status_percent_label;
    Label* back_extras_label;
    ProgressBar* back_progress_bar;
    FlexLayout* front_flex;
    Label* front_status_percent_label;
    ProgressBar* front_progress_bar;
} InstallScene;

static InstallScene* install_scene_data(UpdateExecutor* executor) {
    return static_cast<InstallScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdInstall));
}

// The title row is requested, so that the percent can sit on the same line as "Installing". The
// 8-high bar and the status line follow in the column, in that order.
static void install_scene_build_back(InstallScene* scene, UpdateExecutor* executor) {
    Widget* title;
    scene->back_flex = update_executor_scene_back_column(
        executor->back_container, &I_install_back_12x12, "Installing", &title);
    Widget* column = flex_layout_get_base(scene->back_flex);

    // Parented to the title row, not the column, so the percent follows the title with the row's
    // spacing.
    scene->back_status_percent_label = label_alloc(title);
    widget_set_size_content(label_get_base(scene->back_status_percent_label));

    scene->back_progress_bar = progress_bar_alloc(column);
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), 8);

    scene->back_extras_label = update_executor_scene_status_label(column);
}

// The front is a column of a text line over a 4-high bar, 2 apart. The line is a plain widget
// whose two labels place themselves: "Installing" at the left middle, the percent at the right
// middle.
static void install_scene_build_front(InstallScene* scene, UpdateExecutor* executor) {
    scene->front_flex = flex_layout_alloc(executor->front_container, FlexLayoutTypeColumn);
    flex_layout_set_spacing(scene->front_flex, 2);
    flex_layout_set_align(scene->front_flex, FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);

    // Height follows its content, so the line is as tall as its labels.
    Widget* line = widget_alloc(flex_layout_get_base(scene->front_flex));
    widget_set_height_content(line);

    Label* installing = label_alloc(line);
    label_set_text(installing, "Installing");
    widget_set_align(label_get_base(installing), AlignLeftMid);

    scene->front_status_percent_label = label_alloc(line);
    widget_set_align(label_get_base(scene->front_status_percent_label), AlignRightMid);

    scene->front_progress_bar = progress_bar_alloc(flex_layout_get_base(scene->front_flex));
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), 4);
}

// Builds the back and then the front under one hold of the GUI lock.
static void install_scene_on_enter(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = install_scene_data(executor);
    gui_lock(executor->gui);
    install_scene_build_back(scene, executor);
    install_scene_build_front(scene, executor);
    gui_unlock(executor->gui);
}

// Events other than custom ones are returned as handled without touching the views. A custom event
// shows one percent on both displays: with 42, the back reads "(42%)", the front "42%", and both
// bars are set to 42. A null status gives an empty line.
static bool install_scene_on_event(const SceneManagerEvent* event, void* context) {
    kivo_check(context);
    if(event->type != SceneManagerEventTypeCustom) return true;
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = install_scene_data(executor);
    // Read once, before the lock is taken, so both displays get the same value even if it changes
    // meanwhile.
    const unsigned percent = executor->update_percent;
    gui_lock(executor->gui);
    label_set_text_fmt(scene->back_status_percent_label, "(%u%%)", percent);
    progress_bar_set_value(scene->back_progress_bar, static_cast<int32_t>(percent));
    label_set_text(scene->back_extras_label, executor->update_status ? executor->update_status : "");
    label_set_text_fmt(scene->front_status_percent_label, "%u%%", percent);
    progress_bar_set_value(scene->front_progress_bar, static_cast<int32_t>(percent));
    gui_unlock(executor->gui);
    return true;
}

// Frees the two root layouts built on entry, under the GUI lock.
static void install_scene_on_exit(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = install_scene_data(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}

// Fields in order: on-enter, on-exit, on-event handler, then the size of the scene's data.
const Scene update_executor_scene_install = {
    install_scene_on_enter,
    install_scene_on_exit,
    install_scene_on_event,
    sizeof(InstallScene),
};
