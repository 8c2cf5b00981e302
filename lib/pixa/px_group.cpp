// Focus groups and scrolling objects into view.
#include "px_internal.h"

#include <string.h>

// Focus groups keep an ordered list of objects, at most one of them focused, tracked by its index.
// Every focus change goes through focus_index, which defocuses the old object before focusing the
// new one and may scroll it into view. Adding an object to a group with no focus focuses it.
// Removing the focused object passes focus to the next object that is not being deleted. Stepping
// moves forwards or backwards, passing over hidden objects and wrapping unless wrap is off.
// px_obj_scroll_to_view scrolls each scrollable ancestor in turn, redoing layout after each
// scroll, so the object ends up visible at every level.
struct PxGroup {
    PxObj** objs;
    uint32_t count;
    int32_t focused;  // index, -1 when none
    bool wrap;
    bool editing;
};

// Inside a subtree that is being deleted (its top is marked first).
static bool in_deletion(const PxObj* obj) {
    // Walks up through the parents, so a child of a deleting object counts as deleting too.
    for (; obj != nullptr; obj = obj->parent) {
        if (obj->deleting) return true;
    }
    return false;
}

PxGroup* px_group_create() {
    PxGroup* group = (PxGroup*)px_malloc(sizeof(PxGroup));
    // A new group starts with nothing focused and with wrapping on.
    group->focused = -1;
    group->wrap = true;
    return group;
}

void px_group_delete(PxGroup* group) {
    px_check(group != nullptr);
    // The objects remain, but each loses its link to the group.
    for (uint32_t i = 0; i < group->count; i++) group->objs[i]->group = nullptr;
    px_free(group->objs);
    px_free(group);
}

static void focus_index(PxGroup* group, int32_t index) {
    if (index == group->focused) return;
    if (group->focused >= 0) {
        PxObj* old = group->objs[group->focused];
        // The group is reset before px_obj_defocus, so anything the defocus triggers sees the
        // group with no focused object and editing off.
        group->editing = false;
        group->focused = -1;
        px_obj_defocus(old);
    }
    group->focused = index;
    if (index < 0) return;
    PxObj* obj = group->objs[index];
    px_obj_focus(obj);
    // Scrolling into view happens only for objects flagged PxObjFlagScrollOnFocus.
    if (obj->flags & PxObjFlagScrollOnFocus) px_obj_scroll_to_view(obj);
}

void px_group_add_obj(PxGroup* group, PxObj* obj) {
    px_check(group != nullptr && obj != nullptr);
    if (obj->group == group) return;
    // An object belongs to at most one group, so it is first taken out of its old one.
    if (obj->group != nullptr) px_group_remove_obj(obj);
    group->objs = (PxObj**)px_realloc(group->objs, (group->count + 1) * sizeof(PxObj*));
    group->objs[group->count++] = obj;
    obj->group = group;
    // The first object added to an unfocused group gets the focus.
    if (group->focused < 0) focus_index(group, 0);
}

void px_group_remove_obj(PxObj* obj) {
    px_check(obj != nullptr);
    PxGroup* group = obj->group;
    if (group == nullptr) return;
    for (uint32_t i = 0; i < group->count; i++) {
        if (group->objs[i] != obj) continue;
        bool was_focused = group->focused == (int32_t)i;
        // An object that is being deleted is not defocused.
        if (was_focused && !obj->deleting) focus_index(group, -1);
        memmove(&group->objs[i], &group->objs[i + 1], (group->count - i - 1) * sizeof(PxObj*));
        group->count--;
        if (was_focused) {
            // The focus goes to the next object that stays, if any.
            group->focused = -1;
            for (uint32_t k = 0; k < group->count; k++) {
                // The search starts at the removed index, which now holds the following object,
                // and wraps. Removing focused index 2 of 4 tries old indices 3, 0 and 1 in that
                // order.
                uint32_t j = (i + k) % group->count;
                if (!in_deletion(group->objs[j])) {
                    focus_index(group, (int32_t)j);
                    break;
                }
            }
        } else if (group->focused > (int32_t)i) {
            // Indices after the removed one shift down by one, and the focused index follows.
            group->focused--;
        }
        break;
    }
    obj->group = nullptr;
}

void px_group_set_wrap(PxGroup* group, bool wrap) {
    px_check(group != nullptr);
    group->wrap = wrap;
}

void px_group_focus_obj(PxObj* obj) {
    px_check(obj != nullptr && obj->group != nullptr);
    PxGroup* group = obj->group;
    for (uint32_t i = 0; i < group->count; i++) {
        // focus_index returns at once when the object already has the focus.
        if (group->objs[i] == obj) focus_index(group, (int32_t)i);
    }
}

static void step(PxGroup* group, int32_t delta) {
    px_check(group != nullptr);
    if (group->count == 0) return;
    int32_t n = (int32_t)group->count;
    // With nothing focused (-1), stepping forward starts at index 0.
    int32_t i = group->focused;
    // Hidden objects are passed over.
    for (int32_t tries = 0; tries < n; tries++) {
        i += delta;
        if (i < 0 || i >= n) {
            // Without wrap, stepping past either end keeps the current focus.
            if (!group->wrap) return;
            // With wrap, n = 4 and i = 4 give 0, and i = -1 gives 3.
            i = (i + n) % n;
        }
        if (!(group->objs[i]->flags & PxObjFlagHidden)) {
            focus_index(group, i);
            return;
        }
    }
}

void px_group_focus_next(PxGroup* group) { step(group, 1); }
void px_group_focus_prev(PxGroup* group) { step(group, -1); }

PxObj* px_group_get_focused(const PxGroup* group) {
    px_check(group != nullptr);
    return group->focused >= 0 ? group->objs[group->focused] : nullptr;
}

uint32_t px_group_get_obj_count(const PxGroup* group) {
    px_check(group != nullptr);
    return group->count;
}

void px_group_set_editing(PxGroup* group, bool editing) {
    px_check(group != nullptr);
    // The flag is stored even when nothing is focused, while the edited state goes only to a
    // focused object.
    group->editing = editing;
    PxObj* focused = px_group_get_focused(group);
    if (focused == nullptr) return;
    if (editing) {
        px_obj_add_state(focused, PxStateEdited);
    } else {
        px_obj_remove_state(focused, PxStateEdited);
    }
}

bool px_group_get_editing(const PxGroup* group) {
    px_check(group != nullptr);
    return group->editing;
}

void px_obj_set_scroll_snap_y(PxObj* obj, PxScrollSnap snap) {
    px_check(obj != nullptr && snap <= PxScrollSnapCenter);
    obj->scroll_snap_y = (uint8_t)snap;
}

void px_obj_scroll_to_view(PxObj* obj) {
    px_check(obj != nullptr);
    // Layout runs first so coords and content boxes are current.
    px_layout_display(obj->display);
    // Each level brings the child into its parent's content box, then moves up to the parent, so
    // nested scroll areas all follow.
    for (PxObj* child = obj; child->parent != nullptr; child = child->parent) {
        PxObj* parent = child->parent;
        if (!(parent->flags & PxObjFlagScrollable)) continue;
        PxArea box;
        px_obj_content_box(parent, &box);
        int32_t dy = 0;
        switch (parent->scroll_snap_y) {
        case PxScrollSnapStart: dy = child->coords.y1 - box.y1; break;
        case PxScrollSnapEnd: dy = child->coords.y2 - box.y2; break;
        case PxScrollSnapCenter:
            dy = (child->coords.y1 + child->coords.y2) / 2 - (box.y1 + box.y2) / 2;
            break;
        default:
            // The default snap scrolls only as far as needed, and when the child is taller than
            // the box its top wins. A child at y 50..250 in a box at 0..100 gives dy 150, then 50.
            if (child->coords.y1 < box.y1) {
                dy = child->coords.y1 - box.y1;
            } else if (child->coords.y2 > box.y2) {
                dy = child->coords.y2 - box.y2;
                if (child->coords.y1 - dy < box.y1) dy = child->coords.y1 - box.y1;
            }
            break;
        }
        if (dy != 0) {
            px_obj_scroll_by_bounded(parent, 0, dy);
            // Layout runs again so the next ancestor sees the moved coordinates.
            px_layout_display(obj->display);
        }
    }
}
