/*
 * Draws a track widget with one fill child whose width tracks a percentage value. Setting a new
 * value resizes the fill as a percentage of the track. Setting the same value again does nothing.
 */
#include "services/gui/modules/progress_bar.h"

#include "kivo/core/check.h"
#include "services/gui/modules/module_classes.h"

struct ProgressBar {
    Widget base;
    PxObj* bar;
    int32_t value; // shown percent; the fill starts empty
};

// A plain object with no fields. It starts at 0 % width and full height, so a new bar shows an
// empty fill.
const PxClass progress_bar_fill_class = {
    "widget-progress-bar-fill", &px_obj_class, 0, PX_PCT(0), PX_PCT(100), false,
    NULL, NULL, NULL, NULL, NULL,
};

static void progress_bar_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    ProgressBar* instance = reinterpret_cast<ProgressBar*>(obj);
    instance->bar = px_obj_create_of(&progress_bar_fill_class, obj);
}

const PxClass progress_bar_class = {
    "widget-progress-bar", &widget_class, sizeof(ProgressBar), PX_PCT(100), PX_PCT(100), false,
    progress_bar_constructor, NULL, NULL, NULL, NULL,
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<ProgressBar*>(px_obj_create_of(&progress_bar_class, &parent->base));
}

Widget* progress_bar_get_base(ProgressBar* instance) {
    kivo_assert(instance);
    return &instance->base;
}

void progress_bar_set_value(ProgressBar* instance, int32_t value) {
    kivo_assert(instance);
    if(value == instance->value) return; // no change, no redraw
    instance->value = value;
    // The width is a percentage of the track. For example, 40 gives a fill 40 % as wide as the
    // track. The value is not clamped here.
    px_obj_set_size(instance->bar, PX_PCT(value), PX_PCT(100));
}
