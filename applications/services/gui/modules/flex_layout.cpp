/*
 * Wraps a widget whose flex flow is fixed at allocation as a row or a column. The class event
 * handler stretches each newly created child across the cross direction. The spacing and alignment
 * setters translate this module's enums into the library's. Spacing reads the flow at the time of
 * the call, so set it after the flow is final.
 */
#include "services/gui/modules/flex_layout.h"

#include "kivo/core/check.h"
#include "services/gui/modules/module_classes.h"

struct FlexLayout {
    Widget base;
};

// Indexed by FlexLayoutAlign's numeric values, so the entries must stay in that enum's order.
static const PxFlexAlign flex_layout_align_map[] = {
    PxFlexAlignStart,
    PxFlexAlignEnd,
    PxFlexAlignCenter,
    PxFlexAlignSpaceEvenly,
    PxFlexAlignSpaceAround,
    PxFlexAlignSpaceBetween,
};

static bool flex_layout_is_column(const PxObj* obj) {
    const PxFlexFlow flow = px_obj_get_style_flex_flow(obj, PxPartMain);
    // Reverse columns count as columns too.
    return flow == PxFlexFlowColumn || flow == PxFlexFlowColumnReverse;
}

static void flex_layout_event(const PxClass* cls, PxEvent* event) {
    px_event_base(cls, event);
    if(px_event_get_code(event) != PxEventChildCreated) return;
    PxObj* obj = px_event_get_target(event);
    // Only child-created events whose target has this class are handled. The new child arrives as
    // the event parameter.
    if(!px_obj_has_class(obj, &flex_layout_class)) return;
    PxObj* child = static_cast<PxObj*>(px_event_get_param(event));
    if(flex_layout_is_column(obj)) {
        px_obj_set_width(child, PX_PCT(100));
    } else {
        px_obj_set_height(child, PX_PCT(100));
    }
}

const PxClass flex_layout_class = {
    "widget-flex-layout", &widget_class, sizeof(FlexLayout), PX_PCT(100), PX_PCT(100), false,
    NULL, NULL, flex_layout_event, NULL, NULL,
};

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    kivo_assert(parent);
    kivo_assert(type < FlexLayoutTypeMax);
    PxObj* obj = px_obj_create_of(&flex_layout_class, &parent->base);
    px_obj_set_flex_flow(obj, type == FlexLayoutTypeColumn ? PxFlexFlowColumn : PxFlexFlowRow);
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* instance) {
    kivo_assert(instance);
    px_obj_delete(&instance->base.base);
}

Widget* flex_layout_get_base(FlexLayout* instance) {
    kivo_assert(instance);
    return &instance->base;
}

void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing) {
    kivo_assert(instance);
    PxObj* obj = &instance->base.base;
    if(flex_layout_is_column(obj)) {
        // A column's gap is set as row padding, a row's gap as column padding.
        px_obj_set_style_pad_row(obj, spacing, 0);
    } else {
        px_obj_set_style_pad_column(obj, spacing, 0);
    }
}

void flex_layout_set_align(
    FlexLayout* instance,
    FlexLayoutAlign main,
    FlexLayoutAlign cross,
    FlexLayoutAlign track_cross) {
    kivo_assert(instance);
    kivo_assert(main <= FlexLayoutAlignSpaceBetween);
    // Cross alignment is limited to start, end and center. The space-distributing values are
    // accepted only for the main axis and the tracks.
    kivo_assert(cross <= FlexLayoutAlignCenter);
    kivo_assert(track_cross <= FlexLayoutAlignSpaceBetween);
    px_obj_set_flex_align(
        &instance->base.base,
        flex_layout_align_map[main],
        flex_layout_align_map[cross],
        flex_layout_align_map[track_cross]);
}
