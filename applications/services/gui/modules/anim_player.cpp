/*
 * Plays an animation file on a canvas child. Setting a source opens the file through the storage
 * record and gives it the canvas buffer as its output. It then selects the looping default section
 * and sets a library timer to 1000 / fps ms. On each tick the timer callback fetches the next
 * frame from the file, invalidates the canvas and reports the frame to an optional callback. The
 * timer starts paused with a period of UINT32_MAX and repeats without end. Start and pause return
 * false while no file is open.
 */
#include "services/gui/modules/anim_player.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/record.h"
#include "services/gui/modules/image.h"
#include "services/gui/modules/module_classes.h"

#define ANIM_PLAYER_DEFAULT_SECTION "default"

// base must stay first, because the constructor and anim_player_alloc cast the library object
// straight to AnimPlayer.
struct AnimPlayer {
    Widget base;
    PxObj* canvas;
    // This one buffer serves both the file's frames and the load-error icon, and is reallocated to
    // whichever needs it.
    uint8_t* canvas_buf;
    PxTimer* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
};

// The timer is resumed only once a file is open, which the asserts rely on. The frame info lives
// only for the duration of the callback.
static void anim_player_timer_callback(PxTimer* timer) {
    AnimPlayer* instance = static_cast<AnimPlayer*>(px_timer_get_user_data(timer));
    kivo_assert(instance);
    kivo_assert(instance->file);
    const AnimFileFrameInfo info = anim_file_frame(instance->file);
    px_obj_invalidate(instance->canvas);
    if(instance->frame_cb != NULL) instance->frame_cb(instance, &info, instance->frame_cb_context);
}

static void anim_player_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    AnimPlayer* instance = reinterpret_cast<AnimPlayer*>(obj);
    instance->canvas = px_canvas_create(obj);
    instance->storage = static_cast<Storage*>(kivo_record_open(RECORD_STORAGE));
    // The period of UINT32_MAX and the pause keep the timer idle until a source sets a real period
    // and resumes it.
    instance->timer = px_timer_create(anim_player_timer_callback, UINT32_MAX, instance);
    px_timer_set_repeat_count(instance->timer, -1);
    px_timer_pause(instance->timer);
}

static void anim_player_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    AnimPlayer* instance = reinterpret_cast<AnimPlayer*>(obj);
    px_timer_delete(instance->timer);
    instance->timer = NULL;
    free(instance->canvas_buf);
    instance->canvas_buf = NULL;
    free(instance->file_path);
    instance->file_path = NULL;
    if(instance->file != NULL) anim_file_free(instance->file);
    instance->file = NULL;
    // The storage record opened in the constructor is closed here.
    kivo_record_close(RECORD_STORAGE);
}

const PxClass anim_player_class = {
    "widget-anim-play", &widget_class, sizeof(AnimPlayer), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    anim_player_constructor, anim_player_destructor, NULL, NULL, NULL,
};

AnimPlayer* anim_player_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<AnimPlayer*>(px_obj_create_of(&anim_player_class, &parent->base));
}

Widget* anim_player_get_base(AnimPlayer* instance) {
    kivo_assert(instance);
    return &instance->base;
}

static void anim_player_show_load_error(AnimPlayer* instance) {
    const PxImageDsc* icon = &widget_load_error_icon;
    // The canvas keeps its own copy of the icon, so that a later file can reuse the buffer.
    const size_t size = icon->data_size;
    instance->canvas_buf = static_cast<uint8_t*>(realloc(instance->canvas_buf, size));
    memcpy(instance->canvas_buf, icon->data, size);
    px_canvas_set_buffer(
        instance->canvas,
        instance->canvas_buf,
        icon->header.w,
        icon->header.h,
        static_cast<PxColorFormat>(icon->header.cf));
    px_obj_invalidate(instance->canvas);
}

bool anim_player_set_source(AnimPlayer* instance, const char* file_path) {
    kivo_assert(instance);
    // For the same path nothing is reloaded; the result only says whether that file is open, so a
    // path that failed before returns false without a retry.
    if(instance->file_path != NULL && file_path != NULL && strcmp(instance->file_path, file_path) == 0) {
        return instance->file != NULL;
    }
    free(instance->file_path);
    instance->file_path = NULL;
    px_timer_pause(instance->timer);
    if(instance->file != NULL) anim_file_free(instance->file);
    instance->file = NULL;
    // A NULL path stops playback and returns false, after the old file is freed.
    if(file_path == NULL) return false;

    const size_t length = strlen(file_path);
    // The path is stored before opening, so a failed path is remembered too.
    instance->file_path = static_cast<char*>(malloc(length + 1));
    memcpy(instance->file_path, file_path, length + 1);

    instance->file = anim_file_alloc(instance->storage, file_path);
    if(instance->file == NULL) {
        anim_player_show_load_error(instance);
        return false;
    }
    const AnimFileInfo info = anim_file_info(instance->file);
    // The buffer is resized to the new file's output size and reused across files.
    instance->canvas_buf = static_cast<uint8_t*>(realloc(instance->canvas_buf, info.out_buffer_size));
    anim_file_set_out_buf(instance->file, instance->canvas_buf);
    px_canvas_set_buffer(
        instance->canvas,
        instance->canvas_buf,
        static_cast<int32_t>(info.width),
        static_cast<int32_t>(info.height),
        PxColorFormatRgb888);
    anim_file_set_section(instance->file, AnimFilePlayFlagLoop, ANIM_PLAYER_DEFAULT_SECTION);
    // Integer division: 30 fps gives a 33 ms period, and 0 fps gives 0.
    px_timer_set_period(instance->timer, info.fps != 0 ? static_cast<uint32_t>(1000 / info.fps) : 0);
    // A successful source starts playing at once and returns true.
    return anim_player_start(instance);
}

bool anim_player_set_section(AnimPlayer* instance, AnimFilePlayFlag flags, const char* name) {
    kivo_assert(instance);
    kivo_assert(name);
    if(instance->file == NULL) return false;
    // The file's own result is passed on.
    return anim_file_set_section(instance->file, flags, name);
}

bool anim_player_start(AnimPlayer* instance) {
    kivo_assert(instance);
    if(instance->file == NULL) return false;
    px_timer_resume(instance->timer);
    px_timer_ready(instance->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* instance) {
    kivo_assert(instance);
    if(instance->file == NULL) return false;
    px_timer_pause(instance->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback, void* context) {
    kivo_assert(instance);
    // A NULL callback turns reporting off and must come with a NULL context. Both are replaced
    // together.
    kivo_assert(callback != NULL || context == NULL);
    instance->frame_cb = callback;
    instance->frame_cb_context = context;
}
