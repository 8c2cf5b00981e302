/*
 * Wraps an inner library image in a content-sized widget. image_set_source loads a source into it
 * and shows the built-in load-error icon when nothing loads.
 */
#include "services/gui/modules/image.h"

#include "kivo/core/check.h"
#include "services/gui/modules/module_classes.h"

struct Image {
    Widget base;
    PxObj* image;
};

static void image_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    Image* instance = reinterpret_cast<Image*>(obj);
    instance->image = px_image_create(obj);
}

const PxClass image_class = {
    "widget-image", &widget_class, sizeof(Image), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    image_constructor, NULL, NULL, NULL, NULL,
};

Image* image_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<Image*>(px_obj_create_of(&image_class, &parent->base));
}

Widget* image_get_base(Image* instance) {
    kivo_assert(instance);
    return &instance->base;
}

bool image_set_source(Image* instance, const char* file_path) {
    kivo_assert(instance);
    kivo_assert(file_path);
    // The source is cleared first. A null source read back after setting the path then means the
    // path loaded nothing, and the error icon takes its place.
    px_image_set_src(instance->image, NULL);
    px_image_set_src(instance->image, file_path);
    if(px_image_get_src(instance->image) == NULL) {
        px_image_set_src(instance->image, &widget_load_error_icon);
        return false;
    }
    return true;
}
