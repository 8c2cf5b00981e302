#pragma once
// Menu and submenu: vertical lists of items, one focused, moved with Up and Down;
// Ok reports the focused item.
#include "services/gui/modules/widget.h"

typedef struct Menu Menu;
typedef struct Submenu Submenu;

typedef void (*MenuCallback)(uint32_t index, void* context);

Menu* menu_alloc(Widget* parent);
Widget* menu_get_base(Menu* instance);
// icon: a file path or a constant image descriptor, or null; anim_icon: an animation
// played while the item has the focus, or null; sublabel may be null.
uint32_t menu_add_item(Menu* instance, const void* icon, const char* anim_icon, const char* label, const char* sublabel);
void menu_set_callback(Menu* instance, MenuCallback callback, void* context);
int32_t menu_get_selected(Menu* instance);
void menu_set_selected(Menu* instance, uint32_t index);

Submenu* submenu_alloc(Widget* parent);
Widget* submenu_get_base(Submenu* instance);
uint32_t submenu_add_item(Submenu* instance, const char* label);
void submenu_set_callback(Submenu* instance, MenuCallback callback, void* context);
int32_t submenu_get_selected(Submenu* instance);
