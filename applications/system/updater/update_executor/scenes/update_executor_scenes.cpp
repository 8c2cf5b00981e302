/*
 * Table of the install, success and fail scenes the executor's scene manager switches between.
 */
#include "system/updater/update_executor/scenes/update_executor_scene.h"

const SceneArray update_executor_scenes = {
    &update_executor_scene_install,
    &update_executor_scene_success,
    &update_executor_scene_fail,
};
