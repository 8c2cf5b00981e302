// Bar: a main part and an indicator part that fills value/range of its content box.
#include "px_internal.h"

namespace {

// The object header comes first, so a PxObj pointer of this class can be cast to PxBar. Once
// px_bar_set_value has run, value lies in [min, max].
struct PxBar {
    PxObj obj;
    int32_t min;
    int32_t max;
    int32_t value;
};

PxBar* as_bar(const PxObj* obj) {
    px_check(obj != nullptr && px_obj_is_instance_of(obj, &px_bar_class));
    return (PxBar*)obj;
}

// Only the range is set here. The scrollable flag is cleared so the bar does not scroll its
// content.
void bar_constructor(const PxClass*, PxObj* obj) {
    PxBar* bar = (PxBar*)obj;
    bar->min = 0;
    bar->max = 100;
    obj->flags &= ~(uint32_t)PxObjFlagScrollable;
}

void bar_draw(PxObj* obj, PxDrawCtx* ctx) {
    PxBar* bar = (PxBar*)obj;
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t w = px_area_width(&box);
    // The fill is the content-box width scaled by the value's share of the range. For example,
    // w=200, min=0, max=100 and value=25 give 200*25/100 = 50 px. The product is taken in 64 bits
    // so wide ranges cannot overflow. The divisor is never zero, because the constructor sets
    // 0..100 and px_bar_set_range requires min < max.
    int32_t fill = (int32_t)((int64_t)w * (bar->value - bar->min) / (bar->max - bar->min));
    // Nothing is drawn for an empty fill or a box with negative height.
    if (fill <= 0 || box.y2 < box.y1) return;
    PxArea ind{box.x1, box.y1, box.x1 + fill - 1, box.y2};
    PxRectDsc rect;
    rect.opa = (uint8_t)px_obj_get_style_prop(obj, PxPartIndicator, PxStylePropBgOpa).num;
    rect.color = px_obj_get_style_prop(obj, PxPartIndicator, PxStylePropBgColor).color;
    rect.grad_dir = (PxGradDir)px_obj_get_style_prop(obj, PxPartIndicator, PxStylePropBgGradDir).num;
    rect.grad_color = px_obj_get_style_prop(obj, PxPartIndicator, PxStylePropBgGradColor).color;
    rect.radius = px_obj_get_style_prop(obj, PxPartIndicator, PxStylePropRadius).num;
    // Only the blend mode comes from the main part; every other property is read from the
    // indicator part.
    rect.blend = (PxBlendMode)px_obj_get_style_prop(obj, PxPartMain, PxStylePropBlendMode).num;
    px_draw_rect(ctx, &ind, &rect);
}

}  // namespace

const PxClass px_bar_class = {
    "bar", &px_obj_class, sizeof(PxBar), 100, 10, false, bar_constructor, nullptr, nullptr, bar_draw, nullptr,
};

PxObj* px_bar_create(PxObj* parent) { return px_obj_create_of(&px_bar_class, parent); }

void px_bar_set_range(PxObj* obj, int32_t min, int32_t max) {
    PxBar* bar = as_bar(obj);
    px_check(min < max);
    bar->min = min;
    bar->max = max;
    // Re-clamps the stored value into the new range. For example, value 80 with a new range of
    // 0..50 becomes 50. Invalidation follows anyway, since the range alone changes the fill.
    px_bar_set_value(obj, bar->value);
    px_obj_invalidate(obj);
}

void px_bar_set_value(PxObj* obj, int32_t value) {
    PxBar* bar = as_bar(obj);
    if (value < bar->min) value = bar->min;
    if (value > bar->max) value = bar->max;
    // An unchanged value, after clamping, skips the redraw.
    if (value == bar->value) return;
    bar->value = value;
    px_obj_invalidate(obj);
}

int32_t px_bar_get_value(const PxObj* obj) { return as_bar(obj)->value; }
