/*
 * Builds two focusable vertical lists: a menu of rich rows and a submenu of plain rows. Both use
 * the MenuList record, which must stay the first field of Menu and Submenu, because one
 * constructor, destructor and input handler serve both through casts. Each add call creates a row,
 * puts it in the list's non-wrapping focus group and returns the count before incrementing, which
 * is the new row's index. The input handler moves the focus among rows and, on a short Ok, passes
 * the focused row's index to the stored callback.
 */
#include "services/gui/modules/menu.h"

#include "kivo/core/check.h"
#include "services/gui/modules/anim_player.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/module_list.h"

#define SUBMENU_CURSOR "\xE2\x96\xB9" // ▹

// Menu and submenu share the list record.
typedef struct {
    Widget base;
    PxGroup* group;
    MenuCallback callback;
    void* context;
    // Number of rows added so far. It is the next row's index and the bound checked by
    // menu_set_selected.
    uint32_t count;
} MenuList;

struct Menu {
    MenuList list;
};

struct Submenu {
    MenuList list;
};

const PxClass menu_item_class = {
    "menu-item", &widget_class, 0, PX_PCT(100), PX_SIZE_CONTENT, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass menu_icon_class = {
    "menu-icon", &px_image_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass menu_icon_animated_class = {
    "menu-icon-animated", &anim_player_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass menu_sublabel_class = {
    "menu-sublabel", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass menu_arrow_class = {
    "menu-arrow", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass submenu_item_class = {
    "submenu-item", &widget_class, 0, PX_PCT(100), PX_SIZE_CONTENT, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass submenu_cursor_class = {
    "submenu-cursor", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static bool menu_list_input(Widget* widget, const InputEvent* event) {
    MenuList* list = reinterpret_cast<MenuList*>(widget);
    if(module_list_move_focus(list->group, event, false)) return true;
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        const int32_t index = module_list_focused_index(list->group, &list->base.base);
        // No call is made when no row is focused (negative index) or no callback is set, yet the
        // Ok still returns true.
        if(index >= 0 && list->callback != NULL) list->callback(static_cast<uint32_t>(index), list->context);
        return true;
    }
    return false;
}

static void menu_list_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    MenuList* list = reinterpret_cast<MenuList*>(obj);
    px_obj_set_flex_flow(obj, PxFlexFlowColumn);
    list->group = px_group_create();
    px_group_set_wrap(list->group, false);
    list->base.input_feed_callback = menu_list_input;
}

static void menu_list_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    MenuList* list = reinterpret_cast<MenuList*>(obj);
    px_group_delete(list->group);
    list->group = NULL;
}

const PxClass menu_class = {
    "widget-menu", &widget_class, sizeof(Menu), PX_PCT(100), PX_PCT(100), false,
    menu_list_constructor, menu_list_destructor, NULL, NULL, NULL,
};
const PxClass submenu_class = {
    "widget-submenu", &widget_class, sizeof(Submenu), PX_PCT(100), PX_PCT(100), false,
    menu_list_constructor, menu_list_destructor, NULL, NULL, NULL,
};

static PxObj* menu_list_item(MenuList* list, const PxClass* cls) {
    PxObj* item = px_obj_create_of(cls, &list->base.base);
    px_obj_set_flex_flow(item, PxFlexFlowRow);
    px_obj_remove_flag(item, PxObjFlagScrollable);
    // Rows do not scroll themselves; focusing one scrolls the list to bring it into view.
    px_obj_add_flag(item, PxObjFlagScrollOnFocus);
    return item;
}

// The animated icon plays only while its item has the focus.
static void menu_item_anim_focus(PxEvent* event) {
    AnimPlayer* player = static_cast<AnimPlayer*>(px_event_get_user_data(event));
    if(px_event_get_code(event) == PxEventFocused) {
        anim_player_start(player);
    } else {
        anim_player_pause(player);
    }
}

Menu* menu_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<Menu*>(px_obj_create_of(&menu_class, &parent->base));
}

Widget* menu_get_base(Menu* instance) {
    kivo_assert(instance);
    return &instance->list.base;
}

uint32_t menu_add_item(Menu* instance, const void* icon, const char* anim_icon, const char* label, const char* sublabel) {
    kivo_assert(instance);
    kivo_assert(label);
    MenuList* list = &instance->list;
    PxObj* item = menu_list_item(list, &menu_item_class);
    // Items line up from the start of the row and are centred across it.
    px_obj_set_flex_align(item, PxFlexAlignStart, PxFlexAlignCenter, PxFlexAlignCenter);

    PxObj* icon_obj = px_obj_create_of(&menu_icon_class, item);
    // The icon image is created even when no icon is given; it then has no source set.
    if(icon != NULL) px_image_set_src(icon_obj, icon);
    module_list_mark_focus_follower(icon_obj);

    AnimPlayer* anim = reinterpret_cast<AnimPlayer*>(px_obj_create_of(&menu_icon_animated_class, item));
    // Hidden unless an animated icon is given. In that case it is shown, loaded and paused at
    // once, then started and paused by the row's focus and defocus events.
    widget_set_visible(anim_player_get_base(anim), false);
    module_list_mark_focus_follower(&anim_player_get_base(anim)->base);
    if(anim_icon != NULL) {
        widget_set_visible(anim_player_get_base(anim), true);
        anim_player_set_source(anim, anim_icon);
        anim_player_pause(anim);
        px_obj_add_event_cb(item, menu_item_anim_focus, PxEventFocused, anim);
        px_obj_add_event_cb(item, menu_item_anim_focus, PxEventDefocused, anim);
    }

    Label* text = label_alloc(reinterpret_cast<Widget*>(item));
    label_set_text(text, label);
    // The main label grows to take the row's free width, pushing the sub label and arrow to the
    // row's end.
    px_obj_set_flex_grow(&label_get_base(text)->base, 1);

    Label* sub = reinterpret_cast<Label*>(px_obj_create_of(&menu_sublabel_class, item));
    // The sub label is clipped rather than wrapped or scrolled. Without a sublabel it stays empty.
    label_set_long_content_mode(sub, LabelLongContentModeClip, 0);
    if(sublabel != NULL) label_set_text(sub, sublabel);
    module_list_mark_focus_follower(&label_get_base(sub)->base);

    Label* arrow = reinterpret_cast<Label*>(px_obj_create_of(&menu_arrow_class, item));
    label_set_text(arrow, ">");
    module_list_mark_focus_follower(&label_get_base(arrow)->base);

    module_list_item_follow_focus(item);
    px_group_add_obj(list->group, item);
    // The post-increment returns the new row's index: the first row gets 0 and count becomes 1.
    return list->count++;
}

void menu_set_callback(Menu* instance, MenuCallback callback, void* context) {
    kivo_assert(instance);
    kivo_assert(callback != NULL || context == NULL);
    instance->list.callback = callback;
    instance->list.context = context;
}

int32_t menu_get_selected(Menu* instance) {
    kivo_assert(instance);
    return module_list_focused_index(instance->list.group, &instance->list.base.base);
}

void menu_set_selected(Menu* instance, uint32_t index) {
    kivo_assert(instance);
    kivo_assert(index < instance->list.count);
    // The row is looked up as the list's child at that index. This relies on rows being the list's
    // children in the order they were added.
    px_group_focus_obj(px_obj_get_child(&instance->list.base.base, static_cast<int32_t>(index)));
}

Submenu* submenu_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<Submenu*>(px_obj_create_of(&submenu_class, &parent->base));
}

Widget* submenu_get_base(Submenu* instance) {
    kivo_assert(instance);
    return &instance->list.base;
}

uint32_t submenu_add_item(Submenu* instance, const char* label) {
    kivo_assert(instance);
    kivo_assert(label);
    MenuList* list = &instance->list;
    PxObj* item = menu_list_item(list, &submenu_item_class);
    Label* cursor = reinterpret_cast<Label*>(px_obj_create_of(&submenu_cursor_class, item));
    label_set_text(cursor, SUBMENU_CURSOR);
    module_list_mark_focus_follower(&label_get_base(cursor)->base);
    Label* text = label_alloc(reinterpret_cast<Widget*>(item));
    px_obj_set_flex_grow(&label_get_base(text)->base, 1);
    // Submenu text wraps over several lines instead of being cut or scrolled.
    label_set_long_content_mode(text, LabelLongContentModeWrap, 0);
    label_set_text(text, label);
    module_list_item_follow_focus(item);
    px_group_add_obj(list->group, item);
    return list->count++;
}

void submenu_set_callback(Submenu* instance, MenuCallback callback, void* context) {
    kivo_assert(instance);
    kivo_assert(callback != NULL || context == NULL);
    instance->list.callback = callback;
    instance->list.context = context;
}

// Negative when no row is focused, so callers must check it before using it as an index.
int32_t submenu_get_selected(Submenu* instance) {
    kivo_assert(instance);
    return module_list_focused_index(instance->list.group, &instance->list.base.base);
}
