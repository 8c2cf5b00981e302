// Displays: layers and screens, invalidated areas, the refresh timer and flushing.
#include "px_internal.h"

#include <string.h>

namespace {

// Holds each display's state: four root objects (bottom layer, active screen, top layer and system
// layer), a list of screens, event callbacks, a list of invalid rectangles and a periodic refresh
// timer. Creating a display links it into the global list, builds the roots and queues a
// full-screen redraw. Every change that must reach the panel goes through
// px_display_invalidate_area, which merges overlapping rectangles. The timer calls
// px_display_refresh_now, which lays out, renders the invalid areas into the single buffer and
// passes their bounding box to the flush callback. No further refresh draws until
// px_display_flush_ready clears the flushing flag.
void refresh_timer_cb(PxTimer* timer) { px_display_refresh_now((PxDisplay*)px_timer_get_user_data(timer)); }

// The default display is swapped to this one only for the call, so the parentless object is made
// for this display while the caller's default stays as it was.
PxObj* create_root(PxDisplay* display) {
    // Roots are created without a parent; px_obj_create_of would list them as screens.
    PxDisplay* saved = px_globals.default_display;
    px_globals.default_display = display;
    PxObj* root = px_obj_create(nullptr);
    px_globals.default_display = saved;
    return root;
}

// Calls each matching callback in the order they were added, and PxEventAll matches every code.
// Each entry is copied before its call, so a callback that removes itself still runs with valid
// data.
void send_display_event(PxDisplay* d, PxEventCode code) {
    PxEvent event{code, nullptr, nullptr, d, nullptr, nullptr};
    for (uint32_t i = 0; i < d->event_count; i++) {
        PxEventDsc dsc = d->events[i];
        if (dsc.filter != PxEventAll && dsc.filter != code) continue;
        event.user_data = dsc.user_data;
        dsc.cb(&event);
        // If the callback removed its own entry, the next entry has shifted into slot i, so i
        // steps back to visit it. At i == 0 the unsigned value wraps, and the loop's increment
        // brings it back to 0.
        if (i < d->event_count && d->events[i].cb != dsc.cb) i--;
    }
}

}  // namespace

// The array grows by one on each add, and duplicates are not checked.
void px_display_add_screen(PxDisplay* display, PxObj* screen) {
    display->screens = (PxObj**)px_realloc(display->screens, (display->screen_count + 1) * sizeof(PxObj*));
    display->screens[display->screen_count++] = screen;
}

void px_display_remove_screen(PxDisplay* display, PxObj* screen) {
    for (uint32_t i = 0; i < display->screen_count; i++) {
        if (display->screens[i] == screen) {
            // Later entries shift down to keep their order, and only the first match is removed.
            memmove(&display->screens[i], &display->screens[i + 1], (display->screen_count - i - 1) * sizeof(PxObj*));
            display->screen_count--;
            break;
        }
    }
    // The active screen is cleared even when it was not found in the list.
    if (display->screen_active == screen) display->screen_active = nullptr;
}

PxDisplay* px_display_create(int32_t hor_res, int32_t ver_res) {
    px_check(px_globals.initialized && hor_res > 0 && ver_res > 0);
    PxDisplay* d = (PxDisplay*)px_malloc(sizeof(PxDisplay));
    d->hor_res = hor_res;
    d->ver_res = ver_res;
    d->cf = PxColorFormatRgb888;
    // Displays are appended at the tail, so the list keeps creation order, and the first display
    // created becomes the default.
    PxDisplay** link = &px_globals.displays;
    while (*link != nullptr) link = &(*link)->next;
    *link = d;
    if (px_globals.default_display == nullptr) px_globals.default_display = d;
    d->layer_bottom = create_root(d);
    // The active screen is a fresh root that, unlike the three layers, stays in the screen list.
    d->screen_active = create_root(d);
    d->layer_top = create_root(d);
    d->layer_sys = create_root(d);
    // Only screens stay in the screen list; the three layers are kept apart.
    px_display_remove_screen(d, d->layer_bottom);
    px_display_remove_screen(d, d->layer_top);
    px_display_remove_screen(d, d->layer_sys);
    px_obj_remove_flag(d->layer_bottom, PxObjFlagClickable | PxObjFlagScrollable);
    px_obj_remove_flag(d->layer_top, PxObjFlagClickable | PxObjFlagScrollable);
    px_obj_remove_flag(d->layer_sys, PxObjFlagClickable | PxObjFlagScrollable);
    d->refresh_timer = px_timer_create(refresh_timer_cb, PX_DISPLAY_REFRESH_PERIOD, d);
    // Layout and a full-screen redraw are queued so that the first refresh draws everything.
    d->layout_dirty = true;
    PxArea all{0, 0, hor_res - 1, ver_res - 1};
    px_display_invalidate_area(d, &all);
    // A render thread is started only when an OS layer with thread_init is installed.
    if (px_globals.os != nullptr && px_globals.os->thread_init != nullptr) px_render_thread_start();
    return d;
}

void px_display_delete(PxDisplay* d) {
    px_check(d != nullptr);
    // Roots are deleted from the top down: system layer, top layer, screens newest first, then the
    // bottom layer. The timer goes only after all objects.
    px_obj_tree_delete_all(d->layer_sys);
    px_obj_tree_delete_all(d->layer_top);
    while (d->screen_count > 0) {
        PxObj* s = d->screens[d->screen_count - 1];
        // The count drops before the tree is deleted, so each pass uses up one entry and the loop
        // ends when the list is empty.
        d->screen_count--;
        px_obj_tree_delete_all(s);
    }
    px_obj_tree_delete_all(d->layer_bottom);
    px_timer_delete(d->refresh_timer);
    // Walking link pointers unlinks the head node and inner nodes the same way.
    for (PxDisplay** link = &px_globals.displays; *link != nullptr; link = &(*link)->next) {
        if (*link == d) {
            *link = d->next;
            break;
        }
    }
    // The default falls back to the first remaining display, or to null when none is left.
    if (px_globals.default_display == d) px_globals.default_display = px_globals.displays;
    px_free(d->screens);
    px_free(d->events);
    px_free(d);
}

void px_display_set_default(PxDisplay* d) {
    px_check(d != nullptr);
    px_globals.default_display = d;
}

PxDisplay* px_display_get_default() { return px_globals.default_display; }

void px_display_set_color_format(PxDisplay* d, PxColorFormat cf) {
    // Only RGB888 and L8 are accepted as display formats.
    px_check(d != nullptr && (cf == PxColorFormatRgb888 || cf == PxColorFormatL8));
    px_check(d->buf == nullptr);  // the buffer size depends on it
    d->cf = cf;
}

PxColorFormat px_display_get_color_format(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->cf;
}

void px_display_set_buffers(PxDisplay* d, uint8_t* buf1, uint8_t* buf2, uint32_t size, PxRenderMode mode) {
    // Only one buffer in direct mode is supported, so the whole frame lives in buf1.
    px_check(d != nullptr && buf1 != nullptr && buf2 == nullptr && mode == PxRenderModeDirect);
    // The buffer must hold a full frame. For example, at 24 bits per pixel a 320 by 240 display
    // needs 320 * 240 * 24 / 8 = 230400 bytes.
    px_check(size >= (uint32_t)(d->hor_res * d->ver_res) * px_color_format_bpp(d->cf) / 8);
    d->buf = buf1;
    d->buf_size = size;
    PxArea all{0, 0, d->hor_res - 1, d->ver_res - 1};
    // Nothing has been drawn into a new buffer yet, so the whole screen is queued.
    px_display_invalidate_area(d, &all);
}

uint8_t* px_display_get_buffer(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->buf;
}

void px_display_set_flush_cb(PxDisplay* d, PxFlushCb cb) {
    px_check(d != nullptr);
    d->flush_cb = cb;
}

void px_display_flush_ready(PxDisplay* d) {
    px_check(d != nullptr);
    // Until this is called, px_display_refresh_now returns without drawing.
    d->flushing = false;
}

bool px_display_is_flushing(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->flushing;
}

void px_display_set_user_data(PxDisplay* d, void* user_data) {
    px_check(d != nullptr);
    d->user_data = user_data;
}

void* px_display_get_user_data(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->user_data;
}

int32_t px_display_get_horizontal_resolution(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->hor_res;
}

int32_t px_display_get_vertical_resolution(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->ver_res;
}

void px_display_set_theme(PxDisplay* d, PxTheme* theme) {
    px_check(d != nullptr);
    d->theme = theme;
    // The theme keeps a back link to the display it was set on.
    if (theme != nullptr) theme->display = d;
}

PxTheme* px_display_get_theme(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->theme;
}

PxObj* px_display_get_screen_active(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->screen_active;
}

PxObj* px_display_get_layer_bottom(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->layer_bottom;
}

PxObj* px_display_get_layer_top(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->layer_top;
}

PxObj* px_display_get_layer_sys(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->layer_sys;
}

void px_screen_load(PxObj* screen) {
    // Only a parentless object that is not one of its display's three layers can be loaded. It
    // becomes active without being added to the screen list.
    px_check(screen != nullptr && screen->parent == nullptr);
    PxDisplay* d = screen->display;
    px_check(screen != d->layer_bottom && screen != d->layer_top && screen != d->layer_sys);
    d->screen_active = screen;
    // The whole screen changes, so layout and a full redraw are queued.
    d->layout_dirty = true;
    PxArea all{0, 0, d->hor_res - 1, d->ver_res - 1};
    px_display_invalidate_area(d, &all);
}

PxTimer* px_display_get_refresh_timer(const PxDisplay* d) {
    px_check(d != nullptr);
    return d->refresh_timer;
}

// Callbacks run in the order they were added, and the same pair may be added more than once.
void px_display_add_event_cb(PxDisplay* d, PxEventCb cb, PxEventCode filter, void* user_data) {
    px_check(d != nullptr && cb != nullptr);
    d->events = (PxEventDsc*)px_realloc(d->events, (d->event_count + 1) * sizeof(PxEventDsc));
    d->events[d->event_count++] = PxEventDsc{cb, filter, user_data};
}

// Removes only the first entry that matches both cb and user_data, and returns true when one was
// found.
bool px_display_remove_event_cb_with_user_data(PxDisplay* d, PxEventCb cb, void* user_data) {
    px_check(d != nullptr);
    for (uint32_t i = 0; i < d->event_count; i++) {
        if (d->events[i].cb == cb && d->events[i].user_data == user_data) {
            memmove(&d->events[i], &d->events[i + 1], (d->event_count - i - 1) * sizeof(PxEventDsc));
            d->event_count--;
            return true;
        }
    }
    return false;
}

static bool area_contains(const PxArea* outer, const PxArea* inner) {
    return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 && inner->y2 <= outer->y2;
}

// Grows a to the bounding box of a and b.
static void area_join(PxArea* a, const PxArea* b) {
    if (b->x1 < a->x1) a->x1 = b->x1;
    if (b->y1 < a->y1) a->y1 = b->y1;
    if (b->x2 > a->x2) a->x2 = b->x2;
    if (b->y2 > a->y2) a->y2 = b->y2;
}

// Keeps the invalid list free of overlaps: the area is clipped to the screen, grown by every
// stored area it overlaps, then appended.
void px_display_invalidate_area(PxDisplay* d, const PxArea* area) {
    px_check(d != nullptr && area != nullptr);
    PxArea screen{0, 0, d->hor_res - 1, d->ver_res - 1};
    PxArea a;
    // An area wholly off screen is dropped.
    if (!px_area_intersect(&a, area, &screen)) return;
    // Overlapping areas merge into their bounding box, until no two overlap.
    bool merged = true;
    while (merged) {
        merged = false;
        for (uint32_t i = 0; i < d->invalid_count; i++) {
            PxArea tmp;
            // An area already covered by a stored one adds nothing and is discarded.
            if (area_contains(&d->invalid[i], &a)) return;
            if (px_area_intersect(&tmp, &d->invalid[i], &a)) {
                area_join(&a, &d->invalid[i]);
                // The merged entry is removed by moving the last entry into its slot, so the list
                // order is not kept. The scan restarts because the grown area may now overlap
                // entries already passed. For example, {0,0,9,9} stored and {5,5,14,14} new give
                // {0,0,14,14}.
                d->invalid[i] = d->invalid[--d->invalid_count];
                merged = true;
                break;
            }
        }
    }
    if (d->invalid_count == PX_DISPLAY_MAX_INVALID) {
        // Full: everything becomes one area.
        for (uint32_t i = 1; i < d->invalid_count; i++) area_join(&d->invalid[0], &d->invalid[i]);
        area_join(&d->invalid[0], &a);
        d->invalid_count = 1;
        return;
    }
    d->invalid[d->invalid_count++] = a;
}

const PxRefreshStats* px_display_get_refresh_stats(const PxDisplay* d) {
    px_check(d != nullptr);
    return &d->stats;
}

void px_display_refresh_now(PxDisplay* d) {
    // Calling this from inside the flush callback fails the check, because refreshing is still set
    // at that point.
    px_check(d != nullptr && !d->refreshing);
    // The buffer is the panel's until the flush is done with it.
    if (d->flushing || d->buf == nullptr) return;
    d->refreshing = true;
    // Layout runs before the invalid list is read, so any areas it invalidates are drawn in this
    // frame.
    px_layout_display(d);
    if (d->invalid_count > 0) {
        d->stats.area_count = d->invalid_count;
        d->stats.pixels_drawn = 0;
        // The stats record each area and the sum of their pixel counts, while all grows to their
        // bounding box. For areas {0,0,9,9} and {20,20,29,29}, pixels_drawn is 200 and all is
        // {0,0,29,29}.
        PxArea all = d->invalid[0];
        for (uint32_t i = 0; i < d->invalid_count; i++) {
            d->stats.areas[i] = d->invalid[i];
            d->stats.pixels_drawn += (uint32_t)(px_area_width(&d->invalid[i]) * px_area_height(&d->invalid[i]));
            area_join(&all, &d->invalid[i]);
        }
        px_render_areas(d);
        // The list is emptied only after px_render_areas has drawn it.
        d->invalid_count = 0;
        d->stats.frames++;
        if (d->flush_cb != nullptr) {
            // flushing is set before the call, so a callback that finishes at once and calls
            // px_display_flush_ready leaves it cleared.
            d->flushing = true;
            d->flush_cb(d, &all, d->buf);
        }
    }
    d->refreshing = false;
    // A refresh skipped by the early return above leaves the invalid list, the stats and the event
    // untouched.
    d->stats.refreshes++;
    // The event fires on every refresh that got past the buffer checks, even when nothing was
    // drawn.
    send_display_event(d, PxEventRefreshReady);
}
