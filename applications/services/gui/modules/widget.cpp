/*
 * Wraps a graphics-library object as a Widget and forwards each setter to the matching library
 * call on its base object, checking for a null instance first. Input runs through widget_input,
 * which walks the widget tree depth first. A widget's own feed callback runs first, then every
 * widget child, then its default scrolling. The class's constructor turns scrollbars off, so
 * default scrolling stays inactive until widget_set_scrollbar_enabled turns it on.
 */
#include "services/gui/modules/widget.h"

#include "kivo/core/check.h"
#include "services/gui/modules/module_classes.h"

static void widget_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    px_obj_set_scrollbar_mode(obj, PxScrollbarModeOff);
}

// The size given is sizeof(Widget), so the library reserves room for input_feed_callback after the
// base object. Every Widget is created with this class, which is how widget_input tells widget
// children from plain library objects.
const PxClass widget_class = {
    "widget", &px_obj_class, sizeof(Widget), PX_PCT(100), PX_PCT(100), false,
    widget_constructor, NULL, NULL, NULL, NULL,
};

Widget* widget_alloc(Widget* parent) {
    kivo_assert(parent);
    // The cast holds because base is the first member of Widget.
    return reinterpret_cast<Widget*>(px_obj_create_of(&widget_class, &parent->base));
}

void widget_free(Widget* instance) {
    kivo_assert(instance);
    px_obj_delete(&instance->base);
}

void widget_set_height(Widget* instance, int32_t height) {
    kivo_assert(instance);
    px_obj_set_height(&instance->base, height);
}

void widget_set_width(Widget* instance, int32_t width) {
    kivo_assert(instance);
    px_obj_set_width(&instance->base, width);
}

void widget_set_size_content(Widget* instance) {
    kivo_assert(instance);
    px_obj_set_size(&instance->base, PX_SIZE_CONTENT, PX_SIZE_CONTENT);
}

void widget_set_height_content(Widget* instance) {
    kivo_assert(instance);
    px_obj_set_height(&instance->base, PX_SIZE_CONTENT);
}

void widget_set_width_content(Widget* instance) {
    kivo_assert(instance);
    px_obj_set_width(&instance->base, PX_SIZE_CONTENT);
}

void widget_set_max_width(Widget* instance, int32_t width) {
    kivo_assert(instance);
    px_obj_set_style_max_width(&instance->base, width, 0);
}

void widget_set_max_height(Widget* instance, int32_t height) {
    kivo_assert(instance);
    px_obj_set_style_max_height(&instance->base, height, 0);
}

void widget_set_pos(Widget* instance, int32_t x, int32_t y) {
    kivo_assert(instance);
    px_obj_set_pos(&instance->base, x, y);
}

void widget_set_align(Widget* instance, Align align) {
    kivo_assert(instance);
    kivo_assert(align <= AlignCenter);
    // The value is cast directly, so each Align value is taken as the PxAlign with the same
    // number. The assert above rejects AlignMax and anything beyond it.
    px_obj_set_style_align(&instance->base, static_cast<PxAlign>(align), 0);
}

void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    kivo_assert(instance);
    px_obj_set_style_pad_left(&instance->base, left, 0);
    px_obj_set_style_pad_right(&instance->base, right, 0);
    px_obj_set_style_pad_top(&instance->base, top, 0);
    px_obj_set_style_pad_bottom(&instance->base, bottom, 0);
}

void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    kivo_assert(instance);
    px_obj_set_style_margin_left(&instance->base, left, 0);
    px_obj_set_style_margin_right(&instance->base, right, 0);
    px_obj_set_style_margin_top(&instance->base, top, 0);
    px_obj_set_style_margin_bottom(&instance->base, bottom, 0);
}

void widget_set_background_color(Widget* instance, Color color) {
    kivo_assert(instance);
    // The colour is split into its channels. For example, 0x80FF0000 gives red 255, green 0 and
    // blue 0, with the alpha byte 0x80 (128) used as the background opacity.
    px_obj_set_style_bg_color(&instance->base, PxColor{COLOR_RED(color), COLOR_GREEN(color), COLOR_BLUE(color)}, 0);
    px_obj_set_style_bg_opa(&instance->base, COLOR_ALPHA(color), 0);
}

void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode) {
    kivo_assert(instance);
    kivo_assert(mode <= WidgetBlendModeAdditive);
    px_obj_set_style_blend_mode(
        &instance->base, mode == WidgetBlendModeAdditive ? PxBlendModeAdditive : PxBlendModeNormal, 0);
}

void widget_set_scrollbar_enabled(Widget* instance, bool enabled) {
    kivo_assert(instance);
    px_obj_set_scrollbar_mode(&instance->base, enabled ? PxScrollbarModeAuto : PxScrollbarModeOff);
}

void widget_set_visible(Widget* instance, bool visible) {
    kivo_assert(instance);
    if(visible) {
        px_obj_remove_flag(&instance->base, PxObjFlagHidden);
    } else {
        px_obj_add_flag(&instance->base, PxObjFlagHidden);
    }
}

bool widget_is_visible(const Widget* instance) {
    kivo_assert(instance);
    return !px_obj_has_flag(&instance->base, PxObjFlagHidden);
}

void widget_move_to_front(Widget* instance) {
    kivo_assert(instance);
    // Index -1 places the object last among its siblings, which means it is drawn on top. Index 0,
    // below, places it first, so it is drawn beneath them.
    px_obj_move_to_index(&instance->base, -1);
}

void widget_move_to_back(Widget* instance) {
    kivo_assert(instance);
    px_obj_move_to_index(&instance->base, 0);
}

void widget_set_input_feed_callback(Widget* instance, WidgetInputFeedCallback callback) {
    kivo_assert(instance);
    instance->input_feed_callback = callback;
}

bool widget_input(Widget* instance, const InputEvent* event) {
    kivo_assert(instance);
    kivo_assert(event);
    // A hidden widget and its whole subtree ignore input.
    if(px_obj_has_flag(&instance->base, PxObjFlagHidden)) return false;
    // A feed callback that returns true stops dispatch, and the children never see the event.
    if(instance->input_feed_callback != NULL && instance->input_feed_callback(instance, event)) return true;

    bool consumed = false;
    const uint32_t count = px_obj_get_child_count(&instance->base);
    // Dispatch does not stop at the first child that consumes the event, so every visible widget
    // child gets it. Children that are plain library objects are skipped.
    for(uint32_t i = 0; i < count; i++) {
        PxObj* child = px_obj_get_child(&instance->base, static_cast<int32_t>(i));
        if(!px_obj_is_instance_of(child, &widget_class)) continue;
        if(widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
    }
    if(consumed) return true;

    // Default handling applies only with scrollbars enabled and only to short presses, so long and
    // repeated presses pass back to the caller.
    if(px_obj_get_scrollbar_mode(&instance->base) == PxScrollbarModeOff || event->type != InputTypeShort) return false;
    // For example, a display 240 pixels tall gives a step of 30 pixels. The bounded scroll stays
    // within the content.
    const int32_t step = px_display_get_vertical_resolution(px_obj_get_display(&instance->base)) / 8;
    if(event->key == InputKeyUp) {
        px_obj_scroll_by_bounded(&instance->base, 0, -step);
        return true;
    }
    if(event->key == InputKeyDown) {
        px_obj_scroll_by_bounded(&instance->base, 0, step);
        return true;
    }
    return false;
}
