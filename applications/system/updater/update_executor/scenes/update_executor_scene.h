#pragma once
// The updater's scenes: Install while the update runs, Success once it has
// completed, Fail when it has stopped with an error. Every callback's context is
// the UpdateExecutor; all view work is done under its GUI lock.
#include "pixa.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/label.h"
#include "services/gui/scene_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint32_t {
    UpdateExecutorSceneIdInstall = 0,
    UpdateExecutorSceneIdSuccess = 1,
    UpdateExecutorSceneIdFail = 2,
    UpdateExecutorSceneIdsCount = 3,
} UpdateExecutorSceneId;

extern const Scene update_executor_scene_install;
extern const Scene update_executor_scene_success;
extern const Scene update_executor_scene_fail;
// The three scenes in id order.
extern const SceneArray update_executor_scenes;

// The spinner animations on the card.
#define UPDATE_EXECUTOR_SPINNER_BACK "/ext/apps_assets/shared/animations/spinner_back_16x16.anim"
#define UPDATE_EXECUTOR_SPINNER_FRONT "/ext/apps_assets/shared/animations/spinner_front_8x8.anim"
// Grey of the small status and error lines.
#define UPDATE_EXECUTOR_GREY 0xff777777u
// How long the Success scene holds the final report, so that it stays visible.
#define UPDATE_EXECUTOR_SUCCESS_HOLD_MS 1500u

// The back display's column of the Install and Fail scenes, in `container`: a top
// line of `icon` and `title` (its row through `title_row` when given, for more
// views on that line).
FlexLayout* update_executor_scene_back_column(
    Widget* container,
    const PxImageDsc* icon,
    const char* title,
    Widget** title_row);
// The small grey line of the stage or error text, at the end of `column`.
Label* update_executor_scene_status_label(Widget* column);

// Built-in icons (one bit per pixel, entry 0 transparent).
extern const PxImageDsc I_install_back_12x12; // white microchip
extern const PxImageDsc I_fail_back_12x12; // white cross
extern const PxImageDsc I_fail_front_8x8; // red cross

#ifdef __cplusplus
}
#endif
