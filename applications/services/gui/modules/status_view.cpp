/*
 * Builds an icon container over a header label and an additional-text label. The container holds
 * both a still image and an animation player, and exactly one of them is visible at a time. The
 * two icon setters switch which one is shown. The text setters only change label texts.
 */
#include "services/gui/modules/status_view.h"

#include "kivo/core/check.h"
#include "services/gui/modules/anim_player.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"

struct StatusView {
    Widget base;
    PxObj* icon_static;
    AnimPlayer* icon_animated;
    Label* header;
    Label* additional_text;
};

// Sized to its content, so whichever icon is visible sets its size.
const PxClass status_view_icon_class = {
    "status-view-icon", &widget_class, 0, PX_SIZE_CONTENT, PX_SIZE_CONTENT, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass status_view_header_class = {
    "status-view-header", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass status_view_additional_text_class = {
    "status-view-additional-text", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static void status_view_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    StatusView* instance = reinterpret_cast<StatusView*>(obj);
    // Both icon kinds share one container, so switching between them keeps the icon's place in the
    // layout. The player starts hidden, so a new view shows the still image, which has no source
    // yet.
    Widget* icon = reinterpret_cast<Widget*>(px_obj_create_of(&status_view_icon_class, obj));
    instance->icon_static = px_image_create(&icon->base);
    instance->icon_animated = anim_player_alloc(icon);
    widget_set_visible(anim_player_get_base(instance->icon_animated), false);
    // Created from subclasses of label_class rather than with label_alloc, so these labels carry
    // their own classes.
    instance->header = reinterpret_cast<Label*>(px_obj_create_of(&status_view_header_class, obj));
    instance->additional_text = reinterpret_cast<Label*>(px_obj_create_of(&status_view_additional_text_class, obj));
}

const PxClass status_view_class = {
    "widget-status-view", &widget_class, sizeof(StatusView), PX_PCT(100), PX_PCT(100), false,
    status_view_constructor, NULL, NULL, NULL, NULL,
};

StatusView* status_view_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<StatusView*>(px_obj_create_of(&status_view_class, &parent->base));
}

Widget* status_view_get_base(StatusView* instance) {
    kivo_assert(instance);
    return &instance->base;
}

bool status_view_set_icon(StatusView* instance, const void* source) {
    kivo_assert(instance);
    kivo_assert(source);
    // Gives the player no source before hiding it, then shows the still image.
    anim_player_set_source(instance->icon_animated, NULL);
    widget_set_visible(anim_player_get_base(instance->icon_animated), false);
    px_obj_remove_flag(instance->icon_static, PxObjFlagHidden);
    px_image_set_src(instance->icon_static, source);
    // Reading the source back gives false when the image did not take the new source.
    return px_image_get_src(instance->icon_static) != NULL;
}

bool status_view_set_icon_animation(StatusView* instance, const char* anim_path) {
    kivo_assert(instance);
    kivo_assert(anim_path);
    // The still image keeps its source while hidden. The player is made visible before loading, so
    // it stays shown even when the load result is false.
    px_obj_add_flag(instance->icon_static, PxObjFlagHidden);
    widget_set_visible(anim_player_get_base(instance->icon_animated), true);
    return anim_player_set_source(instance->icon_animated, anim_path);
}

void status_view_set_header(StatusView* instance, const char* text) {
    kivo_assert(instance);
    label_set_text(instance->header, text);
}

void status_view_set_additional_text(StatusView* instance, const char* text) {
    kivo_assert(instance);
    label_set_text(instance->additional_text, text);
}
