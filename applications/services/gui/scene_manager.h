#pragma once
// Scene manager: an application's screens as a stack of scene ids over a constant
// table of scenes. Each scene is an enter, an exit and an event callback and a
// private data block that lives from the manager's allocation to its free. The
// manager does not touch the GUI; scenes take the GUI lock themselves. No lock:
// one thread at a time; callbacks run in the caller's thread, inside the call.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
// Returns true when the event is consumed.
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; // bytes of the scene's data block; 0 for none
} Scene;

// Indexed by scene id.
typedef const Scene* const SceneArray[];

// A scene's private data block (the scene casts it to its own structure).
typedef void SceneData;

typedef struct SceneManager SceneManager;

// The id reported when no scene is current.
#define SCENE_MANAGER_NO_SCENE UINT32_MAX

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
// Runs the current scene's exit, then frees the stack and every data block.
void scene_manager_free(SceneManager* instance);

// Exit of the current scene (if any), push, enter of the new one.
void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id);
// Exit of the current scene, overwrite of the top, enter of the new one; false (and
// nothing called) when no scene is current.
bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id);
// Exit of the current scene, pop, enter of the one below; false (and nothing
// called) when there is none below.
bool scene_manager_previous_scene(SceneManager* instance);
bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id);
// Pops down to the nearest earlier occurrence of `scene_id` (exit of the current
// scene, enter of that one); false (and nothing called) when there is none.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id);

// The event goes to the current scene; false when no scene is current.
bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event);
// A back event the current scene does not consume goes back one scene.
bool scene_manager_handle_back_event(SceneManager* instance);
void scene_manager_handle_tick_event(SceneManager* instance);

uint32_t scene_manager_get_current_scene_id(const SceneManager* instance);
// Only the current scene's data may be asked for; null for a scene without data.
SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
