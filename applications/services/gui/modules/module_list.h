#pragma once
// What the list modules (dialog options, menu, submenu, variable item list) share:
// a focus group whose objects pass focus on to some of their children, and key
// handling that moves the focus.
#include "services/gui/modules/widget.h"

// Gives the focused state to the listed children of an item while it has the focus.
void module_list_item_follow_focus(PxObj* item);
// Marks a child of an item as one that takes the item's focused state.
void module_list_mark_focus_follower(PxObj* child);
// Up/Down (or Left/Right when horizontal) short presses move the group's focus.
bool module_list_move_focus(PxGroup* group, const InputEvent* event, bool horizontal);
// Index of the focused object among the group's objects, or -1.
int32_t module_list_focused_index(PxGroup* group, PxObj* list_parent);
