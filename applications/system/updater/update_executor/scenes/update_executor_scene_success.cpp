// Success: a spinner above "Restarting device..." on the back, a small spinner and
// the same words on the front. Holds the final report so that it stays visible.
#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "services/gui/modules/anim_player.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/label.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"
#include "system/updater/update_executor/update_executor.h"

// Only the roots are kept, because nothing in this scene changes after it is built.
typedef struct {
    FlexLayout* back_flex;
    FlexLayout* front_flex;
} SuccessScene;

static SuccessScene* success_scene_data(UpdateExecutor* executor) {
    return static_cast<SuccessScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdSuccess));
}

// On the back, a content-sized column centred on the display holds the spinner above the large
// text, 6 apart. On the front, a row at the left middle holds the small spinner and the same text,
// 2 apart.
static void success_scene_on_enter(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    SuccessScene* scene = success_scene_data(executor);
    gui_lock(executor->gui);

    scene->back_flex = flex_layout_alloc(executor->back_container, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(scene->back_flex);
    flex_layout_set_spacing(scene->back_flex, 6);
    flex_layout_set_align(scene->back_flex, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_size_content(column);
    widget_set_align(column, AlignCenter);

    AnimPlayer* back_spinner = anim_player_alloc(column);
    widget_set_size_content(anim_player_get_base(back_spinner));
    // The animations are loaded from the shared paths named in the scene header.
    anim_player_set_source(back_spinner, UPDATE_EXECUTOR_SPINNER_BACK);

    Label* back_text = label_alloc(column);
    label_set_text_font_size(back_text, LabelFontSizeLarge);
    label_set_text(back_text, "Restarting device...");
    widget_set_size_content(label_get_base(back_text));

    scene->front_flex = flex_layout_alloc(executor->front_container, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(scene->front_flex);
    flex_layout_set_spacing(scene->front_flex, 2);
    widget_set_size_content(row);
    widget_set_align(row, AlignLeftMid);

    AnimPlayer* front_spinner = anim_player_alloc(row);
    widget_set_size_content(anim_player_get_base(front_spinner));
    anim_player_set_source(front_spinner, UPDATE_EXECUTOR_SPINNER_FRONT);

    Label* front_text = label_alloc(row);
    label_set_text(front_text, "Restarting device...");
    widget_set_size_content(label_get_base(front_text));

    gui_unlock(executor->gui);
}

// Runs without the GUI lock, so that the spinners keep turning while it waits.
static bool success_scene_on_event(const SceneManagerEvent* event, void* context) {
    kivo_check(context);
    kivo_check(event->type == SceneManagerEventTypeCustom);
    // Each custom event holds the caller for UPDATE_EXECUTOR_SUCCESS_HOLD_MS, 1500 ms, and only
    // then reports it as handled. The scene changes nothing in response.
    kivo_delay_ms(UPDATE_EXECUTOR_SUCCESS_HOLD_MS);
    return true;
}

// Frees the two root layouts built on entry, under the GUI lock.
static void success_scene_on_exit(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    SuccessScene* scene = success_scene_data(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}

// Fields in order: on-enter, on-exit, on-event handler, then the size of the scene's data.
const Scene update_executor_scene_success = {
    success_scene_on_enter,
    success_scene_on_exit,
    success_scene_on_event,
    sizeof(SuccessScene),
};
