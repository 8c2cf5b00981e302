/*
 * Shares list behaviour across the list modules. Focus and defocus events on an item copy the
 * focused state onto the item's tagged children. Up/Down or Left/Right presses move a group's
 * focus. The focused object's position is counted among the group's members under a parent.
 */
#include "services/gui/modules/module_list.h"

#include "kivo/core/check.h"

// A follower carries this flag value in its user data.
static char module_list_follower_tag;

// This replaces whatever user data the child held. The tag's address is what gets compared, never
// its value.
void module_list_mark_focus_follower(PxObj* child) {
    px_obj_set_user_data(child, &module_list_follower_tag);
}

// One handler serves both events. Only direct children are checked, so a tagged grandchild never
// follows the focus.
static void module_list_item_focus_event(PxEvent* event) {
    PxObj* item = px_event_get_target(event);
    const bool focused = px_event_get_code(event) == PxEventFocused;
    const uint32_t count = px_obj_get_child_count(item);
    for(uint32_t i = 0; i < count; i++) {
        PxObj* child = px_obj_get_child(item, static_cast<int32_t>(i));
        if(px_obj_get_user_data(child) != &module_list_follower_tag) continue;
        if(focused) {
            px_obj_add_state(child, PxStateFocused);
        } else {
            px_obj_remove_state(child, PxStateFocused);
        }
    }
}

void module_list_item_follow_focus(PxObj* item) {
    px_obj_add_event_cb(item, module_list_item_focus_event, PxEventFocused, NULL);
    px_obj_add_event_cb(item, module_list_item_focus_event, PxEventDefocused, NULL);
}

// Long presses, releases and any other key return false, so the caller can handle them.
bool module_list_move_focus(PxGroup* group, const InputEvent* event, bool horizontal) {
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    const InputKey previous = horizontal ? InputKeyLeft : InputKeyUp;
    const InputKey next = horizontal ? InputKeyRight : InputKeyDown;
    if(event->key == previous) {
        px_group_focus_prev(group);
        return true;
    }
    if(event->key == next) {
        px_group_focus_next(group);
        return true;
    }
    return false;
}

// Only siblings in the group are counted. For children [title, A, B] with A and B in the group and
// B focused, the title is skipped and the result is 1. The result is -1 when nothing is focused or
// the focused object is not a child of list_parent.
int32_t module_list_focused_index(PxGroup* group, PxObj* list_parent) {
    PxObj* focused = px_group_get_focused(group);
    if(focused == NULL) return -1;
    const uint32_t count = px_obj_get_child_count(list_parent);
    int32_t index = 0;
    for(uint32_t i = 0; i < count; i++) {
        PxObj* child = px_obj_get_child(list_parent, static_cast<int32_t>(i));
        if(child == focused) return index;
        // The focused child has already returned, so index counts only the group members before
        // it.
        if(child->group == group) index++;
    }
    return -1;
}
