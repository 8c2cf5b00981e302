// Pixa internals shared by the library's sources.
#pragma once

#include "pixa.h"

struct PxTimer {
    PxTimer* next;
    PxTimerCb cb;
    void* user_data;
    uint32_t period;
    uint32_t last_run;
    int32_t repeat_count;
    bool paused;
    bool ready;    // run at the next handler call, whatever the period
    bool deleted;  // deleted while the handler walks the list
};

struct PxDisplay {
    PxDisplay* next;
    int32_t hor_res;
    int32_t ver_res;
    PxColorFormat cf;
    uint8_t* buf;
    uint32_t buf_size;
    PxFlushCb flush_cb;
    volatile bool flushing;
    void* user_data;
    PxTheme* theme;
    PxObj* layer_bottom;
    PxObj* screen_active;
    PxObj* layer_top;
    PxObj* layer_sys;
    PxObj** screens;  // every parentless object of this display except the layers
    uint32_t screen_count;
    PxTimer* refresh_timer;
    PxArea invalid[PX_DISPLAY_MAX_INVALID];
    uint32_t invalid_count;
    bool layout_dirty;
    bool refreshing;
    PxEventDsc* events;
    uint32_t event_count;
    PxRefreshStats stats;
};

struct PxGlobals {
    bool initialized;
    const PxOs* os;
    PxMutex lock;
    bool lock_valid;
    PxTickCb tick_cb;
    uint32_t tick;
    PxDelayCb delay_cb;
    PxLogCb log_cb;
    PxTimer* timers;
    bool timers_running;
    PxDisplay* displays;
    PxDisplay* default_display;
    const PxFont* default_font;
    // render thread
    bool render_thread_started;
    PxThread render_thread;
    PxThreadSync render_go;
    PxThreadSync render_done;
    PxDisplay* render_job;
    bool render_quit;
    PxFsDriver* fs_drivers[8];
    uint32_t fs_driver_count;
    char fs_default_letter;
};
extern PxGlobals px_globals;

// Memory and containers.
void* px_calloc_array(size_t count, size_t size);
char* px_strdup(const char* text);

// Objects.
void px_obj_tree_delete_all(PxObj* root);
const PxClass* px_class_effective_draw_owner(const PxClass* cls);
int32_t px_class_width_def(const PxClass* cls);
int32_t px_class_height_def(const PxClass* cls);
void px_obj_style_free(PxObj* obj);
void px_obj_remove_style_refs(PxObj* obj, const PxStyle* style);
void px_obj_call_draw(PxObj* obj, PxDrawCtx* ctx);
void px_obj_call_measure(PxObj* obj, int32_t* w, int32_t* h);
uint32_t px_obj_walk(PxObj* obj, void (*fn)(PxObj*, void*), void* context);

// Display internals.
void px_display_init_subsystem();
void px_display_remove_screen(PxDisplay* display, PxObj* screen);
void px_display_add_screen(PxDisplay* display, PxObj* screen);
void px_render_area(PxDisplay* display, const PxArea* area);
void px_render_thread_start();
void px_render_thread_stop();
void px_render_areas(PxDisplay* display);

// Layout.
void px_layout_display(PxDisplay* display);
void px_obj_content_box(const PxObj* obj, PxArea* box);

// Drawing of the object tree.
void px_draw_obj_tree(PxObj* obj, PxDrawCtx* ctx, uint8_t parent_opa);

// Rounded corners: the radius an area allows, and the columns cut off at each end
// of a row of a rounded rectangle.
int32_t px_draw_clamp_radius(const PxArea* area, int32_t radius);
int32_t px_draw_corner_inset(int32_t radius, int32_t row, int32_t height);

// Colour helpers.
static inline uint8_t px_mix_u8(uint8_t fg, uint8_t bg, uint8_t opa) {
    uint32_t v = (uint32_t)fg * opa + (uint32_t)bg * (255u - opa) + 128u;
    return (uint8_t)((v + (v >> 8)) >> 8);
}
static inline uint8_t px_mul_u8(uint8_t a, uint8_t b) {
    uint32_t v = (uint32_t)a * b + 128u;
    return (uint8_t)((v + (v >> 8)) >> 8);
}
static inline uint8_t px_color_luma(PxColor c) {
    return (uint8_t)((77u * c.red + 150u * c.green + 29u * c.blue) >> 8);
}

// Image sources.
bool px_image_src_is_dsc(const void* src);

// Style lookup on the object itself, without inheritance or defaults.
bool px_obj_find_style_prop(const PxObj* obj, PxPart part, PxStyleProp prop, PxStyleValue* value);
#define PX_COORD_MAX ((1 << 28) - 1)
