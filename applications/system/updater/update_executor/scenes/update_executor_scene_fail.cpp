// Fail: a cross, "Update failed", a wrapped explanation and the error text on the
// back; a red cross and "Update failed" on the front. Stays until the device is
// reset.
#include "kivo/core/check.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/image.h"
#include "services/gui/modules/label.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"
#include "system/updater/update_executor/update_executor.h"

// Per-scene storage, sized by the Scene's data size and handed out by the scene manager. It keeps
// the two root layouts that on_exit frees, and the one label changed after entry.
typedef struct {
    FlexLayout* back_flex;
    // The grey line at the end of the back column. on_event fills it with the executor's status
    // text.
    Label* back_extras_label;
    FlexLayout* front_flex;
} FailScene;

// Looks up the storage kept for the Fail id; the Install and Success scenes use their own ids.
static FailScene* fail_scene_data(UpdateExecutor* executor) {
    return static_cast<FailScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdFail));
}

// The order of the calls sets the order on screen: the icon and title row, then the explanation,
// then the grey error line last.
static void fail_scene_build_back(FailScene* scene, UpdateExecutor* executor) {
    scene->back_flex =
        update_executor_scene_back_column(executor->back_container, &I_fail_back_12x12, "Update failed", nullptr);
    Widget* column = flex_layout_get_base(scene->back_flex);

    Label* explanation = label_alloc(column);
    // Wrapping keeps the long sentence within the column's width, so it spans several lines.
    label_set_long_content_mode(explanation, LabelLongContentModeWrap, 0);
    label_set_text_font_size(explanation, LabelFontSizeSmall);
    label_set_text(explanation, "An error occurred during the update. Try again later.");

    scene->back_extras_label = update_executor_scene_status_label(column);
}

// The front shows one content-sized row, held at the left middle: the red cross, then the words, 2
// apart.
static void fail_scene_build_front(FailScene* scene, UpdateExecutor* executor) {
    scene->front_flex = flex_layout_alloc(executor->front_container, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(scene->front_flex);
    flex_layout_set_spacing(scene->front_flex, 2);
    widget_set_size_content(row);
    widget_set_align(row, AlignLeftMid);

    Image* icon = image_alloc(row);
    widget_set_size_content(image_get_base(icon));
    // image_set_source takes a char pointer, so the built-in descriptor's address is passed
    // through a cast, as in the shared views.
    image_set_source(icon, reinterpret_cast<const char*>(&I_fail_front_8x8));

    Label* failed = label_alloc(row);
    widget_set_size_content(label_get_base(failed));
    label_set_text(failed, "Update failed");
}

// Both displays are built under a single hold of the GUI lock, which is released once both are
// done.
static void fail_scene_on_enter(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = fail_scene_data(executor);
    gui_lock(executor->gui);
    fail_scene_build_back(scene, executor);
    fail_scene_build_front(scene, executor);
    gui_unlock(executor->gui);
}

// Only custom events are expected here. Each one copies the current status into the grey line; a
// null status shows an empty line. It always reports the event as handled.
static bool fail_scene_on_event(const SceneManagerEvent* event, void* context) {
    kivo_check(context);
    kivo_check(event->type == SceneManagerEventTypeCustom);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = fail_scene_data(executor);
    gui_lock(executor->gui);
    label_set_text(scene->back_extras_label, executor->update_status ? executor->update_status : "");
    gui_unlock(executor->gui);
    return true;
}

// Frees the two root layouts that on_enter made, under the GUI lock; their pointers are not
// cleared.
static void fail_scene_on_exit(void* context) {
    kivo_check(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = fail_scene_data(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}

// Fields in order: on-enter, on-exit, on-event handler, then the size of the scene's data.
const Scene update_executor_scene_fail = {
    fail_scene_on_enter,
    fail_scene_on_exit,
    fail_scene_on_event,
    sizeof(FailScene),
};
