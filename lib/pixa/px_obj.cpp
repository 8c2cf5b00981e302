// The object tree: classes, creation and deletion, flags, states and events.
#include "px_internal.h"

#include <string.h>

const PxClass px_obj_class = {
    "obj", nullptr, sizeof(PxObj), 100, 50, false, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Walks from cls up through its bases and returns the first nonzero instance size, so a subclass
// that adds no fields can leave its size at zero and inherit its base's. If no class in the chain
// sets a size, the bare PxObj size is used.
static uint32_t class_instance_size(const PxClass* cls) {
    for (; cls != nullptr; cls = cls->base) {
        if (cls->instance_size != 0) return cls->instance_size;
    }
    return sizeof(PxObj);
}

// Uses the same first-nonzero search over the base chain as the instance size. It falls back to
// PX_SIZE_CONTENT only when no class in the chain sets a default width.
int32_t px_class_width_def(const PxClass* cls) {
    for (; cls != nullptr; cls = cls->base) {
        if (cls->width_def != 0) return cls->width_def;
    }
    return PX_SIZE_CONTENT;
}

// Works like px_class_height_def's width twin: the first nonzero default height up the base chain
// wins, otherwise PX_SIZE_CONTENT.
int32_t px_class_height_def(const PxClass* cls) {
    for (; cls != nullptr; cls = cls->base) {
        if (cls->height_def != 0) return cls->height_def;
    }
    return PX_SIZE_CONTENT;
}

// Recurses to the root base before running cls's own constructor, so base-class fields are set up
// before a derived constructor sees them. A class without a constructor is skipped, but its bases
// still run.
static void construct(const PxClass* cls, PxObj* obj) {
    if (cls->base != nullptr) construct(cls->base, obj);
    if (cls->constructor != nullptr) cls->constructor(cls, obj);
}

// When the class allows theme inheritance, its base's styles are applied first, recursively, and
// its own last, so the derived class's styles land on top. A class that is not inheritable stops
// the recursion there and gets only its own styles.
static void apply_theme_as(PxTheme* theme, PxObj* obj, const PxClass* cls) {
    if (cls->theme_inheritable && cls->base != nullptr) apply_theme_as(theme, obj, cls->base);
    theme->apply_cb(theme, obj, cls);
}

// Grows the array only when it is full, doubling from 4 (4, 8, 16, ...), so repeated appends stay
// cheap. The new child always goes last.
static void add_child(PxObj* parent, PxObj* child) {
    if (parent->child_count == parent->child_cap) {
        uint32_t cap = parent->child_cap == 0 ? 4 : parent->child_cap * 2;
        parent->children = (PxObj**)px_realloc(parent->children, cap * sizeof(PxObj*));
        parent->child_cap = cap;
    }
    parent->children[parent->child_count++] = child;
}

// Shifts the later entries down one place so sibling order is kept. Only the first match is
// removed; a child that is not found trips px_check.
static void remove_child(PxObj* parent, PxObj* child) {
    for (uint32_t i = 0; i < parent->child_count; i++) {
        if (parent->children[i] == child) {
            memmove(&parent->children[i], &parent->children[i + 1],
                    (parent->child_count - i - 1) * sizeof(PxObj*));
            parent->child_count--;
            return;
        }
    }
    px_check(false);  // the tree is corrupt
}

// The display comes from the parent, or from the global default display for a screen. The object
// is linked into the tree before the constructors run, so a constructor can already use its parent
// and display.
PxObj* px_obj_create_of(const PxClass* cls, PxObj* parent) {
    px_check(cls != nullptr && px_globals.initialized);
    // Creating under an object that is being destroyed is refused, because destroy would never
    // free the new child.
    px_check(parent == nullptr || !parent->deleting);
    PxDisplay* display = parent != nullptr ? parent->display : px_globals.default_display;
    px_check(display != nullptr);
    PxObj* obj = (PxObj*)px_malloc(class_instance_size(cls));
    obj->cls = cls;
    obj->parent = parent;
    obj->display = display;
    obj->coords = PxArea{0, 0, -1, -1};
    obj->flags = PxObjFlagClickable | PxObjFlagScrollable | PxObjFlagScrollOnFocus;
    obj->scrollbar_mode = PxScrollbarModeAuto;
    if (parent != nullptr) {
        add_child(parent, obj);
    } else {
        px_display_add_screen(display, obj);
    }
    construct(cls, obj);
    // Themes are applied after every constructor has run, so theme styles go onto the fully
    // constructed object.
    if (display->theme != nullptr && display->theme->apply_cb != nullptr) apply_theme_as(display->theme, obj, cls);
    // The parent is told only after construction and theming, with the new object as the event
    // parameter.
    if (parent != nullptr) px_obj_send_event(parent, PxEventChildCreated, obj);
    px_obj_mark_layout_dirty(obj);
    return obj;
}

PxObj* px_obj_create(PxObj* parent) { return px_obj_create_of(&px_obj_class, parent); }

// Marks the object as deleting before anything else, so handlers of the Delete event cannot delete
// it again or create children under it. Each child's count is decremented before it is destroyed,
// last child first, so the array never holds a freed pointer. Destructors run most-derived first,
// the reverse of construct. destroy does not unlink obj from its parent or display; callers do
// that.
static void destroy(PxObj* obj) {
    obj->deleting = true;
    px_obj_send_event(obj, PxEventDelete, nullptr);
    if (obj->group != nullptr) px_group_remove_obj(obj);
    while (obj->child_count > 0) {
        PxObj* child = obj->children[obj->child_count - 1];
        obj->child_count--;
        destroy(child);
    }
    for (const PxClass* cls = obj->cls; cls != nullptr; cls = cls->base) {
        if (cls->destructor != nullptr) cls->destructor(cls, obj);
    }
    px_obj_style_free(obj);
    px_free(obj->events);
    px_free(obj->children);
    px_free(obj);
}

// Frees the whole tree under root without invalidating anything and without unlinking root from a
// parent or from the display's screens.
void px_obj_tree_delete_all(PxObj* root) { destroy(root); }

// Invalidates while the object is still linked, because is_shown and the clipping in
// px_obj_invalidate_area walk the parent chain. Only after that is it unlinked and destroyed, and
// the former parent's layout is marked dirty.
void px_obj_delete(PxObj* obj) {
    px_check(obj != nullptr && !obj->deleting);
    PxDisplay* display = obj->display;
    // The display's three layers may not be deleted through this call.
    px_check(obj != display->layer_bottom && obj != display->layer_top && obj != display->layer_sys);
    px_obj_invalidate(obj);
    if (obj->parent != nullptr) {
        remove_child(obj->parent, obj);
        px_obj_mark_layout_dirty(obj->parent);
    } else {
        px_display_remove_screen(display, obj);
    }
    destroy(obj);
}

void px_obj_clean(PxObj* obj) {
    px_check(obj != nullptr);
    while (obj->child_count > 0) px_obj_delete(obj->children[obj->child_count - 1]);
}

const PxClass* px_obj_get_class(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->cls;
}

bool px_obj_has_class(const PxObj* obj, const PxClass* cls) {
    px_check(obj != nullptr);
    return obj->cls == cls;
}

// Unlike px_obj_has_class, which matches only the exact class, this accepts cls anywhere in the
// object's base chain.
bool px_obj_is_instance_of(const PxObj* obj, const PxClass* cls) {
    px_check(obj != nullptr);
    for (const PxClass* c = obj->cls; c != nullptr; c = c->base) {
        if (c == cls) return true;
    }
    return false;
}

PxObj* px_obj_get_parent(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->parent;
}

// Climbs to the object with no parent; a screen returns itself.
PxObj* px_obj_get_screen(const PxObj* obj) {
    px_check(obj != nullptr);
    while (obj->parent != nullptr) obj = obj->parent;
    return (PxObj*)obj;
}

PxDisplay* px_obj_get_display(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->display;
}

uint32_t px_obj_get_child_count(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->child_count;
}

PxObj* px_obj_get_child(const PxObj* obj, int32_t index) {
    px_check(obj != nullptr);
    // Negative indexes count from the end: with 3 children, -1 gives 2 and -3 gives 0, while -4 or
    // 3 return nullptr.
    if (index < 0) index += (int32_t)obj->child_count;
    if (index < 0 || index >= (int32_t)obj->child_count) return nullptr;
    return obj->children[index];
}

int32_t px_obj_get_index(const PxObj* obj) {
    px_check(obj != nullptr);
    // Both a screen and a child missing from its parent's array give -1.
    if (obj->parent == nullptr) return -1;
    for (uint32_t i = 0; i < obj->parent->child_count; i++) {
        if (obj->parent->children[i] == obj) return (int32_t)i;
    }
    return -1;
}

// The range is checked against the full count before removal. Example: children [A,B,C], moving C
// to 0: removal leaves [A,B] with count 2, the memmove copies 2 entries up one place to give
// [A,A,B], and slot 0 becomes C, giving [C,A,B]. An index of count-1 moves zero entries and puts
// obj last.
void px_obj_move_to_index(PxObj* obj, int32_t index) {
    px_check(obj != nullptr && obj->parent != nullptr);
    PxObj* parent = obj->parent;
    if (index < 0) index += (int32_t)parent->child_count;
    px_check(index >= 0 && index < (int32_t)parent->child_count);
    remove_child(parent, obj);
    memmove(&parent->children[index + 1], &parent->children[index],
            (parent->child_count - (uint32_t)index) * sizeof(PxObj*));
    parent->children[index] = obj;
    parent->child_count++;
    px_obj_invalidate(parent);
    px_obj_mark_layout_dirty(parent);
}

void px_obj_set_user_data(PxObj* obj, void* user_data) {
    px_check(obj != nullptr);
    obj->user_data = user_data;
}

void* px_obj_get_user_data(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->user_data;
}

// Returns early only when every requested bit is already set. Invalidation happens before Hidden
// is set, because once hidden, is_shown rejects the object and its old area would not be redrawn.
void px_obj_add_flag(PxObj* obj, uint32_t flags) {
    px_check(obj != nullptr);
    if ((obj->flags & flags) == flags) return;
    if (flags & (PxObjFlagHidden | PxObjFlagIgnoreLayout)) px_obj_invalidate(obj);
    obj->flags |= flags;
    if (flags & (PxObjFlagHidden | PxObjFlagIgnoreLayout)) px_obj_mark_layout_dirty(obj);
}

// Returns early only when none of the bits are set. Here invalidation comes after clearing, so the
// area is redrawn once the object is visible again.
void px_obj_remove_flag(PxObj* obj, uint32_t flags) {
    px_check(obj != nullptr);
    if ((obj->flags & flags) == 0) return;
    obj->flags &= ~flags;
    if (flags & (PxObjFlagHidden | PxObjFlagIgnoreLayout)) {
        px_obj_invalidate(obj);
        px_obj_mark_layout_dirty(obj);
    }
}

bool px_obj_has_flag(const PxObj* obj, uint32_t flag) {
    px_check(obj != nullptr);
    // True only when every bit of flag is set; a mask with several bits needs them all.
    return (obj->flags & flag) == flag;
}

// A real change both redraws the object and marks the display's layout dirty; an unchanged value
// does neither.
static void set_state(PxObj* obj, uint32_t state) {
    if (state == obj->state) return;
    obj->state = state;
    px_obj_invalidate(obj);
    px_obj_mark_layout_dirty(obj);
}

void px_obj_add_state(PxObj* obj, uint32_t state) {
    px_check(obj != nullptr);
    set_state(obj, obj->state | state);
}

void px_obj_remove_state(PxObj* obj, uint32_t state) {
    px_check(obj != nullptr);
    set_state(obj, obj->state & ~state);
}

uint32_t px_obj_get_state(const PxObj* obj) {
    px_check(obj != nullptr);
    return obj->state;
}

bool px_obj_has_state(const PxObj* obj, uint32_t state) {
    px_check(obj != nullptr);
    return (obj->state & state) == state;
}

void px_obj_focus(PxObj* obj) {
    px_check(obj != nullptr);
    // The Focused event is sent only on a real transition, and so is Defocused below. Defocusing
    // also clears Edited.
    if (obj->state & PxStateFocused) return;
    px_obj_add_state(obj, PxStateFocused);
    px_obj_send_event(obj, PxEventFocused, nullptr);
}

void px_obj_defocus(PxObj* obj) {
    px_check(obj != nullptr);
    if (!(obj->state & PxStateFocused)) return;
    px_obj_remove_state(obj, PxStateFocused | PxStateEdited);
    px_obj_send_event(obj, PxEventDefocused, nullptr);
}

void px_obj_set_scrollbar_mode(PxObj* obj, PxScrollbarMode mode) {
    // Any mode up to PxScrollbarModeAuto is accepted; nothing above it is.
    px_check(obj != nullptr && mode <= PxScrollbarModeAuto);
    obj->scrollbar_mode = (uint8_t)mode;
    px_obj_invalidate(obj);
}

PxScrollbarMode px_obj_get_scrollbar_mode(const PxObj* obj) {
    px_check(obj != nullptr);
    return (PxScrollbarMode)obj->scrollbar_mode;
}

// ---------------------------------------------------------------- events

static const PxClass* handler_class(const PxClass* cls) {
    while (cls != nullptr && cls->event_cb == nullptr) cls = cls->base;
    return cls;
}

// Lets a class's event handler pass the event on. The search starts at cls->base, so the handler
// for cls itself is not called again; it goes to the nearest ancestor that has an event_cb.
void px_event_base(const PxClass* cls, PxEvent* event) {
    px_check(cls != nullptr && event != nullptr);
    const PxClass* base = handler_class(cls->base);
    if (base != nullptr) base->event_cb(base, event);
}

// Grows the array by exactly one entry per call. The same cb may be added more than once, and
// callbacks run in the order they were added.
void px_obj_add_event_cb(PxObj* obj, PxEventCb cb, PxEventCode filter, void* user_data) {
    px_check(obj != nullptr && cb != nullptr);
    obj->events = (PxEventDsc*)px_realloc(obj->events, (obj->event_count + 1) * sizeof(PxEventDsc));
    obj->events[obj->event_count++] = PxEventDsc{cb, filter, user_data};
}

// Removes only the first registration of cb, whatever its filter or user data; later duplicates
// stay.
bool px_obj_remove_event_cb(PxObj* obj, PxEventCb cb) {
    px_check(obj != nullptr);
    for (uint32_t i = 0; i < obj->event_count; i++) {
        if (obj->events[i].cb == cb) {
            memmove(&obj->events[i], &obj->events[i + 1], (obj->event_count - i - 1) * sizeof(PxEventDsc));
            obj->event_count--;
            return true;
        }
    }
    return false;
}

// The nearest class handler runs first, then the object's own callbacks. Both target fields of the
// event are obj.
void px_obj_send_event(PxObj* obj, PxEventCode code, void* param) {
    px_check(obj != nullptr);
    PxEvent event{code, obj, obj, obj->display, param, nullptr};
    const PxClass* cls = handler_class(obj->cls);
    if (cls != nullptr) cls->event_cb(cls, &event);
    // Callbacks may remove themselves; walk by index over a stable count.
    for (uint32_t i = 0; i < obj->event_count; i++) {
        PxEventDsc dsc = obj->events[i];
        // A callback registered with PxEventAll receives every code; any other filter receives
        // only that code.
        if (dsc.filter != PxEventAll && dsc.filter != code) continue;
        event.user_data = dsc.user_data;
        dsc.cb(&event);
        // After a self-removal the next callback has slid into slot i, so i steps back to revisit
        // it. At i == 0 the decrement wraps round and the loop's increment brings i back to 0.
        if (i < obj->event_count && obj->events[i].cb != dsc.cb) i--;  // it removed itself
    }
}

PxObj* px_event_get_target(const PxEvent* event) { return event->target; }
PxEventCode px_event_get_code(const PxEvent* event) { return event->code; }
void* px_event_get_param(const PxEvent* event) { return event->param; }
void* px_event_get_user_data(const PxEvent* event) { return event->user_data; }

// ---------------------------------------------------------------- invalidation

static bool is_shown(const PxObj* obj) {
    // Hidden on the object or on any ancestor hides it.
    for (const PxObj* o = obj; o != nullptr; o = o->parent) {
        if (o->flags & PxObjFlagHidden) return false;
    }
    const PxObj* screen = px_obj_get_screen(obj);
    const PxDisplay* d = obj->display;
    // Even an unhidden object is only drawn if its root is the active screen or one of the
    // display's three layers.
    return screen == d->screen_active || screen == d->layer_bottom || screen == d->layer_top ||
           screen == d->layer_sys;
}

void px_obj_invalidate_area(const PxObj* obj, const PxArea* area) {
    px_check(obj != nullptr && area != nullptr);
    if (!is_shown(obj)) return;
    PxArea visible = *area;
    for (const PxObj* o = obj; o != nullptr; o = o->parent) {
        // The area is clipped successively to the object and each ancestor, so only the part
        // inside every enclosing object is invalidated; an empty intersection at any level stops
        // with nothing invalidated.
        if (!px_area_intersect(&visible, &visible, &o->coords)) return;
    }
    px_display_invalidate_area(obj->display, &visible);
}

void px_obj_invalidate(const PxObj* obj) {
    px_check(obj != nullptr);
    px_obj_invalidate_area(obj, &obj->coords);
}

void px_obj_mark_layout_dirty(PxObj* obj) {
    px_check(obj != nullptr);
    // Layout dirtiness is only a single flag on the display, not tracked per object.
    obj->display->layout_dirty = true;
}

// Visits in pre-order (parent before its children, children in index order) and returns the number
// of objects visited; a root with two childless children gives 3.
uint32_t px_obj_walk(PxObj* obj, void (*fn)(PxObj*, void*), void* context) {
    fn(obj, context);
    uint32_t n = 1;
    for (uint32_t i = 0; i < obj->child_count; i++) n += px_obj_walk(obj->children[i], fn, context);
    return n;
}

const PxClass* px_class_effective_draw_owner(const PxClass* cls) {
    while (cls != nullptr && cls->draw == nullptr) cls = cls->base;
    return cls;
}

void px_obj_call_draw(PxObj* obj, PxDrawCtx* ctx) {
    const PxClass* cls = px_class_effective_draw_owner(obj->cls);
    if (cls != nullptr) cls->draw(obj, ctx);
}

void px_obj_call_measure(PxObj* obj, int32_t* w, int32_t* h) {
    const PxClass* cls = obj->cls;
    while (cls != nullptr && cls->measure == nullptr) cls = cls->base;
    // With no measure function anywhere in the chain, the size reported is 0 by 0.
    if (cls != nullptr) {
        cls->measure(obj, w, h);
    } else {
        *w = 0;
        *h = 0;
    }
}
