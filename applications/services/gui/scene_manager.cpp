/*
 * Keeps an application's scenes as a stack of ids, with the top entry as the current scene. Every
 * change of scene calls the current scene's exit callback first, then changes the stack, then
 * calls the enter callback of the new top. Events go only to the top scene. Data blocks are
 * allocated for all scenes at creation and freed at destruction, independent of the stack. The
 * stack starts empty and grows by reallocation.
 */
#include "services/gui/scene_manager.h"

#include <stdlib.h>

#include "kivo/core/check.h"

struct SceneManager {
    const SceneArray* scenes; // not owned
    // Entries stay null for scenes whose data_size is 0, because the array is zero-filled.
    SceneData** scene_data; // scene_count entries
    uint32_t scene_count;
    uint32_t* scene_id_stack; // last element is the current scene
    uint32_t stack_size;
    uint32_t stack_capacity;
    void* context; // not owned
};

static const Scene* scene_of(const SceneManager* instance, uint32_t scene_id) {
    // The scene table is indexed by id, and a null entry fails the assert. Because allocation
    // visits every id, a table with a null entry is rejected at creation.
    const Scene* scene = (*instance->scenes)[scene_id];
    kivo_assert(scene);
    return scene;
}

static void scene_manager_push(SceneManager* instance, uint32_t scene_id) {
    if(instance->stack_size == instance->stack_capacity) {
        // Capacity grows from 0 to 4, then doubles to 8, 16 and so on.
        instance->stack_capacity = instance->stack_capacity ? instance->stack_capacity * 2 : 4;
        instance->scene_id_stack = static_cast<uint32_t*>(
            realloc(instance->scene_id_stack, instance->stack_capacity * sizeof(uint32_t)));
    }
    instance->scene_id_stack[instance->stack_size++] = scene_id;
}

static void scene_manager_exit_current(SceneManager* instance) {
    uint32_t current = instance->scene_id_stack[instance->stack_size - 1];
    scene_of(instance, current)->exit_callback(instance->context);
}

static void scene_manager_enter_current(SceneManager* instance) {
    uint32_t current = instance->scene_id_stack[instance->stack_size - 1];
    scene_of(instance, current)->enter_callback(instance->context);
}

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    kivo_assert(scenes);
    kivo_assert(scene_count > 0);
    SceneManager* instance = static_cast<SceneManager*>(malloc(sizeof(SceneManager)));
    instance->scenes = scenes;
    instance->scene_count = scene_count;
    instance->context = context;
    instance->scene_data = static_cast<SceneData**>(calloc(scene_count, sizeof(SceneData*)));
    for(uint32_t i = 0; i < scene_count; i++) {
        const Scene* scene = scene_of(instance, i);
        // Data blocks start zeroed and keep their contents across exit and re-entry of their
        // scene.
        if(scene->data_size) instance->scene_data[i] = calloc(1, scene->data_size);
    }
    instance->scene_id_stack = NULL;
    instance->stack_size = 0;
    instance->stack_capacity = 0;
    return instance;
}

void scene_manager_free(SceneManager* instance) {
    kivo_assert(instance);
    // Only the top scene gets an exit callback. Scenes lower in the stack get none.
    if(instance->stack_size) scene_manager_exit_current(instance);
    free(instance->scene_id_stack);
    for(uint32_t i = 0; i < instance->scene_count; i++) {
        free(instance->scene_data[i]);
    }
    free(instance->scene_data);
    free(instance);
}

void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id) {
    kivo_assert(instance);
    kivo_assert(scene_id < instance->scene_count);
    // The exit callback runs before the push, so during it the current id is still the old scene.
    if(instance->stack_size) scene_manager_exit_current(instance);
    scene_manager_push(instance, scene_id);
    scene_manager_enter_current(instance);
}

bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id) {
    kivo_assert(instance);
    kivo_assert(scene_id < instance->scene_count);
    if(!instance->stack_size) return false;
    scene_manager_exit_current(instance);
    instance->scene_id_stack[instance->stack_size - 1] = scene_id;
    scene_manager_enter_current(instance);
    return true;
}

bool scene_manager_previous_scene(SceneManager* instance) {
    kivo_assert(instance);
    // With fewer than two entries there is nothing to return to, and the last scene stays current.
    if(instance->stack_size < 2) return false;
    scene_manager_exit_current(instance);
    instance->stack_size--;
    scene_manager_enter_current(instance);
    return true;
}

bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id) {
    kivo_assert(instance);
    // The search starts one below the top, so the current scene is never counted. For example,
    // with a stack of [2,5,3], id 3 checks indices 1 and 0 and gives false, while id 2 gives true.
    // An empty stack starts at 0 and runs no iterations.
    for(uint32_t i = instance->stack_size > 0 ? instance->stack_size - 1 : 0; i-- > 0;) {
        if(instance->scene_id_stack[i] == scene_id) return true;
    }
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id) {
    kivo_assert(instance);
    if(!scene_manager_has_previous_scene(instance, scene_id)) return false;
    scene_manager_exit_current(instance);
    // At least one entry is always popped, and the search above guarantees the id occurs below the
    // top. For example, with [2,5,3] and id 2, the stack becomes [2,5] and then [2].
    do {
        instance->stack_size--;
    } while(instance->scene_id_stack[instance->stack_size - 1] != scene_id);
    scene_manager_enter_current(instance);
    return true;
}

static bool scene_manager_send(SceneManager* instance, SceneManagerEventType type, uint32_t value) {
    if(!instance->stack_size) return false;
    SceneManagerEvent event = {type, value};
    uint32_t current = instance->scene_id_stack[instance->stack_size - 1];
    return scene_of(instance, current)->event_callback(&event, instance->context);
}

bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event) {
    kivo_assert(instance);
    return scene_manager_send(instance, SceneManagerEventTypeCustom, custom_event);
}

bool scene_manager_handle_back_event(SceneManager* instance) {
    kivo_assert(instance);
    // A back event the scene does not consume pops one scene. With a single scene left this
    // returns false, leaving the decision to the caller.
    if(scene_manager_send(instance, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(instance);
}

void scene_manager_handle_tick_event(SceneManager* instance) {
    kivo_assert(instance);
    scene_manager_send(instance, SceneManagerEventTypeTick, 0);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* instance) {
    kivo_assert(instance);
    if(!instance->stack_size) return SCENE_MANAGER_NO_SCENE;
    return instance->scene_id_stack[instance->stack_size - 1];
}

SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id) {
    kivo_assert(instance);
    // Asking for the data of any scene other than the current one fails the assert.
    kivo_assert(instance->stack_size && scene_id == instance->scene_id_stack[instance->stack_size - 1]);
    return instance->scene_data[scene_id];
}
